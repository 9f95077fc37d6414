#include "station.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

#include <utility>

#include "firmwareimage.h"
#include "fixtureview.h"
#include "lpc2103.h"

namespace {

// A unit that answers is asked again calmly, once a second or so; a probe is silent when no
// answer has begun within SilentMs (a boot loader answers within milliseconds, even at 9600
// bit/s and through a USB adapter's latency), and so many silent probes in a row tell that the
// unit was taken out.
constexpr int ListenMs = 1000;
constexpr int SilentMs = 300;
constexpr int SilentProbes = 2;
// How often it looks for an adapter that is not there, and tries one that would not open.
constexpr int LookMs = 500;
constexpr int RetryOpenMs = 2000;
// How long the line must stay quiet after a unit held for its label was last asked, before the
// run speaks to it again: the tail of its last answer must not be taken for the next reply.
constexpr int QuietMs = 60;

} // namespace

Station::Station(const UpdateRun::Options& options, RecordSink* sink, FixtureView& view)
    : m_options(options), m_view(view), m_rig(view, sink), m_port(m_rig.port), m_link(m_rig.link),
      m_run(m_rig.run), m_shift(options.shift) {
    m_options.waitForUnit = true;
    m_run.setGate(this);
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
        if (!MayOffer()) {
            pause(LookMs);
            continue;
        }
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
        if (m_run.LetGo()) {
            // Nothing was written to it: no verdict, no record. A unit still in is waited for
            // until it is taken out, as any unit done.
            m_view.ShowLetGo(m_letGoWhy, m_letGoStillIn && !m_stopped);
            if (m_letGoStillIn && !m_stopped) {
                m_unitIn = true;
                waitUntilSilent(0, record.baudRate, record.synchronised);
                m_unitIn = false;
                if (!m_stopped) m_view.ShowUnitGone(0);
            }
            continue;
        }
        verdict(record);
        if (!m_stopped) waitUntilGone(record);
    }
    return End::Stopped;
}

void Station::Finish() {
    m_finishing = true;
    if (m_running && !m_run.UnitAnswered()) m_run.Abort(QStringLiteral("finished"));
    // A unit in hand is waited for until it is taken out; any other wait ends now.
    if (m_holding || (!m_running && !m_unitIn)) {
        m_link.Interrupt();
        if (m_sleeping) m_sleeping->quit();
    }
}

void Station::GiveSerial(const QString& serial, int attempt, const QString& againWhy) {
    m_next = UnitLabel{serial, attempt, againWhy};
    if (m_holding) {
        m_link.Interrupt();
        if (m_sleeping) m_sleeping->quit();
    }
}

void Station::WithdrawSerial() {
    if (!m_next) return;
    const QString serial = m_next->serial;
    m_next.reset();
    m_view.ShowSerialBack(serial);
}

void Station::setTakeUntil(const QDateTime& until) { m_takeUntil = until; }

void Station::setShift(const QString& shift) { m_shift = shift; }

bool Station::MayOffer() {
    return !m_takeUntil.isValid() || QDateTime::currentDateTimeUtc() < m_takeUntil;
}

void Station::NoUnit(qint64 offeredAt) { m_view.ShowLooked(offeredAt); }

std::optional<UnitLabel> Station::TakeLabel() {
    std::optional<UnitLabel> label = std::exchange(m_next, std::nullopt);
    m_view.ShowUnitIn(label ? label->serial : QString());
    return label;
}

std::optional<Admission> Station::Admit(const std::optional<UnitLabel>& label) {
    m_letGoWhy.clear();
    m_letGoStillIn = false;
    if (label || !m_options.askSerial) return Admission{label.value_or(UnitLabel{}), m_shift};
    if (!holdForLabel()) return std::nullopt;
    const UnitLabel given = *std::exchange(m_next, std::nullopt);
    m_view.ShowUnitIn(given.serial);
    return Admission{given, m_shift};
}

