#pragma once

#include <QString>

#include "exitstatustable.h"
#include "runrecord.h"
#include "station.h"

// zidari-flash's exit statuses: what a script acts on. This table is their one home; the help
// text is made from it.
namespace ExitStatus {

inline constexpr int Flashed = 0;
inline constexpr int Failed = 1;
inline constexpr int Usage = 2;
inline constexpr int PortFailed = 3;
inline constexpr int ImageRefused = 4;
inline constexpr int AlreadyFlashed = 5;
inline constexpr int NoReport = 6;
inline constexpr int NotReleased = 7;

inline constexpr ExitMeaning Table[] = {
    {StatusName(Flashed),
     "the unit is flashed (and read back, with --verify): the window would light its lamp"},
    {StatusName(Failed), "a step of the update failed (the log's [ERROR] lines say which)"},
    {StatusName(Usage), "the command line or ZIDARI_RECORDS is wrong: nothing was sent"},
    {StatusName(PortFailed), "the serial port would not open (the reason is on standard error)"},
    {StatusName(ImageRefused),
     "the image was refused or could not be read: nothing was sent to the unit"},
    {StatusName(AlreadyFlashed),
     "the unit's serial was flashed with this image before (--again flashes it again), or "
     "a unit on this computer holds that label now: nothing was sent"},
    {StatusName(NoReport),
     "--report: the records database could not be read (the reason is on standard "
     "error): no report"},
    {StatusName(NotReleased),
     "releases are required and the image is not released for this line, was recalled, or "
     "its release cannot be confirmed: nothing was sent (a station takes no more units)"},
    {"128+n", "stopped by signal n (129 SIGHUP, 130 SIGINT, 141 SIGPIPE, 143 SIGTERM): nothing "
              "more was sent, the port is closed, the record says aborted"},
    {"station", "with --station: 0 when no unit failed, 1 otherwise, however it was stopped; 1 "
                "also when a unit's record could be kept nowhere (the station then takes no "
                "more units)"},
};

int ForOutcome(RunRecord::Outcome outcome);
int ForSignal(int signal);
// A station's status: what ended it, else whether any unit failed (or a unit's record could be
// kept nowhere).
int ForStation(Station::End end, bool notRecorded, int failed);

// The table as the help text shows it.
QString Text();

} // namespace ExitStatus
