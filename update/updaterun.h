#pragma once

#include <QByteArray>

#include <cstdint>

#include "updatestate.h"

class ComPort;
class Link;
class RunView;

// One update of the unit, from the press of "Start Programming" to success or failure: the
// hand-over and the boot-loader handshake, unlock, erase and blank check, then the image block
// by block, block 0 last. It runs to its end in one piece; every wait inside it goes through
// the link's PumpDelay, which keeps the window alive.
//
// Raised errors that the run does not turn into a failure report (the image cannot be opened)
// leave Execute() for the window to show.
class UpdateRun {
public:
    // The boot loader's RAM buffer for one block, and the unit's identity.
    static constexpr std::uint32_t RamBuffer = 1073742336; // 0x40000200
    static constexpr const char* PartId = "327441";
    static constexpr const char* UnlockCode = "59726";
    static constexpr int AttemptsPerBlock = 6;

    UpdateRun(UpdateState& state, Link& link, ComPort& port, RunView& view);

    void Execute();

    // Writes the three error lines and the failed status, then ends the run.
    void ReportFailure(const QByteArray& message);
    // Ends a run, successful or not: closes the image and the port, enables the controls.
    void FinishUpdate();

private:
    enum class How { Once, Transact, WaitOnly };

    bool start();
    bool handshakeAndErase();
    bool step(How how, const QByteArray& command, const QByteArray& expected,
              const QByteArray& failure);
    void programBlocks();
    // Returns false when the run has ended (failed or closed by the user).
    bool writeBlock(std::int32_t offset);
    bool attempt(std::int32_t offset, const QByteArray& blockText);
    void resetLink();

    UpdateState& m_state;
    Link& m_link;
    ComPort& m_port;
    RunView& m_view;
};
