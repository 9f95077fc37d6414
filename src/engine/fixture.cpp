/*
 * Runs one Station on a dedicated QThread and relays what it tells. Emitter implements FixtureView
 * by emitting the fixture's signals from the station's thread. The public calls either queue into
 * the live station or, before it exists, store their arguments under m_mutex. serve() builds the
 * station, replays what was stored, publishes m_station, runs it, then unpublishes it and emits
 * ended().
 */
#include "fixture.h"

#include <QMetaObject>
#include <QThread>

#include <utility>

// The station's face on the station's thread: each of its calls is one of the fixture's
// signals. What only the window shows (its status line, lamp, controls and bars) has no signal.
class Fixture::Emitter : public FixtureView {
public:
    explicit Emitter(Fixture& fixture) : f(fixture) {}

    void AddLogLine(const QByteArray& entry) override { emit f.logLine(entry); }
    // These window-only calls do nothing here; no signal carries them.
    void ClearLog() override {}
    void SetStatus(const QString&) override {}
    void SetLed(bool) override {}
    void SetControlsEnabled(bool) override {}
    void ShowProgress(double percent) override { emit f.progressed(percent); }
    void ResetProgressBar() override {}
    void ShowCountdown(int percentLeft) override { emit f.countdown(percentLeft); }
    void ShowPortTrouble(int comNumber, const QString& device, const QString& reason) override {
        emit f.portTrouble(PortName(comNumber, device), reason);
    }
    void ShowStage(RunStage stage, int block) override { emit f.stageChanged(stage, block); }
    void RunEnded(const RunRecord& record) override { emit f.runEnded(record); }
    void ShowAdapterAway(const QString& port) override { emit f.adapterAway(port); }
    void ShowPortBusy(const QString& port, const QString& reason) override {
        emit f.portBusy(port, reason);
    }
    void ShowVerdict(const UnitVerdict& verdict) override { emit f.verdict(verdict); }
    void ShowTakeOut(int unit, const QString& port) override { emit f.takeOut(unit, port); }
    void ShowUnitGone(int unit) override { emit f.unitGone(unit); }
    void ShowUnitIn(const QString& serial) override { emit f.unitIn(serial); }
    void ShowAwaitingLabel() override { emit f.awaitingLabel(); }
    void ShowLooked(qint64 at) override { emit f.looked(at); }
    void ShowSerialBack(const QString& serial) override { emit f.serialBack(serial); }
    void ShowLetGo(const QString& why, bool stillIn) override { emit f.letGo(why, stillIn); }

private:
    Fixture& f;
};

Fixture::Fixture(const UpdateRun::Options& options, RecordSink* sink, QObject* parent)
    : FixtureEngine(parent), m_options(options), m_sink(sink) {}

FixtureFactory& Fixture::Factory() {
    struct Threads : FixtureFactory {
        std::unique_ptr<FixtureEngine> Make(const UpdateRun::Options& options,
                                            RecordSink* sink) override {
            return std::make_unique<Fixture>(options, sink);
        }
    };
    // One function-local instance, made on first use and shared by every caller.
    static Threads factory;
    return factory;
}

Fixture::~Fixture() {
    // The stop is asked first so the run can end and serve() return; wait() then blocks until the
    // thread has finished.
    Stop(QStringLiteral("stopped"));
    if (m_thread) m_thread->wait();
}

void Fixture::Start() {
    // A second Start is ignored, even after the thread finished, since m_thread is never reset.
    if (m_thread) return;
    m_thread = std::make_unique<QThread>();
    m_thread->setObjectName(QStringLiteral("fixture"));
    // The station is made on the thread, by a worker that lives there; its thread ends with it.
    auto* worker = new QObject;
    worker->moveToThread(m_thread.get());
    connect(m_thread.get(), &QThread::started, worker, [this] {
        serve();
        QThread::currentThread()->quit();
    });
    connect(m_thread.get(), &QThread::finished, worker, &QObject::deleteLater);
    m_thread->start();
}

bool Fixture::isRunning() const { return m_thread && m_thread->isRunning(); }

QString Fixture::portName() const {
    return m_options.device.isEmpty() ? QStringLiteral("COM%1").arg(m_options.comNumber)
                                      : m_options.device;
}

void Fixture::Stop(const QString& why) {
    const QMutexLocker lock(&m_mutex);
    // Only the first stop counts, and its why is the one the station gets.
    if (m_stopAsked) return;
    m_stopAsked = true;
    m_stopWhy = why;
    // The station may be in the middle of a wait: the stop reaches it there, in its thread.
    // One not made yet finds the stop asked for when it is.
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

void Fixture::GiveSerial(const QString& serial, int attempt, const QString& againWhy) {
    const QMutexLocker lock(&m_mutex);
    // With a station, the label is queued to it; without one, it is kept for serve(), and a later
    // call replaces an earlier one.
    if (m_station) {
        QMetaObject::invokeMethod(
            m_station,
            [station = m_station, serial, attempt, againWhy] {
                station->GiveSerial(serial, attempt, againWhy);
            },
            Qt::QueuedConnection);
        return;
    }
    m_serial = serial;
    m_attempt = attempt;
    m_againWhy = againWhy;
}

void Fixture::WithdrawSerial() {
    const QMutexLocker lock(&m_mutex);
    if (m_station) {
        QMetaObject::invokeMethod(
            m_station, [station = m_station] { station->WithdrawSerial(); }, Qt::QueuedConnection);
        return;
    }
    // Not yet with a station: it is given back here.
    if (m_serial.isEmpty()) return;
    // The kept label comes back through a queued serialBack, so it reaches the caller after this
    // call returns rather than inside it.
    const QString serial = std::exchange(m_serial, {});
    QMetaObject::invokeMethod(
        this, [this, serial] { emit serialBack(serial); }, Qt::QueuedConnection);
}

void Fixture::setTakeUntil(const QDateTime& until) {
    const QMutexLocker lock(&m_mutex);
    // Stored whether or not a station exists; serve() passes it on, possibly still invalid (no
    // end), when it makes the station.
    m_takeUntil = until;
    if (m_station)
        QMetaObject::invokeMethod(
            m_station, [station = m_station, until] { station->setTakeUntil(until); },
            Qt::QueuedConnection);
}

void Fixture::setShift(const QString& shift) {
    const QMutexLocker lock(&m_mutex);
    m_shift = shift;
    // Unlike the deadline, a shift reaches a new station only once one was given.
    m_shiftGiven = true;
    if (m_station)
        QMetaObject::invokeMethod(
            m_station, [station = m_station, shift] { station->setShift(shift); },
            Qt::QueuedConnection);
}

// The station's thread: everything the station talks through is made here, and goes here.
void Fixture::serve() {
    Emitter face(*this);
    Station station(m_options, m_sink, face);
    {
        const QMutexLocker lock(&m_mutex);
        if (m_stopAsked) station.Stop(m_stopWhy);
        if (m_finishAsked) station.Finish();
        if (!m_serial.isEmpty())
            station.GiveSerial(std::exchange(m_serial, {}), m_attempt, m_againWhy);
        station.setTakeUntil(m_takeUntil);
        if (m_shiftGiven) station.setShift(m_shift);
        m_station = &station;
    }
    // Blocks this thread until the station's run ends; calls queued to the station are delivered
    // during its waits.
    const Station::End end = station.Run();
    {
        const QMutexLocker lock(&m_mutex);
        // Cleared before the station leaves scope, so later calls store their arguments instead of
        // queuing to an object about to be destroyed.
        m_station = nullptr;
    }
    emit ended(end, station.flashed(), station.failed());
}
