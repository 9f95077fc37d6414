#include "updaterun.h"

#include "blockencoder.h"
#include "comport.h"
#include "firmwareimage.h"
#include "link.h"
#include "lpc2103.h"
#include "runtexts.h"
#include "runview.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFileInfo>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace {

constexpr char Esc = 27;

QByteArray number(qint64 n) { return QByteArray::number(n); }

// Sent before the erase and again before the blocks.
QByteArray unlockCommand() { return QByteArray("U ") + Lpc2103::UnlockCode + "\r\n"; }

} // namespace

UpdateRun::UpdateRun(UpdateState& state, Link& link, ComPort& port, RunView& view)
    : m_state(state), m_link(link), m_port(port), m_view(view) {
    QObject::connect(&link, &Link::countdown, &link,
                     [this](int percentLeft) { m_view.ShowCountdown(percentLeft); });
}

void UpdateRun::Execute() {
    m_record = RunRecord{};
    m_record.started = QDateTime::currentDateTimeUtc();
    m_record.version = QStringLiteral(ZIDARI_VERSION);
    m_record.comNumber = m_port.DeviceOverride().isEmpty() ? m_port.ComNumber() : 0;
    m_record.device = m_port.Device();
    m_settled = false;
    m_clock.start();
    try {
        if (start() && handshakeAndErase()) {
            // From here on the flash is erased: whatever goes wrong must end as a reported
            // failure with the controls back, never as a half-finished run.
            try {
                programBlocks();
            } catch (const std::exception& error) {
                ReportFailure(error.what());
            }
        }
    } catch (const std::exception& error) {
        settle(m_record.imageSize < 0 ? RunRecord::Outcome::ImageRefused
                                      : RunRecord::Outcome::StepFailed,
               QString::fromLocal8Bit(error.what()));
        record();
        throw;
    }
    settle(RunRecord::Outcome::Aborted, QStringLiteral("stopped by the user"));
    record();
}

void UpdateRun::Abort() {
    m_state.AbortRequested = true;
    m_port.setOpen(false);
}

bool UpdateRun::start() {
    m_state.LastCommand.clear();
    m_state.RxText.clear();
    m_state.Failed = false;

    // The whole image, once: the unit gets exactly these bytes, whatever happens to the file.
    const QString path =
        m_imagePath.isEmpty() ? FirmwareImage::Locate(m_state.ProgramFolder) : m_imagePath;
    m_record.imageName = QFileInfo(path).fileName();
    const FirmwareImage::Snapshot image = FirmwareImage::Read(path, Lpc2103::FlashSize);
    if (image.kind.isEmpty()) m_record.imageSize = image.size;
    if (!image.bytes.isEmpty())
        m_record.imageSha256 =
            QCryptographicHash::hash(image.bytes, QCryptographicHash::Sha256).toHex();
    m_state.FirmwareImage = image.bytes;
    m_state.FirmwareSize =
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
        FinishUpdate();
        return false;
    }
    if (!openPort()) return false;

    QCoreApplication::processEvents();
    clearLog();
    QCoreApplication::processEvents();
    return true;
}

bool UpdateRun::openPort() {
    try {
        m_port.setOpen(false);
        m_port.setOpen(true);
    } catch (const PortError& error) {
        clearLog();
        log(RunText::UnableToOpenPort + number(m_port.ComNumber()));
        log(RunText::TryAnotherPort);
        m_view.ShowPortTrouble(m_record.comNumber, m_record.device, error.reason());
        settle(RunRecord::Outcome::PortFailed,
               QStringLiteral("cannot open %1: %2")
                   .arg(m_record.device.isEmpty() ? QStringLiteral("the port") : m_record.device,
                        error.reason()));
        FinishUpdate();
        return false;
    }
    m_port.FlushInput();
    m_port.FlushOutput();
    return true;
}

bool UpdateRun::step(How how, const QByteArray& command, const QByteArray& expected,
                     const QByteArray& failure) {
    bool ok = false;
    switch (how) {
    case How::Once:
        m_link.SendCommand(command);
        ok = m_link.WaitForReply(expected);
        break;
    case How::Transact: ok = m_link.Transact(command, expected); break;
    case How::WaitOnly: ok = m_link.WaitForReply(expected); break;
    }
    m_state.Failed = !ok;
    if (!ok) ReportFailure(failure);
    return ok;
}

