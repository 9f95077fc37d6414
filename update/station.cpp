#include "station.h"

#include <QEventLoop>
#include <QTimer>

#include "firmwareimage.h"
#include "fixtureview.h"
#include "lpc2103.h"

namespace {

// How long the station listens for the unit after each probe, and how many silent probes in a
// row tell that it was taken out.
constexpr int ListenMs = 1000;
constexpr int SilentProbes = 2;
// How often it looks for an adapter that is not there, and tries one that would not open.
constexpr int LookMs = 500;
constexpr int RetryOpenMs = 2000;

} // namespace

Station::Station(const UpdateRun::Options& options, RecordSink* sink, FixtureView& view)
    : m_options(options), m_view(view), m_rig(view, sink), m_port(m_rig.port), m_link(m_rig.link),
      m_run(m_rig.run) {
    m_options.waitForUnit = true;
    // Its waits look at the port before any run has named the device.
    m_port.setComNumber(options.comNumber);
    m_port.setDevice(options.device);
}

Station::~Station() = default;

QString Station::portName() const {
    return PortName(m_port.NamedByDevice() ? 0 : m_port.ComNumber(), m_port.Device());
}

Station::End Station::Run() {
    takeImage();
    while (!m_stopped && !m_finishing) {
        if (m_options.askSerial && !waitForSerial()) break;
        if (!waitForDevice()) break;
        noticeImageChange();
        m_running = true;
        m_run.Execute(m_options);
        m_running = false;
        const RunRecord& record = m_run.LastRecord();
        // What would fail every unit ends the station.
        if (record.outcome == RunRecord::Outcome::ImageRefused ||
            record.outcome == RunRecord::Outcome::ImageUnreadable)
            return End::ImageRefused;
        // A port that would not open after all (taken between the look and the run) is tried
        // again as any port that will not open.
        if (record.code == FailureCode::Port && !record.unitAnswered) {
            portBusy(record.result);
            continue;
        }
        if (!record.unitAnswered) continue; // stopped, or the adapter went, before a unit came
        m_serial.clear();                   // the label went with its unit
        verdict(record);
        if (!m_stopped) waitUntilGone(record);
        if (m_run.LastKept().nowhere) return End::NotRecorded;
    }
    return End::Stopped;
}

void Station::Finish() {
    m_finishing = true;
    if (m_running && !m_run.UnitAnswered()) m_run.Abort(QStringLiteral("finished"));
    // A unit in hand is waited for until it is taken out; any other wait ends now.
    if (!m_running && !m_unitIn) {
        m_link.Interrupt();
        if (m_sleeping) m_sleeping->quit();
    }
}

void Station::GiveSerial(const QString& serial, int attempt, const QString& againWhy) {
    m_serial = serial;
    m_attempt = attempt;
    m_againWhy = againWhy;
    if (m_sleeping && !m_running && !m_unitIn) m_sleeping->quit();
}

bool Station::waitForSerial() {
    if (m_serial.isEmpty()) m_view.AskSerial({});
    while (m_serial.isEmpty() && !m_stopped && !m_finishing)
        pause(LookMs);
    if (m_serial.isEmpty()) return false;
    m_options.serial = m_serial;
    m_options.attempt = m_attempt;
    m_options.againWhy = m_againWhy;
    m_view.AskSerial(m_serial);
    return true;
}

void Station::Stop(const QString& why) {
    m_stopped = true;
    if (m_running) m_run.Abort(why);
    m_link.Interrupt();
    if (m_sleeping) m_sleeping->quit();
}

void Station::takeImage() {
    if (m_options.imageBytes.isEmpty()) UpdateRun::TakeImage(m_options);
    if (!m_options.imageBytes.isEmpty())
        m_imageSha256 = FirmwareImage::Sha256(m_options.imageBytes);
}

void Station::noticeImageChange() {
    if (m_imageChangeSaid || m_imageSha256.isEmpty()) return;
    QByteArray now;
    try {
        now = FirmwareImage::Sha256(
            FirmwareImage::Read(m_options.imagePath, Lpc2103::FlashSize).bytes);
    } catch (const std::exception&) {
        now = "unreadable";
    }
    if (now == m_imageSha256) return;
    m_imageChangeSaid = true;
    m_view.AddLogLine(QByteArray("[WARN] The image file changed on disk (SHA-256 ") +
                      m_imageSha256.left(8) + " when the station started, now " + now.left(8) +
                      "); this station goes on with the image it started with: restart it to "
                      "take the new one");
}

bool Station::waitForDevice() {
    bool told = false;
    while (!m_stopped && !m_finishing) {
        if (!m_port.Present()) {
            if (!told) m_view.ShowAdapterAway(portName());
            told = true;
            pause(LookMs);
            continue;
        }
        // A device may be held for a moment by another program (a modem probe after a re-plug),
        // not yet be given its group, or not be a serial port at all until its link is mended:
        // it is tried calmly until it opens.
        if (!opens()) continue;
        break;
    }
    return !m_stopped && !m_finishing;
}

bool Station::opens() {
    try {
        m_port.setOpen(true);
        m_port.setOpen(false);
        return true;
    } catch (const PortError& error) {
        portBusy(error.reason().isEmpty() ? QString::fromLatin1(error.what()) : error.reason());
        return false;
    }
}

void Station::portBusy(const QString& reason) {
    m_view.ShowPortBusy(portName(), reason);
    pause(RetryOpenMs);
}

void Station::verdict(const RunRecord& record) {
    UnitVerdict verdict;
    verdict.unit = ++m_unit;
    verdict.record = record;
    (verdict.passed() ? m_flashed : m_failed) += 1;
    verdict.flashed = m_flashed;
    verdict.failed = m_failed;
    verdict.kept = m_run.LastKept();
    m_view.ShowVerdict(verdict);
}

// After a run the unit stays in its boot loader: until it stops answering (or its adapter goes
// with it), it is the same unit and must not be updated again.
void Station::waitUntilGone(const RunRecord& record) {
    m_unitIn = true;
    m_view.ShowTakeOut(m_unit, portName());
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
    m_unitIn = false;
    if (!m_stopped) m_view.ShowUnitGone(m_unit);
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
        try {
            if (m_link.Listen(probe, ListenMs)) return true;
        } catch (const PortError&) {
            return false; // the adapter went with the unit
        }
        if (m_stopped) return false;
    }
    return false;
}

void Station::pause(int ms) {
    if (m_stopped || (m_finishing && !m_unitIn)) return;
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    timer.start(ms);
    m_sleeping = &loop;
    loop.exec();
    m_sleeping = nullptr;
}
