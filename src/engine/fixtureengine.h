#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QString>

#include <memory>

#include "fixtureview.h"
#include "runevents.h"
#include "runrecord.h"
#include "station.h"
#include "updaterun.h"

class RecordSink;

// What a line asks of one fixture's engine, and what it hears from it: the calls it makes and
// the typed events the engine tells. Fixture is the engine of every program (a station on a
// thread of its own); the tests drive a line with engines of their own, which tell the events
// a real one would, when the test says.
//
// The events reach a face queued and in order, on the face's thread: an engine may be called
// from its face at any time, and never calls into it.
class FixtureEngine : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    virtual void Start() = 0;
    // Stops a run under way (its record says `why`) and ends the engine; safe at any time.
    virtual void Stop(const QString& why) = 0;
    // Takes no new unit: the unit in hand is finished (and taken out), then the engine ends.
    virtual void Finish() = 0;
    // The label of the fixture's next unit, its attempt with this image, and why a label
    // flashed with it before is flashed again.
    virtual void GiveSerial(const QString& serial, int attempt, const QString& againWhy = {}) = 0;
    // Asks for a label given for a unit that has not answered yet: serialBack() tells when it
    // is given back (a label its unit took stays with it).
    virtual void WithdrawSerial() = 0;
    // Units are offered the hand-over only until `until` (invalid: no end).
    virtual void setTakeUntil(const QDateTime& until) = 0;
    // The shift the next unit counts in.
    virtual void setShift(const QString& shift) = 0;
    virtual bool isRunning() const = 0;
    // The port, for a face's words.
    virtual QString portName() const = 0;

signals:
    // The run's: a log entry as the window's log takes it, the stage it entered, the image's
    // progress, the reply wait's countdown, why its port would not open, and its end (however it
    // ended; its record says how).
    void logLine(const QByteArray& entry);
    void stageChanged(RunStage stage, int block);
    void progressed(double percent);
    void countdown(int percentLeft);
    void portTrouble(const QString& port, const QString& reason);
    void runEnded(const RunRecord& record);
    // The station's cycle: the adapter is away, or there but will not open; a unit answered
    // (and goes by `serial`, or waits for its label once identified); a unit's verdict; the unit
    // is to be taken out, and was; a label given back unused; a unit let go unwritten.
    void adapterAway(const QString& port);
    void portBusy(const QString& port, const QString& reason);
    void unitIn(const QString& serial);
    void awaitingLabel();
    // The fixture was looked into at `at` (QDeadlineTimer::current()'s milliseconds) and held no
    // unit it had not told of: a label scanned before then can be placed by what it has told.
    void looked(qint64 at);
    void verdict(const UnitVerdict& verdict);
    void takeOut(int unit, const QString& port);
    void unitGone(int unit);
    void serialBack(const QString& serial);
    void letGo(const QString& why, bool stillIn);
    // The engine ended: stopped, or by what would fail every unit. Its tally comes with it.
    void ended(Station::End end, int flashed, int failed);
};

// Where a line gets the engine of each of its fixtures.
class FixtureFactory {
public:
    virtual ~FixtureFactory() = default;
    // An engine for the fixture `options` describe; `sink`, where each unit's record goes, must
    // outlive it.
    virtual std::unique_ptr<FixtureEngine> Make(const UpdateRun::Options& options,
                                                RecordSink* sink) = 0;
};
