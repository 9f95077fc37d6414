#include "updaterun.h"

#include "blockencoder.h"
#include "comport.h"
#include "firmwareimage.h"
#include "readback.h"
#include "runtexts.h"
#include "runview.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QSysInfo>
#include <QUuid>

#include <algorithm>
#include <exception>
#include <limits>

namespace {

using namespace Lpc2103;

QByteArray number(qint64 n) { return QByteArray::number(n); }

QByteArray hexByte(std::uint8_t byte) {
    return "0x" + QByteArray::number(byte, 16).rightJustified(2, '0').toUpper();
}

} // namespace

UpdateRun::UpdateRun(UpdateState& state, Link& link, ComPort& port, RunView& view, RecordSink* sink)
    : m_state(state), m_link(link), m_port(port), m_view(view), m_sink(sink) {
    QObject::connect(&link, &Link::countdown, &link,
                     [this](int percentLeft) { m_view.ShowCountdown(percentLeft); });
}

QString UpdateRun::imagePathOf(const Options& options) {
    return options.imagePath.isEmpty() ? FirmwareImage::Locate(options.programFolder)
                                       : options.imagePath;
}

QByteArray UpdateRun::TakeImage(Options& options) {
    const QString path = imagePathOf(options);
    try {
        const FirmwareImage::Snapshot image = FirmwareImage::Read(path, FlashSize);
        if (!image.kind.isEmpty() || FirmwareImage::Refusal(image)) return {};
        options.imagePath = path;
        options.imageBytes = image.bytes;
        return FirmwareImage::Sha256(image.bytes);
    } catch (const std::exception&) {
        return {};
    }
}

void UpdateRun::Execute(const Options& options) {
    m_options = options;
    m_record = RunRecord{};
    m_record.started = QDateTime::currentDateTimeUtc();
    m_record.version = QStringLiteral(ZIDARI_VERSION);
    m_record.blockSize = options.blockSize;
    m_record.id = QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
    m_record.serial = options.serial;
    m_record.attempt = options.serial.isEmpty() ? 0 : std::max(1, options.attempt);
    m_record.againWhy = options.againWhy;
    m_record.computer = QSysInfo::machineHostName();
    m_record.user = RunRecord::CurrentUser();
    m_record.line = options.line;
    m_record.fixture = options.fixture;
    m_record.shift = options.shift;
    m_record.readBack =
        options.verify ? RunRecord::ReadBack::NotReached : RunRecord::ReadBack::NotAsked;
    m_settled = false;
    m_stopReason.clear();
    m_doing.clear();
    m_state.AbortRequested = false;
    m_clock.start();

    m_port.setComNumber(options.comNumber);
    m_port.setDevice(options.device);
    m_link.setWaiting(options.waiting);
    m_record.comNumber = m_port.NamedByDevice() ? 0 : m_port.ComNumber();
    m_record.device = m_port.Device();

    try {
        perform();
    } catch (const std::exception& error) {
        // Only the image's file can fail like this: it could not be opened or read.
        settle(m_record.imageSize < 0 ? RunRecord::Outcome::ImageUnreadable
                                      : RunRecord::Outcome::StepFailed,
               QString::fromLocal8Bit(error.what()));
    }
    FinishUpdate();
}

void UpdateRun::Abort(const QString& why) {
    if (!m_state.AbortRequested) m_stopReason = why;
    m_state.AbortRequested = true;
    m_port.setOpen(false);
    m_link.Interrupt();
}

void UpdateRun::perform() {
    if (!start()) return;
    try {
        if (handshakeAndErase()) programBlocks();
    } catch (const PortError& error) {
        // The port failed under the run. After a stop that is the stop's doing, and no failure.
        if (!mayTalk()) return;
        const bool gone = QByteArray(error.what()) == PortError::BadId;
        failed(gone ? portGone() : QByteArray(error.what()));
    }
}

