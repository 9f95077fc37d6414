#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>

#include <cstdint>

#include "runrecord.h"
#include "updatestate.h"

class ComPort;
class Link;
class RunHistory;
class RunView;

// One update of the unit, from the press of "Start Programming" to success or failure: the
// image read and checked, the hand-over and the boot-loader handshake, unlock, erase and blank
// check, then the image block by block, block 0 last. It runs to its end in one piece; every
// wait inside it goes through the link's PumpDelay, which keeps its face alive.
//
// Raised errors that the run does not turn into a failure report (the image cannot be opened or
// read) leave Execute() for the face to show.
//
// Talking to the unit after an abort. The run processes events in every pause and wait of the
// link, while the port closes, and at two points of its own (after the port opened, and in the
// link reset of a retry). At any of those the user may close the window, or a signal may end
// zidari-flash: Abort() sets AbortRequested and closes the port under the run. So, after any of
// those points, the run asks mayTalk() before it touches the port itself, and the link's
// SendCommand and WaitForReply ask the same of AbortRequested. A step that failed sets Failed,
// which makes the link's pauses return at once, so that the failure report follows without delay.
class UpdateRun {
public:
    static constexpr int AttemptsPerBlock = 6;
    static constexpr std::int32_t FlashCommandBudget = 200; // polls for the hand-over
    static constexpr std::int32_t BootLoaderBudget = 150;   // polls for every boot-loader reply

    UpdateRun(UpdateState& state, Link& link, ComPort& port, RunView& view);

    // The image to write; by default the one Locate() finds in the program's folder.
    void setImagePath(const QString& path) { m_imagePath = path; }
    // Where every run leaves its record; none when null.
    void setHistory(RunHistory* history) { m_history = history; }

    void Execute();
    // What a confirmed close does to a run: nothing more goes to the unit, and the port closes
    // at once. A run still on the stack unwinds.
    void Abort();

    // Writes the three error lines and the failed status, then ends the run.
    void ReportFailure(const QByteArray& message);
    // Ends a run, successful or not: releases the image, closes the port, enables the controls.
    void FinishUpdate();

    // The record of the run that ended last.
    const RunRecord& LastRecord() const { return m_record; }

private:
    enum class How { Once, Transact, WaitOnly };

    bool start();
    bool openPort();
    bool handshakeAndErase();
    bool step(How how, const QByteArray& command, const QByteArray& expected,
              const QByteArray& failure);
    void programBlocks();
    // Returns false when the run has ended (failed or stopped by the user).
    bool writeBlock(std::int32_t offset);
    bool attempt(std::int32_t offset, const QByteArray& blockText);
    void resetLink();
    bool mayTalk() const { return !m_state.AbortRequested; }

    // The log, as the face shows it and as the record keeps it.
    void log(const QByteArray& entry);
    void clearLog();
    // Notes how the run ended; the first note wins.
    void settle(RunRecord::Outcome outcome, const QString& result);
    void record();

    UpdateState& m_state;
    Link& m_link;
    ComPort& m_port;
    RunView& m_view;
    QString m_imagePath;
    RunHistory* m_history = nullptr;
    RunRecord m_record;
    QElapsedTimer m_clock;
    bool m_settled = false;
};
