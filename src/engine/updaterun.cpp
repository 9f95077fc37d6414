#include "updaterun.h"

#include "blockencoder.h"
#include "comport.h"
#include "diagnostics.h"
#include "firmwareimage.h"
#include "readback.h"
#include "runevents.h"
#include "runtexts.h"
#include "runtransport.h"
#include "runview.h"
#include "unitgate.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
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

UpdateRun::UpdateRun(UpdateState& state, RunTransport& link, RunView& view, RecordSink* sink)
    : m_state(state), m_link(link), m_view(view), m_sink(sink) {
    QObject::connect(&link, &RunTransport::countdown, &link,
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
    m_letGo = false;
    m_stopReason.clear();
    m_stage = RunStage::None;
    m_block = 0;
    m_state.AbortRequested = false;
    m_heldMs = 0;
    m_clock.start();

    m_link.SelectPort(options.comNumber, options.device);
    m_link.setWaiting(options.waiting);
    m_record.comNumber = m_link.NamedByDevice() ? 0 : m_link.ComNumber();
    m_record.device = m_link.Device();

    try {
        perform();
    } catch (const std::exception& error) {
        // Only the image's file can fail like this: it could not be opened or read.
        const bool image = m_record.imageSize < 0;
        settle(image ? RunRecord::Outcome::ImageUnreadable : RunRecord::Outcome::StepFailed,
               QString::fromLocal8Bit(error.what()),
               image ? FailureCode::ImageUnreadable : FailureCode::Other);
    }
    FinishUpdate();
}

void UpdateRun::Abort(const QString& why) {
    if (!m_state.AbortRequested) m_stopReason = why;
    m_state.AbortRequested = true;
    m_link.setOpen(false);
    m_link.Interrupt();
}

void UpdateRun::perform() {
    if (!start()) return;
    try {
        if (handshakeAndErase()) programBlocks();
    } catch (const PortError& error) {
        // The port failed under the run. After a stop that is the stop's doing, and no failure.
        if (!mayTalk()) return;
        switch (error.kind()) {
        case PortError::Kind::NoSuchPort: // contact lost with the adapter
            failed(portGone(), FailureCode::NoAnswer);
            break;
        case PortError::Kind::InUse:
        case PortError::Kind::NotOpen:
        case PortError::Kind::BufferTooSmall: failed(error.what(), FailureCode::Port); break;
        }
    }
}

bool UpdateRun::start() {
    m_state.LastCommand.clear();
    m_state.RxText.clear();
    m_state.Failed = false;
    enter(RunStage::Image);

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
        settle(RunRecord::Outcome::ImageRefused, QString::fromLocal8Bit(*refusal),
               FailureCode::ImageRefused);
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
    enter(RunStage::Port);
    setLineRate(HandOverRate);
    try {
        m_link.setOpen(false);
        m_link.setOpen(true);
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
                   .arg(m_record.device.isEmpty() ? port : m_record.device, error.reason()),
               FailureCode::Port);
        return false;
    }
    m_link.Flush();
    return true;
}

