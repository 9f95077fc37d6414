#include "updaterun.h"

#include "blockencoder.h"
#include "comport.h"
#include "firmwareimage.h"
#include "link.h"
#include "runview.h"

#include <QCoreApplication>

#include <stdexcept>

namespace {

constexpr char Esc = 27;
constexpr const char* FailedStatus = "Flash failed.  Please Retry.";

QByteArray number(qint64 n) { return QByteArray::number(n); }

// Sent before the erase and again before the blocks.
QByteArray unlockCommand() { return QByteArray("U ") + UpdateRun::UnlockCode + "\r\n"; }

} // namespace

UpdateRun::UpdateRun(UpdateState& state, Link& link, ComPort& port, RunView& view)
    : m_state(state), m_link(link), m_port(port), m_view(view) {}

void UpdateRun::Execute() {
    if (!start() || !handshakeAndErase()) return;
    // From here on the flash is erased: whatever goes wrong must end as a reported failure
    // with the controls back, never as a half-finished run.
    try {
        programBlocks();
    } catch (const std::exception& error) {
        ReportFailure(error.what());
    }
}

bool UpdateRun::start() {
    m_state.LastCommand.clear();
    m_state.RxText.clear();
    m_state.Failed = false;

    QString path = FirmwareImage::Find(m_state.ProgramFolder);
    if (path.isEmpty()) path = m_state.ProgramFolder + FirmwareImage::FileName;
    auto file = std::make_unique<QFile>(path);
    if (!file->open(QIODevice::ReadOnly))
        throw std::runtime_error(QStringLiteral("Cannot open file \"%1\". %2")
                                     .arg(path, file->errorString())
                                     .toStdString());
    m_state.FirmwareSize = std::int32_t(file->size());
    m_state.FirmwareFile = std::move(file);

    m_view.SetControlsEnabled(false);
    m_view.SetStatus(QStringLiteral("--- Programming ---"));
    m_view.SetLed(false);

    // An empty image would erase the unit and then leave nothing to write: refuse it before the
    // port is touched.
    if (m_state.FirmwareSize == 0) {
        m_view.ClearLog();
        m_view.AddLogLine("[ERROR] The firmware image DUZIZU.rad is empty (0 bytes)");
        m_view.AddLogLine("[ERROR] Nothing was sent to the unit.");
        m_view.SetStatus(FailedStatus);
        FinishUpdate();
        return false;
    }

    try {
        m_port.setOpen(false);
        m_port.setOpen(true);
    } catch (const std::exception&) {
        m_view.ClearLog();
        m_view.AddLogLine("Unable to open selected serial port: COM" + number(m_port.ComNumber()));
        m_view.AddLogLine("Please try a different serial port.");
        FinishUpdate();
        return false;
    }
    m_port.FlushInput();
    m_port.FlushOutput();

    QCoreApplication::processEvents();
    m_view.ClearLog();
    QCoreApplication::processEvents();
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
    m_state.WaitBudget = 200;
    if (m_view.SendFlashCommand()) {
        m_view.AddLogLine("Sending [FLASH] command\r\n");
        m_link.PumpDelay(10);
        if (!step(How::Once, "[FLASH]", "(FLASH)\r", "No response from [FLASH] command"))
            return false;
        m_link.PumpDelay(100);
    }

    m_state.WaitBudget = 150;
    m_view.AddLogLine("Initalizing");
    m_link.PumpDelay(10);
    const QByteArray partIdLine = QByteArray(PartId) + "\r\n";
    if (!step(How::Once, "?", "Synchronized\r\n", "Error Synchronizing") ||
        !step(How::Once, "Synchronized\r\n", "OK\r\n", "Error Synchronizing") ||
        !step(How::Once, "10000\r\n", "OK\r\n", "Setting Crystal Frequency") ||
        !step(How::Transact, "A 0\r\n", "0\r\n", "Seeting echo off") ||
        !step(How::Transact, "K\r\n", "0\r\n", "Getting Micro Bootloader") ||
        !step(How::Transact, "J\r\n", "0\r\n", "Getting Micro Signature") ||
        // The identification follows the return code of J and is still in RxText.
        !step(How::WaitOnly, {}, partIdLine,
              QByteArray("Micro Signature does not match: ") + PartId))
        return false;

    m_view.AddLogLine("Initalization complete\r\n");
    m_state.InProgress = true;
    m_view.AddLogLine("Blanking");
    if (!step(How::Transact, unlockCommand(), "0\r\n", "Unlock Micro") ||
        !step(How::Transact, "P 0 7\r\n", "0\r\n", "Prep Erase") ||
        !step(How::Transact, "E 0 7\r\n", "0\r\n", "Flash Erase") ||
        // Sector 0 never reads blank while the boot loader maps its vectors over it.
        !step(How::Transact, "I 1 7\r\n", "0\r\n", "Memory not erased, failed blank check"))
        return false;
    m_view.AddLogLine("Blanking complete\r\n");
    return true;
}