bool UpdateRun::start() {
    m_state.LastCommand.clear();
    m_state.RxText.clear();
    m_state.Failed = false;

    // The whole image, once: the unit gets exactly these bytes, whatever happens to the file.
    const QString path = imagePathOf(m_options);
    m_record.imageName = QFileInfo(path).fileName();
    FirmwareImage::Snapshot image;
    if (m_options.imageBytes.isEmpty()) {
        image = FirmwareImage::Read(path, FlashSize);
    } else {
        image.path = path;
        image.size = m_options.imageBytes.size();
        image.bytes = m_options.imageBytes;
    }
    if (image.kind.isEmpty()) m_record.imageSize = image.size;
    if (!image.bytes.isEmpty()) m_record.imageSha256 = FirmwareImage::Sha256(image.bytes);
    m_image = image.bytes;
    m_imageSize =
        std::int32_t(std::min<qint64>(image.size, std::numeric_limits<std::int32_t>::max()));

    m_view.SetControlsEnabled(false);
    m_view.SetStatus(RunText::ProgrammingStatus);
    m_view.SetLed(false);

    // An image that cannot be written or would not start must not cost the unit its firmware:
    // refuse it before the port is touched.
    if (const auto refusal = FirmwareImage::Refusal(image)) {
        clearLog();
        log(RunText::Error + *refusal);
        log(RunText::NothingSent);
        m_view.SetStatus(RunText::FailedStatus);
        settle(RunRecord::Outcome::ImageRefused, QString::fromLocal8Bit(*refusal));
        return false;
    }
    if (!openPort()) return false;

    QCoreApplication::processEvents();
    clearLog();
    QCoreApplication::processEvents();
    return true;
}

bool UpdateRun::openPort() {
    // The hand-over is spoken at the firmware's rate; the boot loader's rate is set when the
    // run synchronises with it.
    setLineRate(HandOverRate);
    try {
        m_port.setOpen(false);
        m_port.setOpen(true);
    } catch (const PortError& error) {
        const QString port = m_record.comNumber > 0
                                 ? QStringLiteral("COM%1").arg(m_record.comNumber)
                                 : m_record.device;
        clearLog();
        log(RunText::UnableToOpenPort + port.toLocal8Bit());
        log(RunText::TryAnotherPort);
        m_view.ShowPortTrouble(m_record.comNumber, m_record.device, error.reason());
        settle(RunRecord::Outcome::PortFailed,
               QStringLiteral("cannot open %1: %2")
                   .arg(m_record.device.isEmpty() ? port : m_record.device, error.reason()));
        return false;
    }
    m_port.FlushInput();
    m_port.FlushOutput();
    return true;
}

void UpdateRun::setLineRate(qint32 rate) {
    m_port.setBaudRate(rate);
    m_record.baudRate = rate;
}

bool UpdateRun::exchange(How how, const QByteArray& command, const QByteArray& expected) {
    bool ok = false;
    switch (how) {
    case How::Once:
        m_link.SendCommand(command);
        ok = m_link.WaitForReply(expected, m_budget);
        break;
    case How::Transact: ok = m_link.Transact(command, expected, m_budget); break;
    case How::WaitOnly: ok = m_link.WaitForReply(expected, m_budget); break;
    }
    m_state.Failed = !ok;
    return ok;
}

bool UpdateRun::step(How how, const QByteArray& command, const QByteArray& expected,
                     const QByteArray& failure) {
    m_doing = failure;
    if (exchange(how, command, expected)) return true;
    failed(failure);
    return false;
}

