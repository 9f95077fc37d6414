#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>

#include <cstdint>
#include <functional>

#include "link.h"
#include "lpc2103.h"
#include "runrecord.h"
#include "updatestate.h"

class ComPort;
class RunHistory;
class RunView;

// One update of the unit, from the press of "Start Programming" to success or failure: the
// image read and checked, the hand-over and the boot-loader handshake, unlock, erase and blank
// check, then the image block by block, block 0 last, and, if asked, the flash read back. It
// runs to its end in one piece; every wait inside it goes through the link, which keeps its
// face alive.
//
// However a run ends (flashed, a step failed, the port would not open, the image refused or
// unreadable, stopped), it ends the same way, once: the image released, the port closed, the
// controls given back, the record written, and its face told.
//
// Talking to the unit after a stop. The run processes events in every pause and wait of the
// link, while the port closes, and at two points of its own (after the port opened, and in the
// link reset of a retry). At any of those the user may close the window, or a signal may end
// zidari-flash: Abort() sets AbortRequested and closes the port under the run. So, after any of
// those points, the run asks mayTalk() before it touches the port itself, and the link's
// SendCommand and WaitForReply ask the same of AbortRequested. A stopped run writes nothing
// more to the log: no step failed. A step that failed sets Failed, which makes the link's
// pauses return at once, so that the failure report follows without delay.
class UpdateRun {
public:
    // What a run is asked to do. The defaults are the window's run.
    struct Options {
        // The window's "Send [FLASH] command": the unit still runs its firmware.
        bool sendFlashCommand = true;
        // The serial device; empty: the one behind the port's COM number.
        QString device;
        // The image; empty: DUZIZU.rad in the program's folder.
        QString imagePath;
        // The rate of the boot loader's dialogue, one of Lpc2103::IspRates(). The hand-over
        // is at Lpc2103::HandOverRate whatever this says.
        qint32 baudRate = Lpc2103::HandOverRate;
        // Read the flash back after the last block and compare it with the image.
        bool verify = false;
        // A flashing station's run: its first step ("[FLASH]", or "?" without the hand-over)
        // is offered again, calmly, until a unit answers. A run that ends before one did (it
        // was stopped, or the adapter went away) leaves no record: it had no unit.
        bool waitForUnit = false;
        Link::Waiting waiting = Link::Waiting::Polled;
    };

    static constexpr int AttemptsPerBlock = 6;
    static constexpr std::int32_t FlashCommandBudget = 200; // polls for the hand-over
    static constexpr std::int32_t BootLoaderBudget = 150;   // polls for every boot-loader reply

    // `history`, where every run leaves its record; none when null.
    UpdateRun(UpdateState& state, Link& link, ComPort& port, RunView& view,
              RunHistory* history = nullptr);

    // Runs the update. An error that the run does not turn into a report of its own (the image
    // cannot be opened or read) leaves here, after the run has ended, for the face to show.
    void Execute(const Options& options);
    // What a confirmed close does to a run: nothing more goes to the unit, and the port closes
    // at once. A run still on the stack unwinds. `why` goes into the record ("stopped by the
    // user" when empty).
    void Abort(const QString& why = {});

    // The record of the run that ended last.
    const RunRecord& LastRecord() const { return m_record; }

private:
    enum class How { Once, Transact, WaitOnly };

    void perform();
    bool start();
    bool openPort();
    bool handshakeAndErase();
    bool synchronise();
    // Offers `first` until a unit answers it; false when the run was stopped, when the adapter
    // went away, or (`anySign`) when something other than the answer came back.
    bool awaitUnit(const std::function<bool()>& first, bool anySign);
    bool takeBootVersion();
    void setLineRate(qint32 rate);
    // One exchange of a step; sets Failed to whether it failed.
    bool exchange(How how, const QByteArray& command, const QByteArray& expected);
    // An exchange whose failure ends the run with `failure`.
    bool step(How how, const QByteArray& command, const QByteArray& expected,
              const QByteArray& failure);
    bool programBlocks();
    bool writeBlock(std::int32_t offset);
    bool attempt(std::int32_t offset, const QByteArray& blockText);
    void resetLink();
    bool readBack();
    bool mayTalk() const { return !m_state.AbortRequested; }

    // Writes the three error lines and the failed status.
    void ReportFailure(const QByteArray& message);
    // A step that did not succeed: reported, unless the run was stopped.
    void failed(const QByteArray& message);
    // Ends a run, whatever ended it; the one way out of Execute().
    void FinishUpdate();

    // The log, as the face shows it and as the record keeps it.
    void log(const QByteArray& entry);
    void clearLog();
    // Notes how the run ended; the first note wins.
    void settle(RunRecord::Outcome outcome, const QString& result);

    UpdateState& m_state;
    Link& m_link;
    ComPort& m_port;
    RunView& m_view;
    RunHistory* m_history;
    Options m_options;
    RunRecord m_record;
    QElapsedTimer m_clock;
    bool m_settled = false;
    QString m_stopReason;
    QByteArray m_doing; // the step under way, for the record of a stop
};
