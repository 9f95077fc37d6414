#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QMutex>
#include <QObject>
#include <QString>

#include <memory>

#include "fixtureengine.h"
#include "updaterun.h"

class QThread;

// One fixture of a line: a station (its port, link and runs) on a thread of its own, so that
// several fixtures in one process go side by side, each as fast as alone, and one fixture's
// trouble (a pulled adapter, a unit that floods the line, a reply that never comes) holds up
// no other and no window.
//
// The station's run is the same run as the window's, a script of the protocol that waits in
// its own thread's event loop. What it has to tell comes out as FixtureEngine's typed signals,
// emitted on the station's thread: a face on another thread that connects to them hears each
// one there, queued and in order, and never runs on the station's thread. A stop is delivered
// into the station's thread, where the run under way sees it at its next wait.
class Fixture : public FixtureEngine {
    Q_OBJECT

public:
    // `sink`, where each unit's record goes (none: null), must outlive the fixture: the
    // fixture's thread writes to it.
    explicit Fixture(const UpdateRun::Options& options, RecordSink* sink = nullptr,
                     QObject* parent = nullptr);
    // Stops the station, as Stop() does, and waits for its thread.
    ~Fixture() override;

    void Start() override;
    // Also before Start() or before the thread has made its station: the stop is kept for it.
    void Stop(const QString& why) override;
    void Finish() override;
    // For a station that asks for serials.
    void GiveSerial(const QString& serial, int attempt, const QString& againWhy = {}) override;
    void WithdrawSerial() override;
    void setTakeUntil(const QDateTime& until) override;
    void setShift(const QString& shift) override;
    bool isRunning() const override;
    // The port as the options name it.
    QString portName() const override;

    // The engines of every program's line: a Fixture each.
    static FixtureFactory& Factory();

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