void UpdateRun::programBlocks() {
    m_view.AddLogLine("Programming");
    if (!step(How::Transact, unlockCommand(), "0\r\n", "Unlock Micro")) return;

    // Block 0 holds the vectors that make the image start: it goes last, so that a run that
    // breaks off leaves no program that looks valid.
    QFile& file = *m_state.FirmwareFile;
    std::int32_t offset = BlockEncoder::BlockSize;
    file.seek(offset);
    for (;;) {
        if (!writeBlock(offset)) return;
        offset += BlockEncoder::BlockSize;
        m_view.ShowProgress(double(offset) / m_state.FirmwareSize * 100.0);
        if (file.pos() >= file.size()) break;
    }

    m_view.AddLogLine("Programming block 0");
    file.seek(0);
    if (!writeBlock(0)) return;

    m_view.ResetProgressBar();
    m_view.SetLed(true);
    m_view.AddLogLine("Programming complete\r\n");
    FinishUpdate();
}

bool UpdateRun::writeBlock(std::int32_t offset) {
    const QByteArray blockText = EncodeBlock(*m_state.FirmwareFile, m_state.BlockChecksum);
    const QByteArray blockNumber = number(offset / BlockEncoder::BlockSize + 1);
    for (int attempts = 0;;) {
        if (m_state.AbortRequested) return false;
        if (attempts > 0) {
            m_view.AddLogLine("[WARN] Retrying block: " + blockNumber);
            if (offset != 0) resetLink();
        }
        const bool ok = attempt(offset, blockText);
        ++attempts;
        if (ok) return true;
        if (attempts >= AttemptsPerBlock) {
            ReportFailure("Failed sending block: " + blockNumber);
            return false;
        }
        if (m_state.AbortRequested) return false;
    }
}

bool UpdateRun::attempt(std::int32_t offset, const QByteArray& blockText) {
    const QByteArray ram = number(RamBuffer);
    const QByteArray compare = offset == 0 ? "M 64 " + number(RamBuffer + 64) + " 448\r\n"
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
    if (!m_state.AbortRequested) m_port.WriteChar(Esc);
    m_link.PumpDelay(100);
}

void UpdateRun::ReportFailure(const QByteArray& message) {
    m_view.AddLogLine("[ERROR] " + message);
    m_view.AddLogLine("[ERROR] Last command: " + m_state.LastCommand);
    m_view.AddLogLine("[ERROR] Please try reflashing the unit again.");
    m_view.SetStatus(FailedStatus);
    FinishUpdate();
}

void UpdateRun::FinishUpdate() {
    if (m_state.FirmwareFile) {
        m_state.FirmwareFile->close();
        m_state.FirmwareFile.reset();
    }
    if (m_port.Open()) m_port.setOpen(false);
    m_view.SetControlsEnabled(true);
    m_view.ResetProgressBar();
    m_state.InProgress = false;
}
