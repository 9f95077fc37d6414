#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QMutex>
#include <QObject>
#include <QString>

#include <memory>

#include "fixtureview.h"
#include "runevents.h"
#include "runrecord.h"
#include "station.h"
#include "updaterun.h"

class QThread;

// One fixture of a line: a station (its port, link and runs) on a thread of its own, so that
// several fixtures in one process go side by side, each as fast as alone, and one fixture's
// trouble (a pulled adapter, a unit that floods the line, a reply that never comes) holds up
// no other and no window.
//
// The station's run is the same run as the window's, a script of the protocol that waits in
// its own thread's event loop. What it has to tell comes out as the typed signals below,
// emitted on the station's thread: a face on another thread that connects to them hears each
// one there, queued and in order, and never runs on the station's thread. A stop is delivered
// into the station's thread, where the run under way sees it at its next wait.
class Fixture : public QObject {
    Q_OBJECT

public:
    // `sink`, where each unit's record goes (none: null), must outlive the fixture: the
    // fixture's thread writes to it.
    explicit Fixture(const UpdateRun::Options& options, RecordSink* sink = nullptr,
                     QObject* parent = nullptr);
    // Stops the station, as Stop() does, and waits for its thread.
    ~Fixture() override;

    void Start();
    // Stops a run under way (its record says `why`) and ends the station; safe to call at any
    // time, also before Start() or before the thread has made its station: it is kept.
    void Stop(const QString& why);
    // Takes no new unit: the unit in hand is finished (and taken out), then the station ends.
    void Finish();
    // The label of the fixture's next unit (a station that asks for serials), its attempt with
    // this image, and why a label flashed with it before is flashed again.
    void GiveSerial(const QString& serial, int attempt, const QString& againWhy = {});
    // Asks for a label given for a unit that has not answered yet: serialBack() tells when it
    // is given back (a label its unit took stays with it).
    void WithdrawSerial();
    // Units are offered the hand-over only until `until` (invalid: no end).
    void setTakeUntil(const QDateTime& until);
    // The shift the next unit counts in.
    void setShift(const QString& shift);
    bool isRunning() const;
    // The port as the options name it, for a face's words.
    QString portName() const;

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
    // The station ended: stopped, or by what would fail every unit. Its tally comes with it.
    void ended(Station::End end, int flashed, int failed);

private:
    class Emitter;
    void serve();

    const UpdateRun::Options m_options;
    RecordSink* const m_sink;
    std::unique_ptr<QThread> m_thread;
    mutable QMutex m_mutex; // guards what follows, which the station's thread reads too
    Station* m_station = nullptr;
    QString m_stopWhy; // set once a stop was asked for
    bool m_stopAsked = false;
    bool m_finishAsked = false;
    // Given before the station was there to take them.
    QString m_serial;
    int m_attempt = 0;
    QString m_againWhy;
    QDateTime m_takeUntil;
    QString m_shift;
    bool m_shiftGiven = false;
};