bool UpdateRun::handshakeAndErase() {
    m_state.WaitBudget = FlashCommandBudget;
    if (m_view.SendFlashCommand()) {
        log(RunText::SendingFlash);
        m_link.PumpDelay(10);
        if (!step(How::Once, "[FLASH]", "(FLASH)\r", "No response from [FLASH] command"))
            return false;
        m_link.PumpDelay(100);
    }

    m_state.WaitBudget = BootLoaderBudget;
    log(RunText::Initializing);
    m_link.PumpDelay(10);
    const QByteArray partIdLine = QByteArray(Lpc2103::PartId) + "\r\n";
    if (!step(How::Once, "?", "Synchronized\r\n", "Error Synchronizing") ||
        !step(How::Once, "Synchronized\r\n", "OK\r\n", "Error Synchronizing") ||
        !step(How::Once, "10000\r\n", "OK\r\n", "Setting Crystal Frequency") ||
        !step(How::Transact, "A 0\r\n", "0\r\n", "Seeting echo off") ||
        !step(How::Transact, "K\r\n", "0\r\n", "Getting Micro Bootloader") ||
        !step(How::Transact, "J\r\n", "0\r\n", "Getting Micro Signature") ||
        // The identification follows the return code of J and is still in RxText.
        !step(How::WaitOnly, {}, partIdLine,
              QByteArray("Micro Signature does not match: ") + Lpc2103::PartId))
        return false;

    log(RunText::InitializationComplete);
    m_state.InProgress = true;
    log(RunText::Blanking);
    if (!step(How::Transact, unlockCommand(), "0\r\n", "Unlock Micro") ||
        !step(How::Transact, "P 0 7\r\n", "0\r\n", "Prep Erase") ||
        !step(How::Transact, "E 0 7\r\n", "0\r\n", "Flash Erase") ||
        // Sector 0 never reads blank while the boot loader maps its vectors over it.
        !step(How::Transact, "I 1 7\r\n", "0\r\n", "Memory not erased, failed blank check"))
        return false;
    log(RunText::BlankingComplete);
    return true;
}

void UpdateRun::programBlocks() {
    log(RunText::Programming);
    if (!step(How::Transact, unlockCommand(), "0\r\n", "Unlock Micro")) return;

    // Block 0 holds the vectors that make the image start: it goes last, so that a run that
    // breaks off leaves no program that looks valid.
    std::int32_t offset = BlockEncoder::BlockSize;
    for (;;) {
        if (!writeBlock(offset)) return;
        offset += BlockEncoder::BlockSize;
        m_view.ShowProgress(double(offset) / m_state.FirmwareSize * 100.0);
        // The image ends inside the block just written, or before it.
        if (offset >= m_state.FirmwareSize) break;
    }

    log(RunText::ProgrammingBlock0);
    if (!writeBlock(0)) return;

    m_view.ResetProgressBar();
    m_view.SetLed(true);
    log(RunText::ProgrammingComplete);
    settle(RunRecord::Outcome::Flashed, QStringLiteral("flashed"));
    FinishUpdate();
}

bool UpdateRun::writeBlock(std::int32_t offset) {
    const QByteArray blockText = EncodeBlock(m_state.FirmwareImage, offset, m_state.BlockChecksum);
    const QByteArray blockNumber = number(offset / BlockEncoder::BlockSize + 1);
    for (int attempts = 0;;) {
        if (!mayTalk()) return false;
        if (attempts > 0) {
            log(RunText::RetryingBlock + blockNumber);
            if (offset != 0) resetLink();
        }
        const bool ok = attempt(offset, blockText);
        ++attempts;
        if (ok) return true;
        if (attempts >= AttemptsPerBlock) {
            ReportFailure(RunText::FailedBlock + blockNumber);
            return false;
        }
        if (!mayTalk()) return false;
    }
}

bool UpdateRun::attempt(std::int32_t offset, const QByteArray& blockText) {
    const QByteArray ram = number(Lpc2103::RamBuffer);
    const QByteArray compare = offset == 0 ? "M 64 " + number(Lpc2103::RamBuffer + 64) + " 448\r\n"
                                           : "M " + number(offset) + " " + ram + " 512\r\n";
    if (!m_link.Transact("W " + ram + " 512\r\n", "0\r\n")) return false;
    m_link.SendCommand(blockText + "\r\n");
    return m_link.Transact(number(m_state.BlockChecksum) + "\r\n", "OK\r\n") &&
           m_link.Transact("P 0 7\r\n", "0\r\n") &&
           m_link.Transact("C " + number(offset) + " " + ram + " 512\r\n", "0\r\n") &&
           m_link.Transact(compare, "0\r\n");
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
    if (mayTalk()) m_port.WriteChar(Esc);
    m_link.PumpDelay(100);
}

void UpdateRun::ReportFailure(const QByteArray& message) {
    log(RunText::Error + message);
    log(RunText::LastCommand + m_state.LastCommand);
    log(RunText::PleaseReflash);
    m_view.SetStatus(RunText::FailedStatus);
    settle(m_state.AbortRequested ? RunRecord::Outcome::Aborted : RunRecord::Outcome::StepFailed,
           QString::fromLatin1(message));
    FinishUpdate();
}

void UpdateRun::FinishUpdate() {
    m_state.FirmwareImage.clear();
    if (m_port.Open()) m_port.setOpen(false);
    m_view.SetControlsEnabled(true);
    m_view.ResetProgressBar();
    m_state.InProgress = false;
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
}

void UpdateRun::record() {
    m_record.durationMs = m_clock.elapsed();
    if (m_history) m_history->Append(m_record);
}
