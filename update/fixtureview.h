#pragma once

#include <QString>
#include <QtGlobal>

#include "runrecord.h"
#include "runview.h"

// One unit's verdict at a station, with the station's tally so far.
struct UnitVerdict {
    int unit = 0; // counted from 1 since the station started
    RunRecord record;
    int flashed = 0, failed = 0;
    // Where the record was kept, and where not and why.
    RecordSink::Kept kept;

    bool passed() const { return record.outcome == RunRecord::Outcome::Flashed; }
};

// What a station tells of itself: a run's events, and the station's cycle around the runs. The
// station calls these on its own thread; Fixture turns them into signals that its faces hear on
// theirs.
class FixtureView : public RunView {
public:
    // The adapter is not there (not yet, or pulled): the fixture waits for `port` to come.
    virtual void ShowAdapterAway(const QString& port) = 0;
    // The port is there but cannot be opened (`reason`: not a serial port, no permission, held
    // by another program); the fixture tries it again calmly.
    virtual void ShowPortBusy(const QString& port, const QString& reason) = 0;
    virtual void ShowVerdict(const UnitVerdict& verdict) = 0;
    // The unit of `unit` stays in its boot loader until it is taken out of `port`.
    virtual void ShowTakeOut(int unit, const QString& port) = 0;
    // The unit of `unit` was taken out (it stopped answering, or went with its adapter).
    virtual void ShowUnitGone(int unit) { Q_UNUSED(unit); }
    // The next unit waits for its label (a station that asks for serials); `serial` is the one
    // it holds once given, empty while it waits.
    virtual void AskSerial(const QString& serial) { Q_UNUSED(serial); }
};