bool UpdateRun::handshakeAndErase() {
    m_budget = FlashCommandBudget;
    if (m_options.sendFlashCommand) {
        log(RunText::SendingFlash);
        m_link.PumpDelay(10);
        m_doing = "the hand-over";
        const auto handOver = [this] { return exchange(How::Once, HandOver, HandOverReply); };
        if (!(m_options.waitForUnit ? awaitUnit(handOver, false) : handOver())) {
            failed(RunText::NoFlashResponse);
            return false;
        }
        unitArrived();
        m_link.PumpDelay(100);
    }

    m_budget = BootLoaderBudget;
    log(RunText::Initializing);
    m_link.PumpDelay(10);
    if (!synchronise() ||
        !step(How::Once, Isp::Crystal(), Isp::Acknowledged, RunText::CrystalError) ||
        !step(How::Transact, Isp::EchoOff(), Isp::Success, RunText::EchoError) ||
        !step(How::Transact, Isp::BootVersion(), Isp::Success, RunText::BootVersionError) ||
        !takeBootVersion() ||
        !step(How::Transact, Isp::ReadPartId(), Isp::Success, RunText::SignatureError) ||
        // The identification follows the return code of J and is still in RxText.
        !step(How::WaitOnly, {}, Isp::PartIdLine(), RunText::WrongSignature + QByteArray(PartId)))
        return false;

    log(RunText::InitializationComplete);
    m_state.InProgress = true;
    log(RunText::Blanking);
    if (!step(How::Transact, Isp::Unlock(), Isp::Success, RunText::UnlockError) ||
        !step(How::Transact, Isp::PrepareAll(), Isp::Success, RunText::PrepareError) ||
        !step(How::Transact, Isp::EraseAll(), Isp::Success, RunText::EraseError) ||
        !step(How::Transact, Isp::BlankCheck(), Isp::Success, RunText::BlankCheckError))
        return false;
    log(RunText::BlankingComplete);
    return true;
}

// The version follows K's return code and is of no use to the run. A polled wait has seen it
// arrive with the code, and the next command discards it. A run that takes a reply the moment
// its code is in would otherwise send J while the version is still coming, and J's wait would
// take the version's numbers for J's return code: it waits for the version instead, as long
// as a reply may take.
bool UpdateRun::takeBootVersion() {
    if (m_options.waiting == Link::Waiting::OnArrival) {
        QList<QByteArray> version;
        m_link.WaitForLines(Isp::BootVersionLines, version, m_budget);
    }
    return true;
}

// The boot loader measures the rate from the "?" and answers at it, so a faster rate needs no
// command of its own. A rate it cannot make garbles the line both ways until it gives up and
// measures again; nothing has been erased yet, so the run goes back to the hand-over rate, at
// which every unit answers.
bool UpdateRun::synchronise() {
    m_doing = "the synchronisation";
    const qint32 rate = m_options.baudRate;
    setLineRate(rate);
    const auto synchronised = [this](How first) {
        return exchange(first, Isp::Synchronize, Isp::Synchronized) &&
               exchange(How::Once, Isp::Synchronized, Isp::Acknowledged);
    };
    const bool waiting = m_options.waitForUnit && !m_record.unitAnswered;
    const auto once = [&] { return synchronised(How::Once); };
    if (waiting ? awaitUnit(once, true) : once()) {
        unitArrived();
        m_record.synchronised = true;
        return true;
    }
    if (rate != HandOverRate && mayTalk() && !m_settled) {
        m_state.Failed = false;
        log(RunText::NoAnswerAt + number(rate) + RunText::GoingOnAt + number(HandOverRate) +
            " bit/s");
        setLineRate(HandOverRate);
        // The first "?" may be lost to a boot loader still listening at the other rate.
        if (synchronised(How::Transact)) {
            unitArrived();
            m_record.synchronised = true;
            return true;
        }
        failed(RunText::SyncError + QByteArray(RunText::SyncStuck));
        return false;
    }
    failed(RunText::SyncError);
    return false;
}

bool UpdateRun::awaitUnit(const std::function<bool()>& first, bool anySign) {
    m_doing = "the wait for a unit";
    m_view.ShowWaiting(
        QStringLiteral("a unit on %1").arg(PortName(m_record.comNumber, m_record.device)));
    bool answered = false;
    for (;;) {
        if ((answered = first())) break;
        if (!mayTalk()) break;
        if (anySign && !m_state.RxText.isEmpty()) break;
        // An adapter pulled with its fixture: no unit to wait for on it.
        if (!m_port.Present()) {
            settle(RunRecord::Outcome::PortFailed,
                   QStringLiteral("%1 went away before a unit answered").arg(m_record.device));
            break;
        }
        m_state.Failed = false;
    }
    m_view.ShowWaiting({});
    return answered;
}

