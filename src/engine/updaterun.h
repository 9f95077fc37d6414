#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>

#include <cstdint>
#include <functional>

#include "blockencoder.h"
#include "link.h"
#include "lpc2103.h"
#include "runrecord.h"
#include "updatestate.h"

class RecordSink;
class RunTransport;
class RunView;
class UnitGate;

// One update of the unit, from the press of "Start Programming" to success or failure: the
// image read and checked, the hand-over and the boot-loader handshake, unlock, erase and blank
// check, then the image block by block, block 0 last, and, if asked, the flash read back. It
// runs to its end in one piece; every wait inside it goes through the link, which keeps its
// face alive.
//
// However a run ends (flashed, a step failed, the port would not open, the image refused or
// unreadable, stopped), it ends the same way, once: the image released, the port closed, the
// controls given back, the record written, and its face told through RunEnded().
//
// A run and its state, link and port belong to one thread: the window's, or a fixture's own
// (see Fixture), so that several runs go side by side without taking turns.
//
// Talking to the unit after a stop. The run processes events in every pause and wait of the
// link, while the port closes, and at two points of its own (after the port opened, and in the
// link reset of a retry). At any of those the user may close the window, or a signal may end
// zidari-flash: Abort() sets AbortRequested and closes the port under the run. A stop belongs to
// the run it stopped: the next Execute() starts with AbortRequested cleared. After any of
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
        // The port as the window's list names it, COM1 to COM8; `device`, when given, wins.
        int comNumber = 1;
        // The serial device; empty: the one behind `comNumber`.
        QString device;
        // The image; empty: DUZIZU.rad in `programFolder`.
        QString imagePath;
        // Where the program lives, with a trailing separator: where its image is looked for.
        QString programFolder;
        // The image's bytes, read once beforehand (a station reads its image when it starts);
        // empty: the run reads `imagePath` itself at its start.
        QByteArray imageBytes;
        // The rate of the boot loader's dialogue, one of Lpc2103::IspRates(). The hand-over
        // is at Lpc2103::HandOverRate whatever this says.
        qint32 baudRate = Lpc2103::HandOverRate;
        // Read the flash back after the last block and compare it with the image.
        bool verify = false;
        // Bytes a block: one of Lpc2103::BlockSizes(). Each block is written to RAM with one
        // W, and prepared, copied and compared once; the read-back reads it in one R.
        int blockSize = Lpc2103::BlockSize;
        // A flashing station's run: its first step ("[FLASH]", or "?" without the hand-over)
        // is offered again, calmly, until a unit answers. A run that ends before one did (it
        // was stopped, or the adapter went away) leaves no record: it had no unit.
        bool waitForUnit = false;
        Link::Waiting waiting = Link::Waiting::Polled;
        // Where on a line the run is made, for its record: the line's, the fixture's and the
        // shift's names.
        QString line, fixture, shift;
        // The unit's label, and which attempt at it with this image this run is (0: none);
        // why it is flashed again, when it was flashed with this image before.
        QString serial;
        int attempt = 0;
        QString againWhy;
        // A station's: each unit is flashed under a label scanned for it (see UnitGate).
        bool askSerial = false;
    };

    static constexpr int AttemptsPerBlock = 6;
    static constexpr std::int32_t FlashCommandBudget = 200; // polls for the hand-over
    static constexpr std::int32_t BootLoaderBudget = 150;   // polls for every boot-loader reply

    // `link`: the way to the unit (a PortLink in every program); `sink`, where every run leaves
    // its record, none when null. The state is the one `link` fills.
    UpdateRun(UpdateState& state, RunTransport& link, RunView& view, RecordSink* sink = nullptr);

    // Reads the image `options` name into them, once: every run with these options writes
    // exactly these bytes, whatever happens to the file, and `imagePath` names the file read.
    // The bytes' SHA-256 (hex), or empty when the image cannot be read or is refused (a run then
    // reads it again and says why).
    static QByteArray TakeImage(Options& options);

    // Runs the update to its end; RunEnded() tells the face how it ended, an image that could
    // not be read among the rest.
    void Execute(const Options& options);
    // What a confirmed close does to a run: nothing more goes to the unit, and the port closes
    // at once. A run still on the stack unwinds. `why` goes into the record ("stopped by the
    // user" when empty).
    void Abort(const QString& why = {});

    // A station's run asks `gate` before it offers the hand-over, when a unit answers, and
    // before it writes anything to the unit; none (the window's, a single run's) takes every
    // unit that answers. The gate must outlive the run.
    void setGate(UnitGate* gate) { m_gate = gate; }

    // Whether the run under way has heard a unit.
    bool UnitAnswered() const { return m_record.unitAnswered; }
    // Whether the run that ended last let its unit go before writing anything to it (UnitGate):
    // it leaves no record.
    bool LetGo() const { return m_letGo; }
    // The record of the run that ended last, and where it was kept.
    const RunRecord& LastRecord() const { return m_record; }
    const RecordSink::Kept& LastKept() const { return m_kept; }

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
    bool checkPart();
    void setLineRate(qint32 rate);
    // One exchange of a step; sets Failed to whether it failed.
    bool exchange(How how, const QByteArray& command, const QByteArray& expected);
    // The exchange of `stage`, whose failure ends the run with `failure` in the log.
    bool step(RunStage stage, How how, const QByteArray& command, const QByteArray& expected,
              const QByteArray& failure);
    // The run is at `stage` now: its face hears it, and so would its record.
    void enter(RunStage stage, int block = 0);
    // What a failed wait says: the unit said nothing at all to the last command (a unit gone
    // silent, or contact lost), or it answered something else.
    FailureCode silence() const;
    bool programBlocks();
    bool writeBlock(std::int32_t offset);
    bool attempt(std::int32_t offset, const QList<BlockEncoder::Block>& groups);
    // The number a block goes by in the log and its stage: its offset in blocks, from 1.
    int blockNumber(std::int64_t address) const;
    void resetLink();
    bool readBack();
    bool mayTalk() const { return !m_state.AbortRequested; }
    // The image file the options name: `imagePath`, else DUZIZU.rad in `programFolder`.
    static QString imagePathOf(const Options& options);
    // A unit answered: from here on the run counts its time, and it takes the label that waits
    // for it.
    void unitArrived();
    // The gate's word on the identified unit, before anything is written; false when it is let
    // go.
    bool admit();

    // "The serial port went away: ..." for the run's port.
    QByteArray portGone() const;
    // Writes the three error lines and the failed status; the record keeps `code`, and
    // `result` when given (else the message).
    void ReportFailure(const QByteArray& message, FailureCode code, const QString& result = {});
    // A step that did not succeed: reported, unless the run was stopped.
    void failed(const QByteArray& message, FailureCode code, const QString& result = {});
    // Ends a run, whatever ended it; the one way out of Execute().
    void FinishUpdate();

    // The log, as the face shows it and as the record keeps it.
    void log(const QByteArray& entry);
    void clearLog();
    // Notes how the run ended, and the stage it ended in; the first note wins.
    void settle(RunRecord::Outcome outcome, const QString& result, FailureCode code);

    UpdateState& m_state;
    RunTransport& m_link;
    RunView& m_view;
    RecordSink* m_sink;
    UnitGate* m_gate = nullptr;
    bool m_letGo = false;
    RecordSink::Kept m_kept;
    Options m_options;
    RunRecord m_record;
    QElapsedTimer m_clock;
    qint64 m_heldMs = 0; // of m_clock, spent waiting for the unit's label
    bool m_settled = false;
    QString m_stopReason;
    RunStage m_stage = RunStage::None; // where the run is, for its face and its record
    int m_block = 0;
    // The image as the run read it at its start: every block comes from here, so a file changed
    // on disk during a run cannot reach the unit. Released when the run ends.
    QByteArray m_image;
    std::int32_t m_imageSize = 0;
    std::int32_t m_budget = 0; // polls of every reply wait in the step under way
};