bool Station::holdForLabel() {
    m_holding = true;
    m_view.ShowAwaitingLabel();
    // The unit is in its boot loader, synchronised: a calm probe now and then tells whether it
    // is still there, as for a unit left in after its run.
    bool adapterWent = false;
    for (int silent = 0; !m_next && !m_stopped && !m_finishing && MayOffer();) {
        if (silent >= SilentProbes) {
            m_letGoWhy = QStringLiteral("it was taken out before its label was given");
            break;
        }
        bool answered = false;
        const qint64 probedAt = QDeadlineTimer::current().deadline();
        try {
            if (m_port.Present())
                answered = m_link.Listen(
                    QByteArray(1, Lpc2103::Isp::Escape) + Lpc2103::Isp::ReadPartId(), ListenMs);
            else
                adapterWent = true;
        } catch (const PortError&) {
            adapterWent = true;
        }
        // An adapter pulled may come back with the unit still in it.
        if (adapterWent) break;
        // A probe cut short by a label, a stop or a finish says nothing of the unit.
        if (m_next || m_stopped || m_finishing) break;
        if (answered) {
            m_view.ShowLooked(probedAt); // the unit held is still the one in
            silent = 0;
            pause(ListenMs);
        } else {
            ++silent;
        }
    }
    m_holding = false;
    if (m_next && !m_stopped && !m_finishing) {
        // The run speaks next: the tail of the last probe's answer is no reply of it.
        for (int tries = 0; tries < 20 && !m_stopped; ++tries) {
            m_rig.state.RxText.clear();
            QEventLoop loop;
            QTimer::singleShot(QuietMs, &loop, &QEventLoop::quit);
            loop.exec();
            if (m_rig.state.RxText.isEmpty()) break;
        }
        if (m_port.Open()) m_port.FlushInput();
        m_rig.state.RxText.clear();
        return !m_stopped;
    }
    if (m_letGoWhy.isEmpty()) {
        m_letGoStillIn = !m_stopped;
        m_letGoWhy = m_stopped     ? QStringLiteral("the station was stopped")
                     : adapterWent ? QStringLiteral("its adapter went away")
                     : m_finishing ? QStringLiteral("the fixture takes no unit now")
                     : !MayOffer() ? QStringLiteral("the release's offline lease has ended")
                                   : QStringLiteral("the fixture takes no unit now");
    }
    return false;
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

// After a run the unit stays in its boot loader: until it stops answering, it is the same unit
// and must not be updated again.
void Station::waitUntilGone(const RunRecord& record) {
    m_unitIn = true;
    m_view.ShowTakeOut(m_unit, portName());
    waitUntilSilent(m_unit, record.baudRate, record.synchronised);
    m_unitIn = false;
    if (!m_stopped) m_view.ShowUnitGone(m_unit);
}

void Station::waitUntilSilent(int unit, qint32 baud, bool synchronised) {
    // The unit's boot loader talks at the rate the run ended at.
    m_port.setBaudRate(baud > 0 ? baud : Lpc2103::HandOverRate);
    bool away = false;
    for (int silent = 0; silent < SilentProbes && !m_stopped;) {
        // An adapter pulled with its fixture may come back with the same unit in it: the unit is
        // gone only once it is silent with its adapter there. A station that finishes takes no
        // unit after it, and so need not wait for the adapter.
        if (!m_port.Present()) {
            if (m_finishing) break;
            if (m_port.Open()) m_port.setOpen(false);
            if (!away) m_view.ShowAdapterAway(portName());
            away = true;
            silent = 0;
            pause(LookMs);
            continue;
        }
        try {
            m_port.setOpen(true);
        } catch (const PortError&) {
            pause(LookMs);
            continue;
        }
        if (away) {
            away = false;
            if (unit > 0)
                m_view.ShowTakeOut(unit, portName());
            else
                m_view.ShowLetGo(m_letGoWhy, true);
        }
        // A silent probe has listened long enough; a unit still there is asked again calmly,
        // once a second or so.
        const qint64 probedAt = QDeadlineTimer::current().deadline();
        if (answers(synchronised)) {
            m_view.ShowLooked(probedAt); // still the unit done, no other
            silent = 0;
            pause(ListenMs);
        } else {
            ++silent;
        }
    }
    if (m_port.Open()) m_port.setOpen(false);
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
            if (m_link.Listen(probe, SilentMs)) return true;
        } catch (const PortError&) {
            return false; // the adapter went with the unit
        }
        if (m_stopped) return false;
    }
    return false;
}

void Station::pause(int ms) {
    if (m_stopped || (m_finishing && !m_unitIn && !m_holding)) return;
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    timer.start(ms);
    m_sleeping = &loop;
    loop.exec();
    m_sleeping = nullptr;
}
