/*
 * Maps a run's outcome, a stopping signal or a station's end onto the statuses of the exit-status
 * table.
 */
#include "flashexitstatus.h"

namespace ExitStatus {

int ForOutcome(RunRecord::Outcome outcome) {
    switch (outcome) {
    case RunRecord::Outcome::Flashed: return Flashed;
    case RunRecord::Outcome::PortFailed: return PortFailed;
    case RunRecord::Outcome::ImageRefused:
    case RunRecord::Outcome::ImageUnreadable: return ImageRefused;
    case RunRecord::Outcome::StepFailed:
    case RunRecord::Outcome::Aborted: break;
    }
    return Failed;
}

// A signal's number is added to 128, e.g. SIGTERM (15) gives 143.
int ForSignal(int signal) { return 128 + signal; }

int ForStation(Station::End end, bool notRecorded, int failed) {
    switch (end) {
    case Station::End::ImageRefused: return ImageRefused;
    case Station::End::Stopped: break;
    }
    return failed == 0 && !notRecorded ? Flashed : Failed;
}

QString Text() { return ExitStatusText(Table, 7); }

} // namespace ExitStatus
