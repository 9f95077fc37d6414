#include "station.h"

#include <QEventLoop>
#include <QFileInfo>
#include <QTimer>

#include <exception>

#include "comport.h"
#include "consoleview.h"
#include "exitstatus.h"
#include "link.h"
#include "lpc2103.h"
#include "runrecord.h"
#include "runview.h"
#include "updaterun.h"

namespace {

// How long the station listens for the unit after each probe, and how many silent probes in a
// row tell that it was taken out.
constexpr int ListenMs = 1000;
constexpr int SilentProbes = 2;
// How often it looks for an adapter that is not there.
constexpr int LookMs = 500;

} // namespace

Station::Station(const CommandLine& line, UpdateState& state, ComPort& port, Link& link,
                 UpdateRun& run, ConsoleView& view, const RunHistory& history)
    : m_line(line), m_state(state), m_port(port), m_link(link), m_run(run), m_view(view),
      m_history(history) {
    // Its waits look at the port before any run has named the device.
    m_port.setDevice(line.run.device);
}

QString Station::portName() const {
    return PortName(m_port.NamedByDevice() ? 0 : m_port.ComNumber(), m_port.Device());
}

int Station::Run() {
    UpdateRun::Options options = m_line.run;
    options.waitForUnit = true;
    while (!m_stopped) {
        if (!waitForDevice()) break;
        m_running = true;
        try {
            m_run.Execute(options);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "zidari-flash: %s\n", error.what());
        }
        m_running = false;
        const RunRecord& record = m_run.LastRecord();
        // What would fail every unit ends the station.
        if (record.outcome == RunRecord::Outcome::ImageRefused ||
            record.outcome == RunRecord::Outcome::ImageUnreadable)
            return end(ExitStatus::ImageRefused);
        if (record.outcome == RunRecord::Outcome::PortFailed && m_port.Present() &&
            !record.unitAnswered)
            return end(ExitStatus::PortFailed);
        if (!record.unitAnswered) continue; // stopped, or the adapter went, before a unit came
        verdict(record);
        if (!m_stopped) waitUntilGone(record);
    }
    return end(m_failed == 0 ? ExitStatus::Flashed : ExitStatus::Failed);
}

void Station::Stop(const QString& why) {
    m_stopped = true;
    if (m_running) m_run.Abort(why);
    if (m_sleeping) m_sleeping->quit();
}

int Station::end(int status) {
    m_view.Say(QStringLiteral("%1 flashed, %2 failed").arg(m_flashed).arg(m_failed));
    return status;
}

bool Station::waitForDevice() {
    bool told = false;
    while (!m_stopped && !m_port.Present()) {
        if (!told)
            m_view.Note(QStringLiteral("waiting for %1 to be plugged in ...").arg(portName()));
        told = true;
        pause(LookMs);
    }
    return !m_stopped;
}

void Station::verdict(const RunRecord& record) {
    ++m_unit;
    const bool flashed = record.outcome == RunRecord::Outcome::Flashed;
    (flashed ? m_flashed : m_failed) += 1;
    QString line = QStringLiteral("unit %1: %2")
                       .arg(m_unit)
                       .arg(flashed ? QStringLiteral("FLASHED")
                                    : QStringLiteral("FAILED (%1)").arg(record.result));
    line +=
        QStringLiteral(", %1 s, %2 bit/s, %3")
            .arg(double(record.durationMs) / 1000, 0, 'f', 1)
            .arg(record.baudRate)
            .arg(record.readBack == RunRecord::ReadBack::Matched ? QStringLiteral("read back")
                                                                 : QStringLiteral("not read back"));
    // A failure calls the operator from across the line.
    if (!flashed && m_view.isTerminal()) line += '\a';
    m_view.Say(line);
    m_view.WarnIfUnrecorded(m_history);
}

void Station::waitUntilGone(const RunRecord& record) {
    m_view.Note(QStringLiteral("unit %1 done: take it out of %2 ...").arg(m_unit).arg(portName()));
    // The unit's boot loader talks at the rate the run ended at.
    m_port.setBaudRate(record.baudRate > 0 ? record.baudRate : Lpc2103::HandOverRate);
    for (int silent = 0; silent < SilentProbes && !m_stopped;) {
        if (!m_port.Present()) break; // the adapter went with the unit
        try {
            m_port.setOpen(true);
        } catch (const PortError&) {
            pause(LookMs);
            continue;
        }
        // A silent probe has listened long enough; a unit still there is asked again calmly,
        // once a second or so.
        if (answers(record.synchronised)) {
            silent = 0;
            pause(ListenMs);
        } else {
            ++silent;
        }
    }
    if (m_port.Open()) m_port.setOpen(false);
    m_view.ShowWaiting({});
}

// Whatever state the run left the unit's boot loader in, a probe draws an answer: after the
// synchronisation ESC ends a data phase and J is answered in the command phase; before it, the
// boot loader answers "?". A fresh unit answers neither J (in its firmware, or waiting for "?")
// nor, in its firmware, "?", and is not handed over. (A unit whose run failed to synchronise
// and a fresh one that starts in its boot loader both answer "?": such a unit must be taken
// out, and the station sees the next only then.)
bool Station::answers(bool synchronised) {
    QList<QByteArray> probes{QByteArray(1, Lpc2103::Isp::Escape) + Lpc2103::Isp::ReadPartId()};
    if (!synchronised) probes << Lpc2103::Isp::Synchronize;
    for (const QByteArray& probe : probes) {
        m_state.RxText.clear();
        m_port.FlushInput();
        m_port.WriteText(probe);
        pause(ListenMs, true);
        if (!m_state.RxText.isEmpty()) return true;
        if (m_stopped) return false;
    }
    return false;
}

void Station::pause(int ms, bool untilHeard) {
    if (m_stopped) return;
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    if (untilHeard) connect(&m_link, &Link::received, &loop, &QEventLoop::quit);
    timer.start(ms);
    m_sleeping = &loop;
    loop.exec();
    m_sleeping = nullptr;
}
