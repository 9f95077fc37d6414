/*
 * Runs a Station on a QThread of its own and carries everything the station reports back to the
 * face's thread. Start makes the thread, which runs serve. serve builds the relay and the station
 * there, replays any stop, finish or serial asked for earlier under m_mutex, and then publishes
 * m_station so later requests are queued straight to it. When Run returns, m_station is cleared
 * and `ended` is emitted on the fixture's thread. The destructor stops the station and waits for
 * the thread.
 */
#include "fixture.h"

#include <QMetaObject>
#include <QThread>

#include "fixtureview.h"

namespace {

// The fixture's face as its station sees it: every call is carried over to the face's thread
// and made there, in the order the station made them. The face's owner, `context`, living on
// that thread, ends the delivery of what is still under way when it goes.
class RelayedView : public FixtureView {
public:
    RelayedView(FixtureView& face, QObject* context) : m_face(face), m_context(context) {}

    // Each call's arguments are captured by value: the queued call runs later, after the station's
    // own arguments may be gone.
    void AddLogLine(const QByteArray& entry) override {
        relay([entry](FixtureView& f) { f.AddLogLine(entry); });
    }
    void ClearLog() override {
        relay([](FixtureView& f) { f.ClearLog(); });
    }
    void SetStatus(const QString& status) override {
        relay([status](FixtureView& f) { f.SetStatus(status); });
    }
    void SetLed(bool lit) override {
        relay([lit](FixtureView& f) { f.SetLed(lit); });
    }
    void SetControlsEnabled(bool enabled) override {
        relay([enabled](FixtureView& f) { f.SetControlsEnabled(enabled); });
    }
    void ShowProgress(double percent) override {
        relay([percent](FixtureView& f) { f.ShowProgress(percent); });
    }
    void ResetProgressBar() override {
        relay([](FixtureView& f) { f.ResetProgressBar(); });
    }
    void ShowCountdown(int percentLeft) override {
        relay([percentLeft](FixtureView& f) { f.ShowCountdown(percentLeft); });
    }
    void ShowPortTrouble(int comNumber, const QString& device, const QString& reason) override {
        relay([=](FixtureView& f) { f.ShowPortTrouble(comNumber, device, reason); });
    }
    void ShowWaiting(const QString& what) override {
        relay([what](FixtureView& f) { f.ShowWaiting(what); });
    }
    void RunEnded(const RunRecord& record) override {
        relay([record](FixtureView& f) { f.RunEnded(record); });
    }
    void ShowAdapterAway(const QString& port) override {
        relay([port](FixtureView& f) { f.ShowAdapterAway(port); });
    }
    void ShowPortBusy(const QString& port, const QString& reason) override {
        relay([=](FixtureView& f) { f.ShowPortBusy(port, reason); });
    }
    void ShowVerdict(const UnitVerdict& verdict) override {
        relay([verdict](FixtureView& f) { f.ShowVerdict(verdict); });
    }
    void ShowTakeOut(int unit, const QString& port) override {
        relay([=](FixtureView& f) { f.ShowTakeOut(unit, port); });
    }
    void AskSerial(const QString& serial) override {
        relay([serial](FixtureView& f) { f.AskSerial(serial); });
    }

private:
    // The call is queued to m_context's thread and runs in that thread's event loop. `face` is a
    // pointer to the view that outlives the relay.
    template <typename Call> void relay(Call&& call) {
        QMetaObject::invokeMethod(
            m_context, [face = &m_face, call = std::forward<Call>(call)] { call(*face); },
            Qt::QueuedConnection);
    }

    FixtureView& m_face;
    QObject* m_context;
};

} // namespace

Fixture::Fixture(const UpdateRun::Options& options, RecordSink* sink, FixtureView& face,
                 QObject* parent)
    : QObject(parent), m_options(options), m_sink(sink), m_face(face) {}

// Before Start, m_thread is null and only the stop flag is set.
Fixture::~Fixture() {
    Stop(QStringLiteral("stopped"));
    if (m_thread) m_thread->wait();
}

void Fixture::Start() {
    // A second Start does nothing, even after the thread has ended, because m_thread is kept.
    if (m_thread) return;
    // The thread calls serve through `this`. The destructor's wait keeps the fixture alive until
    // serve returns.
    m_thread.reset(QThread::create([this] { serve(); }));
    m_thread->setObjectName(QStringLiteral("fixture"));
    m_thread->start();
}

bool Fixture::isRunning() const { return m_thread && m_thread->isRunning(); }

void Fixture::Stop(const QString& why) {
    const QMutexLocker lock(&m_mutex);
    // Only the first stop counts; its reason is the one kept.
    if (m_stopAsked) return;
    m_stopAsked = true;
    m_stopWhy = why;
    // The station may be in the middle of a wait: the stop reaches it there, in its thread.
    if (m_station)
        QMetaObject::invokeMethod(
            m_station, [station = m_station, why] { station->Stop(why); }, Qt::QueuedConnection);
}

void Fixture::Finish() {
    const QMutexLocker lock(&m_mutex);
    if (m_finishAsked) return;
    m_finishAsked = true;
    if (m_station)
        QMetaObject::invokeMethod(
            m_station, [station = m_station] { station->Finish(); }, Qt::QueuedConnection);
}

// This is not deduplicated. Before the station exists, only the latest serial and attempt are
// kept; once it exists, each call is queued.
void Fixture::GiveSerial(const QString& serial, int attempt) {
    const QMutexLocker lock(&m_mutex);
    m_serial = serial;
    m_attempt = attempt;
    if (m_station)
        QMetaObject::invokeMethod(
            m_station,
            [station = m_station, serial, attempt] { station->GiveSerial(serial, attempt); },
            Qt::QueuedConnection);
}

// The station's thread: everything the station talks through is made here, and goes here.
void Fixture::serve() {
    // Built on this thread, so the station's queued calls land in the event loop its Run waits in.
    // The relay targets `this`, which lives on the thread that made the fixture.
    RelayedView relay(m_face, this);
    Station station(m_options, m_sink, relay);
    {
        const QMutexLocker lock(&m_mutex);
        // Replaying and publishing happen under one lock. A request made before this block is
        // replayed here, and one made after it is queued to the station, so none is lost or given
        // twice.
        if (m_stopAsked) station.Stop(m_stopWhy);
        if (m_finishAsked) station.Finish();
        if (!m_serial.isEmpty()) station.GiveSerial(m_serial, m_attempt);
        m_station = &station;
    }
    const Station::End end = station.Run();
    {
        const QMutexLocker lock(&m_mutex);
        // Cleared before the station is destroyed at the end of serve, so no new call is queued at
        // it.
        m_station = nullptr;
    }
    // The tally is read while the station still exists and is copied into the queued call.
    const int flashed = station.flashed(), failed = station.failed();
    QMetaObject::invokeMethod(
        this, [this, end, flashed, failed] { emit ended(end, flashed, failed); },
        Qt::QueuedConnection);
}
