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
    // The unit of `unit` was taken out (it stopped answering with its adapter there); 0 for a
    // unit that was let go.
    virtual void ShowUnitGone(int unit) { Q_UNUSED(unit); }
    // A station that asks for labels: a unit answered, and goes by `serial` from now on (empty:
    // no label waited for it, and it is held for one once it is identified).
    virtual void ShowUnitIn(const QString& serial) { Q_UNUSED(serial); }
    // The unit is identified, nothing is written, and it waits for its label.
    virtual void ShowAwaitingLabel() {}
    // The fixture was looked into at `at` (QDeadlineTimer::current()'s milliseconds) and held no
    // unit it has not told of: no unit answered an offer, or the unit in hand answered a probe.
    virtual void ShowLooked(qint64 at) { Q_UNUSED(at); }
    // `serial`, given for the fixture's next unit, was given back unused.
    virtual void ShowSerialBack(const QString& serial) { Q_UNUSED(serial); }
    // The unit was let go before anything was written to it (`why`), and is waited for until it
    // is taken out when `stillIn`.
    virtual void ShowLetGo(const QString& why, bool stillIn) {
        Q_UNUSED(why);
        Q_UNUSED(stillIn);
    }
};
