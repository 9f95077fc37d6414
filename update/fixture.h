#pragma once

#include <QMutex>
#include <QObject>
#include <QString>

#include <memory>

#include "station.h"
#include "updaterun.h"

class FixtureView;
class QThread;

// One fixture of a line: a station (its port, link and runs) on a thread of its own, so that
// several fixtures in one process go side by side, each as fast as alone, and one fixture's
// trouble (a pulled adapter, a unit that floods the line, a reply that never comes) holds up
// no other and no window.
//
// The station's run is the same run as the window's, a script of the protocol that waits in
// its own thread's event loop; the fixture's face lives on the thread that made the fixture
// and hears of everything through queued calls, in order. A stop is delivered into the
// station's thread, where the run under way sees it at its next wait.
class Fixture : public QObject {
    Q_OBJECT

public:
    // `face` must outlive the fixture, and so must `sink`, where each unit's record goes (none:
    // null), which the fixture's thread writes to.
    Fixture(const UpdateRun::Options& options, RecordSink* sink, FixtureView& face,
            QObject* parent = nullptr);
    // Stops the station, as Stop() does, and waits for its thread.
    ~Fixture() override;

    void Start();
    // Stops a run under way (its record says `why`) and ends the station; safe to call at any
    // time, also before Start() or after the station ended.
    void Stop(const QString& why);
    // Takes no new unit: the unit in hand is finished (and taken out), then the station ends.
    void Finish();
    // The next unit's label (a station that asks for serials), and its attempt with this image.
    void GiveSerial(const QString& serial, int attempt);
    bool isRunning() const;

signals:
    // The station ended: stopped, or by what would fail every unit. Its tally comes with it.
    void ended(Station::End end, int flashed, int failed);

private:
    void serve();

    const UpdateRun::Options m_options;
    RecordSink* const m_sink;
    FixtureView& m_face;
    std::unique_ptr<QThread> m_thread;
    mutable QMutex m_mutex; // guards the two below, which the station's thread reads too
    Station* m_station = nullptr;
    QString m_stopWhy; // set once a stop was asked for
    bool m_stopAsked = false;
    bool m_finishAsked = false;
    QString m_serial; // given before the station was there to take it
    int m_attempt = 0;
};
