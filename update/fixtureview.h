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

// The face of a fixture: a run's face, and the station's cycle around the runs. A fixture
// reaches its face only through this, on the face's own thread (see Fixture).
class FixtureView : public RunView {
public:
    // The adapter is not there (not yet, or pulled): the fixture waits for `port` to come.
    virtual void ShowAdapterAway(const QString& port) = 0;
    // The port is there but cannot be opened (`reason`); the fixture tries it again calmly.
    virtual void ShowPortBusy(const QString& port, const QString& reason) = 0;
    virtual void ShowVerdict(const UnitVerdict& verdict) = 0;
    // The unit of `unit` stays in its boot loader until it is taken out of `port`.
    virtual void ShowTakeOut(int unit, const QString& port) = 0;
    // The next unit waits for its label (a station that asks for serials); `serial` is the one
    // it holds once given, empty while it waits.
    virtual void AskSerial(const QString& serial) { Q_UNUSED(serial); }
};