void UpdateRun::setLineRate(qint32 rate) {
    m_link.setBaudRate(rate);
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

bool UpdateRun::step(RunStage stage, How how, const QByteArray& command, const QByteArray& expected,
                     const QByteArray& failure) {
    enter(stage);
    if (exchange(how, command, expected)) return true;
    failed(failure, silence());
    return false;
}

void UpdateRun::enter(RunStage stage, int block) {
    if (stage == m_stage && block == m_block) return;
    m_stage = stage;
    m_block = block;
    qCDebug(lcRun).noquote() << StageName(stage, block);
    m_view.ShowStage(stage, block);
}

// A command's wait starts from an empty RxText (SendCommand clears it), so whatever is left
// after a failed wait came from the unit in answer to the last command.
FailureCode UpdateRun::silence() const {
    return m_state.RxText.isEmpty() ? FailureCode::NoAnswer : FailureCode::Other;
}

bool UpdateRun::handshakeAndErase() {
    m_budget = FlashCommandBudget;
    if (m_options.sendFlashCommand) {
        log(RunText::SendingFlash);
        m_link.PumpDelay(10);
        const auto handOver = [this] { return exchange(How::Once, HandOver, HandOverReply); };
        // A station's run waits for its unit here; a single run's unit is there already.
        if (!m_options.waitForUnit) enter(RunStage::HandOver);
        if (!(m_options.waitForUnit ? awaitUnit(handOver, false) : handOver())) {
            failed(RunText::NoFlashResponse, FailureCode::NoAnswer);
            return false;
        }
        enter(RunStage::HandOver);
        unitArrived();
        m_link.PumpDelay(100);
    }

    m_budget = BootLoaderBudget;
    log(RunText::Initializing);
    m_link.PumpDelay(10);
    using S = RunStage;
    if (!synchronise() ||
        !step(S::Crystal, How::Once, Isp::Crystal(), Isp::Acknowledged, RunText::CrystalError) ||
        !step(S::EchoOff, How::Transact, Isp::EchoOff(), Isp::Success, RunText::EchoError) ||
        !step(S::BootVersion, How::Transact, Isp::BootVersion(), Isp::Success,
              RunText::BootVersionError) ||
        !takeBootVersion() || !checkPart())
        return false;

    log(RunText::InitializationComplete);
    if (!admit()) return false;
    m_state.InProgress = true;
    log(RunText::Blanking);
    if (!step(S::Unlock, How::Transact, Isp::Unlock(), Isp::Success, RunText::UnlockError) ||
        !step(S::Erase, How::Transact, Isp::PrepareAll(), Isp::Success, RunText::PrepareError) ||
        !step(S::Erase, How::Transact, Isp::EraseAll(), Isp::Success, RunText::EraseError) ||
        !step(S::BlankCheck, How::Transact, Isp::BlankCheck(), Isp::Success,
              RunText::BlankCheckError))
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

// The identification follows J's return code on a line of its own. Another number is another
// part: the log keeps its designed line, the record names the part the unit said it is.
bool UpdateRun::checkPart() {
    if (!step(RunStage::PartCheck, How::Transact, Isp::ReadPartId(), Isp::Success,
              RunText::SignatureError))
        return false;
    if (exchange(How::WaitOnly, {}, Isp::PartIdLine())) return true;
    const QByteArray message = RunText::WrongSignature + QByteArray(PartId);
    const QByteArray answered = m_state.RxText.left(m_state.RxText.indexOf('\r')).trimmed();
    bool numeric = !answered.isEmpty();
    for (char c : answered)
        numeric &= c >= '0' && c <= '9';
    if (!numeric) {
        failed(message, silence());
        return false;
    }
    if (mayTalk() && !m_settled) m_record.partId = QString::fromLatin1(answered);
    failed(message, FailureCode::WrongPart,
           QStringLiteral("wrong part: the unit answered part id %1 (%2 expected)")
               .arg(QString::fromLatin1(answered), QString::fromLatin1(PartId)));
    return false;
}

// The boot loader measures the rate from the "?" and answers at it, so a faster rate needs no
// command of its own. A rate it cannot make garbles the line both ways until it gives up and
// measures again; nothing has been erased yet, so the run goes back to the hand-over rate, at
// which every unit answers.
bool UpdateRun::synchronise() {
    const qint32 rate = m_options.baudRate;
    setLineRate(rate);
    const auto synchronised = [this](How first) {
        return exchange(first, Isp::Synchronize, Isp::Synchronized) &&
               exchange(How::Once, Isp::Synchronized, Isp::Acknowledged);
    };
    // A station's run without the hand-over waits for its unit here.
    const bool waiting = m_options.waitForUnit && !m_record.unitAnswered;
    if (!waiting) enter(RunStage::Synchronisation);
    const auto once = [&] { return synchronised(How::Once); };
    if (waiting ? awaitUnit(once, true) : once()) {
        enter(RunStage::Synchronisation);
        unitArrived();
        m_record.synchronised = true;
        return true;
    }
    if (rate != HandOverRate && mayTalk() && !m_settled) {
        enter(RunStage::Synchronisation);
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
        failed(RunText::SyncError + QByteArray(RunText::SyncStuck), FailureCode::NoAnswer);
        return false;
    }
    failed(RunText::SyncError, FailureCode::NoAnswer);
    return false;
}

bool UpdateRun::awaitUnit(const std::function<bool()>& first, bool anySign) {
    enter(RunStage::WaitForUnit);
    bool answered = false;
    for (;;) {
        // No unit is offered the hand-over while none may be taken: one that comes now is not
        // spoken to at all.
        if (m_gate && !m_gate->MayOffer()) {
            settle(RunRecord::Outcome::Aborted, QStringLiteral("no unit may be taken now"),
                   FailureCode::Stopped);
            break;
        }
        const qint64 offeredAt = QDeadlineTimer::current().deadline();
        if ((answered = first())) break;
        if (!mayTalk()) break;
        if (anySign && !m_state.RxText.isEmpty()) break;
        // An adapter pulled with its fixture: no unit to wait for on it.
        if (!m_link.Present()) {
            settle(RunRecord::Outcome::PortFailed,
                   QStringLiteral("%1 went away before a unit answered").arg(m_record.device),
                   FailureCode::NoAnswer);
            break;
        }
        // Silence, not a garbled answer: the fixture was empty when the offer went out.
        if (m_gate && m_state.RxText.isEmpty()) m_gate->NoUnit(offeredAt);
        m_state.Failed = false;
    }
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
    // A label that waited for the fixture's next unit is this unit's, whatever becomes of it.
    if (m_gate)
        if (const std::optional<UnitLabel> label = m_gate->TakeLabel()) {
            m_record.serial = label->serial;
            m_record.attempt = std::max(1, label->attempt);
            m_record.againWhy = label->againWhy;
        }
}

bool UpdateRun::admit() {
    if (!m_gate) return true;
    std::optional<UnitLabel> label;
    if (!m_record.serial.isEmpty())
        label = UnitLabel{m_record.serial, m_record.attempt, m_record.againWhy};
    QElapsedTimer held;
    held.start();
    const std::optional<Admission> admission = m_gate->Admit(label);
    if (!admission) {
        m_letGo = true;
        settle(RunRecord::Outcome::Aborted, QStringLiteral("let go before anything was written"),
               FailureCode::Stopped);
        return false;
    }
    m_record.serial = admission->label.serial;
    m_record.attempt =
        admission->label.serial.isEmpty() ? 0 : std::max(1, admission->label.attempt);
    m_record.againWhy = admission->label.againWhy;
    m_record.shift = admission->shift;
    // The wait for the unit's label is the operator's, as the wait for the unit is: the unit's
    // time goes on from where it stood.
    const qint64 waited = held.elapsed();
    m_record.started = m_record.started.addMSecs(waited);
    m_heldMs += waited;
    return true;
}

bool UpdateRun::programBlocks() {
    log(RunText::Programming);
    if (!step(RunStage::Unlock, How::Transact, Isp::Unlock(), Isp::Success, RunText::UnlockError))
        return false;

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

    enter(RunStage::Done);
    m_view.ResetProgressBar();
    m_view.SetLed(true);
    log(RunText::ProgrammingComplete);
    settle(RunRecord::Outcome::Flashed,
           m_options.verify ? QStringLiteral("flashed and read back") : QStringLiteral("flashed"),
           FailureCode::None);
    return true;
}

int UpdateRun::blockNumber(std::int64_t address) const {
    return int(address / m_options.blockSize + 1);
}

bool UpdateRun::writeBlock(std::int32_t offset) {
    const QList<BlockEncoder::Block> groups =
        BlockEncoder::EncodeGroups(m_image.mid(offset, m_options.blockSize), m_options.blockSize);
    const QByteArray block = number(blockNumber(offset));
    enter(RunStage::Block, blockNumber(offset));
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
            ReportFailure(RunText::FailedBlock + block, silence());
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
    m_link.setOpen(false);
    m_link.setOpen(true);
    m_link.Flush();
    QCoreApplication::processEvents();
    m_link.PumpDelay(100);
    if (mayTalk()) m_link.WriteChar(Isp::Escape);
    m_link.PumpDelay(100);
}

bool UpdateRun::readBack() {
    enter(RunStage::ReadBack);
    log(RunText::ReadingBack);
    // Every block the run wrote: at least the one at offset 512, zeros past the image's end.
    const std::int64_t end =
        std::max<std::int64_t>(2 * std::int64_t(m_options.blockSize),
                               (std::int64_t(m_imageSize) + m_options.blockSize - 1) /
                                   m_options.blockSize * m_options.blockSize);
    ReadBack reader(m_state, m_link, m_budget, m_options.blockSize);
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
                          number(blockNumber(result.address)) + ": " + hexByte(result.wrote) +
                          " was written, " + hexByte(result.read) + " read",
                      FailureCode::ReadBackDiffers);
        return false;
    case Kind::Unreadable:
        m_record.readBack = RunRecord::ReadBack::Unreadable;
        // A unit that fell silent because its adapter was pulled is no unreadable flash.
        if (!m_link.Present())
            ReportFailure(portGone(), FailureCode::NoAnswer);
        else
            ReportFailure(RunText::ReadBackFailed + number(blockNumber(result.address)) +
                              " could not be read",
                          FailureCode::ReadBackUnreadable);
        return false;
    }
    return false;
}