void UpdateRun::unitArrived() {
    if (m_record.unitAnswered) return;
    m_record.unitAnswered = true;
    // A station's unit is timed from its first answer: the wait for it is the operator's.
    if (m_options.waitForUnit) {
        m_record.started = QDateTime::currentDateTimeUtc();
        m_clock.start();
    }
}

bool UpdateRun::programBlocks() {
    log(RunText::Programming);
    if (!step(How::Transact, Isp::Unlock(), Isp::Success, RunText::UnlockError)) return false;

    // Block 0 holds the vectors that make the image start: it goes last, so that a run that
    // breaks off leaves no program that looks valid.
    const int size = m_options.blockSize;
    std::int32_t offset = size;
    for (;;) {
        if (!writeBlock(offset)) return false;
        offset += size;
        m_view.ShowProgress(double(offset) / m_imageSize * 100.0);
        // The image ends inside the block just written, or before it.
        if (offset >= m_imageSize) break;
    }

    log(RunText::ProgrammingBlock0);
    if (!writeBlock(0)) return false;
    if (m_options.verify && !readBack()) return false;

    m_view.ResetProgressBar();
    m_view.SetLed(true);
    log(RunText::ProgrammingComplete);
    settle(RunRecord::Outcome::Flashed,
           m_options.verify ? QStringLiteral("flashed and read back") : QStringLiteral("flashed"));
    return true;
}

QByteArray UpdateRun::blockNumber(std::int64_t address) const {
    return number(address / m_options.blockSize + 1);
}

bool UpdateRun::writeBlock(std::int32_t offset) {
    const QList<BlockEncoder::Block> groups =
        BlockEncoder::EncodeGroups(m_image.mid(offset, m_options.blockSize), m_options.blockSize);
    const QByteArray block = blockNumber(offset);
    m_doing = "block " + block;
    for (int attempts = 0;;) {
        if (!mayTalk()) return false;
        if (attempts > 0) {
            log(RunText::RetryingBlock + block);
            if (offset != 0) resetLink();
        }
        const bool ok = attempt(offset, groups);
        ++attempts;
        if (ok) return true;
        // An attempt cut short by a stop is no failed block.
        if (!mayTalk()) return false;
        if (attempts >= AttemptsPerBlock) {
            ReportFailure(RunText::FailedBlock + block);
            return false;
        }
    }
}

bool UpdateRun::attempt(std::int32_t offset, const QList<BlockEncoder::Block>& groups) {
    const int size = m_options.blockSize;
    if (!m_link.Transact(Isp::WriteBlock(size), Isp::Success, m_budget)) return false;
    for (const BlockEncoder::Block& group : groups) {
        m_link.SendCommand(group.text + "\r\n");
        if (!m_link.Transact(number(group.checksum) + "\r\n", Isp::Acknowledged, m_budget))
            return false;
    }
    return m_link.Transact(Isp::PrepareAll(), Isp::Success, m_budget) &&
           m_link.Transact(Isp::CopyBlock(offset, size), Isp::Success, m_budget) &&
           m_link.Transact(Isp::CompareBlock(offset, size), Isp::Success, m_budget);
}

// A retry starts from a clean line: reopen the port, drop what either side still holds, and
// send ESC so that a boot loader stuck in a data phase waits for a command again.
void UpdateRun::resetLink() {
    m_port.setOpen(false);
    m_port.setOpen(true);
    m_port.FlushInput();
    m_port.FlushOutput();
    QCoreApplication::processEvents();
    m_link.PumpDelay(100);
    if (mayTalk()) m_port.WriteChar(Isp::Escape);
    m_link.PumpDelay(100);
}

