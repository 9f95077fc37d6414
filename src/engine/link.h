#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>

#include <cstdint>
#include <functional>

#include "updatestate.h"

class ComPort;
class QEventLoop;

// The thin layer between the update run and the serial port: it collects what the device
// sends, sends command texts, waits for an expected text while a countdown runs, and repeats a
// command whose reply does not come. It knows nothing of what the texts mean; a failed wait is
// a result, never an exception.
class Link : public QObject {
    Q_OBJECT

public:
    // How a wait passes its time. A window's run polls: it looks, then pauses a few
    // milliseconds in which the window is painted, so a reply is taken at the end of the pause
    // it arrived in. Without a window the run sleeps until bytes arrive and takes a reply as
    // soon as its last byte is in, and gives up as soon as another reply than the awaited one
    // is complete (a compare answering "10" where "0" is awaited). The budgets are the same: a
    // wait on arrival gives up after the time its polls would at least have taken.
    enum class Waiting { Polled, OnArrival };

    // The shortest time one poll takes: until the tick count has advanced by more than 5.
    static constexpr int PollMs = 6;

    // The link takes what the port receives from here on.
    Link(UpdateState& state, ComPort& port, QObject* parent = nullptr);

    void setWaiting(Waiting waiting) { m_waiting = waiting; }
    Waiting waiting() const { return m_waiting; }

    // The receive handler, on the port's OnTriggerAvail: takes Count bytes from the port in one
    // read and appends them to RxText.
    void TriggerAvail(ComPort* CP, quint16 Count);

    // Keeps the window alive for more than `milliseconds`, or until a step has failed.
    void PumpDelay(std::uint32_t milliseconds);
    void SendCommand(const QByteArray& command);
    // An answer inside a command's data phase ("OK", "RESEND"): sent as a command is, but the
    // command it answers stays the last command.
    void SendAnswer(const QByteArray& answer);
    // `budget`: the polls a wait may make before it gives up (budget + 1 polls in all).
    bool WaitForReply(const QByteArray& expected, std::int32_t budget);
    bool Transact(const QByteArray& command, const QByteArray& expected, std::int32_t budget);
    // Waits for `count` whole lines (each ended by LF, a CR before it dropped) and takes them
    // from RxText. The budget starts again whenever bytes arrive, so a long answer still coming
    // in is not cut short; it runs out only when the line falls silent.
    bool WaitForLines(int count, QList<QByteArray>& lines, std::int32_t budget);

    // Sends `text` on a line whose earlier input is dropped, and listens for up to `ms`
    // milliseconds: whether anything at all came back. Asks whether a device is there, whatever
    // it would answer; a stop ends it at once (Interrupt).
    bool Listen(const QByteArray& text, int ms);

    // Ends a wait or pause under way at once (the run was stopped). Waiting on arrival only: a
    // poll stops after its pause anyway.
    void Interrupt();

    // The system's millisecond tick count; wraps around like a 32-bit counter.
    static std::uint32_t TickCount();

signals:
    // Percentage of the current wait's budget left, after every poll.
    void countdown(int percentLeft);
    // Bytes were added to RxText.
    void received();

private:
    // Waits until `end` finds what is awaited in RxText (the number of bytes it takes, or -1),
    // and takes it (into `taken`, if given). `patient`: the budget starts again when bytes
    // arrive.
    using Finder = std::function<qsizetype(const QByteArray&)>;
    bool await(const Finder& end, bool patient, std::int32_t budget, QByteArray* taken = nullptr);
    bool poll(const Finder& end, bool patient, std::int32_t budget, qsizetype& found);
    bool sleepOnArrival(const Finder& end, bool patient, std::int32_t budget, qsizetype& found);
    // Sleeps for `ms` milliseconds, serving events meanwhile (bytes arriving among them).
    void sleep(int ms);
    void emitCountdown(double pollsDone, std::int32_t budget);

    UpdateState& m_state;
    ComPort& m_port;
    Waiting m_waiting = Waiting::Polled;
    QEventLoop* m_sleeping = nullptr;
};