QByteArray UpdateRun::portGone() const {
    return RunText::PortGone + PortName(m_record.comNumber, m_record.device).toLocal8Bit() +
           " is no longer there; was the adapter unplugged?";
}

void UpdateRun::failed(const QByteArray& message, FailureCode code, const QString& result) {
    // A step cut short by a stop did not fail: the stop ends the run, quietly. Nor is a run
    // that has ended already reported again.
    if (!mayTalk() || m_settled) return;
    ReportFailure(message, code, result);
}

void UpdateRun::ReportFailure(const QByteArray& message, FailureCode code, const QString& result) {
    log(RunText::Error + message);
    log(RunText::LastCommand + m_state.LastCommand);
    log(RunText::PleaseReflash);
    m_view.SetStatus(RunText::FailedStatus);
    settle(RunRecord::Outcome::StepFailed, result.isEmpty() ? QString::fromLatin1(message) : result,
           code);
}

void UpdateRun::FinishUpdate() {
    m_image.clear();
    if (m_link.Open()) m_link.setOpen(false);
    m_view.SetControlsEnabled(true);
    m_view.ResetProgressBar();
    m_state.InProgress = false;

    // Nothing else settles a stopped run: it writes nothing more.
    if (!m_settled && m_state.AbortRequested) {
        QString why = m_stopReason.isEmpty() ? QStringLiteral("stopped by the user") : m_stopReason;
        // Before the unit is spoken to, there is nothing it was stopped during.
        if (m_stage >= RunStage::WaitForUnit)
            why += QStringLiteral(" during ") + StageName(m_stage, m_block);
        settle(RunRecord::Outcome::Aborted, why, FailureCode::Stopped);
    }
    settle(RunRecord::Outcome::StepFailed, QStringLiteral("the run ended without a result"),
           FailureCode::Other);
    m_record.durationMs = m_clock.elapsed() - m_heldMs;
    // A station's run that no unit answered had no unit to record; a refused image is
    // recorded all the same, since it ends the station.
    const bool refused = m_record.outcome == RunRecord::Outcome::ImageRefused ||
                         m_record.outcome == RunRecord::Outcome::ImageUnreadable;
    m_kept = {};
    if (m_sink && !m_letGo && (!m_options.waitForUnit || m_record.unitAnswered || refused))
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

void UpdateRun::settle(RunRecord::Outcome outcome, const QString& result, FailureCode code) {
    if (m_settled) return;
    m_settled = true;
    m_record.outcome = outcome;
    m_record.result = result;
    m_record.code = code;
    m_record.stage = m_stage;
    m_record.block = m_block;
}