bool UpdateRun::readBack() {
    log(RunText::ReadingBack);
    m_doing = "the read-back";
    // Every block the run wrote: at least the one at offset 512, zeros past the image's end.
    const std::int64_t end =
        std::max<std::int64_t>(2 * std::int64_t(m_options.blockSize),
                               (std::int64_t(m_imageSize) + m_options.blockSize - 1) /
                                   m_options.blockSize * m_options.blockSize);
    ReadBack reader(m_state, m_link, m_port, m_budget, m_options.blockSize);
    const ReadBack::Result result = reader.Run(m_image, end);
    using Kind = ReadBack::Result::Kind;
    switch (result.kind) {
    case Kind::Matched:
        m_record.readBack = RunRecord::ReadBack::Matched;
        log(RunText::ReadBackMatches);
        return true;
    case Kind::Stopped: return false;
    case Kind::Differs:
        m_record.readBack = RunRecord::ReadBack::Differs;
        ReportFailure(RunText::ReadBackDiffers + number(result.address) + " (0x" +
                      QByteArray::number(qint64(result.address), 16).toUpper() + "), block " +
                      blockNumber(result.address) + ": " + hexByte(result.wrote) +
                      " was written, " + hexByte(result.read) + " read");
        return false;
    case Kind::Unreadable:
        m_record.readBack = RunRecord::ReadBack::Unreadable;
        // A unit that fell silent because its adapter was pulled is no unreadable flash.
        ReportFailure(!m_port.Present() ? portGone()
                                        : RunText::ReadBackFailed + blockNumber(result.address) +
                                              " could not be read");
        return false;
    }
    return false;
}

QByteArray UpdateRun::portGone() const {
    return RunText::PortGone + PortName(m_record.comNumber, m_record.device).toLocal8Bit() +
           " is no longer there; was the adapter unplugged?";
}

void UpdateRun::failed(const QByteArray& message) {
    // A step cut short by a stop did not fail: the stop ends the run, quietly. Nor is a run
    // that has ended already reported again.
    if (!mayTalk() || m_settled) return;
    ReportFailure(message);
}

void UpdateRun::ReportFailure(const QByteArray& message) {
    log(RunText::Error + message);
    log(RunText::LastCommand + m_state.LastCommand);
    log(RunText::PleaseReflash);
    m_view.SetStatus(RunText::FailedStatus);
    settle(RunRecord::Outcome::StepFailed, QString::fromLatin1(message));
}

void UpdateRun::FinishUpdate() {
    m_image.clear();
    if (m_port.Open()) m_port.setOpen(false);
    m_view.SetControlsEnabled(true);
    m_view.ResetProgressBar();
    m_state.InProgress = false;

    // Nothing else settles a stopped run: it writes nothing more.
    if (!m_settled && m_state.AbortRequested) {
        QString why = m_stopReason.isEmpty() ? QStringLiteral("stopped by the user") : m_stopReason;
        if (!m_doing.isEmpty()) why += QStringLiteral(" during ") + QString::fromLatin1(m_doing);
        settle(RunRecord::Outcome::Aborted, why);
    }
    settle(RunRecord::Outcome::StepFailed, QStringLiteral("the run ended without a result"));
    m_record.durationMs = m_clock.elapsed();
    // A station's run that no unit answered had no unit to record; a refused image is
    // recorded all the same, since it ends the station.
    const bool refused = m_record.outcome == RunRecord::Outcome::ImageRefused ||
                         m_record.outcome == RunRecord::Outcome::ImageUnreadable;
    m_kept = {};
    if (m_sink && (!m_options.waitForUnit || m_record.unitAnswered || refused))
        m_kept = m_sink->Keep(m_record);
    m_view.RunEnded(m_record);
}

void UpdateRun::log(const QByteArray& entry) {
    m_view.AddLogLine(entry);
    m_record.log << LogLines(entry);
}

void UpdateRun::clearLog() {
    m_view.ClearLog();
    m_record.log.clear();
}

void UpdateRun::settle(RunRecord::Outcome outcome, const QString& result) {
    if (m_settled) return;
    m_settled = true;
    m_record.outcome = outcome;
    m_record.result = result;
    switch (outcome) {
    case RunRecord::Outcome::Flashed: break;
    case RunRecord::Outcome::ImageRefused:
    case RunRecord::Outcome::ImageUnreadable: m_record.stage = QStringLiteral("the image"); break;
    case RunRecord::Outcome::PortFailed: m_record.stage = QStringLiteral("the port"); break;
    default: m_record.stage = QString::fromLatin1(m_doing);
    }
}
