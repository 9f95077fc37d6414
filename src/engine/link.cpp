/*
 * Keeps UpdateState's RxText filled from the port and runs the exchanges an update needs over it.
 * Sends clear RxText first, so a wait only sees what came after its command. Every wait goes
 * through await, which hands a finder to poll or sleepOnArrival according to m_waiting, then
 * removes the consumed bytes from the front of RxText. Nested event loops set m_sleeping while
 * they run, so Interrupt can quit them.
 */
#include "link.h"

#include "comport.h"
#include "replymatch.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <cmath>

Link::Link(UpdateState& state, ComPort& port, QObject* parent)
    : QObject(parent), m_state(state), m_port(port) {
    connect(&port, &ComPort::OnTriggerAvail, this, &Link::TriggerAvail);
}

std::uint32_t Link::TickCount() {
    // Started on the first call, so ticks count from then; the 64-bit elapsed time is cut to 32
    // bits and wraps after about 49.7 days.
    static QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return std::uint32_t(clock.elapsed());
}

void Link::TriggerAvail(ComPort*, quint16 Count) {
    if (Count == 0) return;
    m_state.RxText.append(m_port.ReadText(Count));
    emit received();
}

void Link::PumpDelay(std::uint32_t milliseconds) {
    const std::uint32_t start = TickCount();
    for (;;) {
        // Unsigned arithmetic keeps the wrap-around of the tick counter harmless.
        const std::uint32_t elapsed = TickCount() - start;
        // Strictly greater: PumpDelay(5) lasts at least 6 ticks and PumpDelay(100) at least 101.
        if (elapsed > milliseconds) return;
        if (m_state.Failed) return;
        // Waiting on arrival sleeps the rest in one nested loop; the +1 makes the next check pass,
        // so with 0 of 5 ms gone it sleeps 6.
        if (m_waiting == Waiting::OnArrival) {
            sleep(int(milliseconds - elapsed) + 1);
            continue;
        }
        // Polled mode serves window and port events, then rests 1 ms so the loop does not spin.
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QThread::msleep(1);
    }
}

void Link::SendCommand(const QByteArray& command) {
    if (m_state.Failed || m_state.AbortRequested) return;
    m_state.LastCommand = command;
    SendAnswer(command);
}

void Link::SendAnswer(const QByteArray& answer) {
    if (m_state.Failed || m_state.AbortRequested) return;
    // Whatever arrived before this is no reply to it.
    m_state.RxText.clear();
    m_port.WriteText(answer);
}

bool Link::WaitForReply(const QByteArray& expected, std::int32_t budget) {
    // Not patient: the budget runs from the start however many bytes trickle in.
    return await([&](const QByteArray& received) { return ReplyEnd(received, expected); }, false,
                 budget);
}

bool Link::WaitForLines(int count, QList<QByteArray>& lines, std::int32_t budget) {
    qsizetype end = -1;
    QByteArray taken;
    const bool ok = await(
        [&](const QByteArray& received) {
            // Reset on each call, since the finder is tried again as RxText grows: count 2 on
            // "ab\r\ncd\n" finds LFs at 3 and 6 and takes 7 bytes.
            end = -1;
            for (int n = 0; n < count; ++n) {
                end = received.indexOf('\n', end + 1);
                if (end < 0) return qsizetype(-1);
            }
            return end + 1;
        },
        true, budget, &taken);
    lines.clear();
    if (!ok) return false;
    // taken ends in an LF, so split yields count + 1 pieces, the last empty; mid drops it.
    for (const QByteArray& line : taken.split('\n').mid(0, count))
        lines << (line.endsWith('\r') ? line.chopped(1) : line);
    return true;
}

bool Link::Transact(const QByteArray& command, const QByteArray& expected, std::int32_t budget) {
    // Each SendCommand clears RxText, so whatever a failed attempt left behind is dropped before
    // the resend.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0) PumpDelay(100);
        SendCommand(command);
        if (WaitForReply(expected, budget)) return true;
    }
    return false;
}

bool Link::Listen(const QByteArray& text, int ms) {
    m_state.RxText.clear();
    m_port.FlushInput();
    m_port.WriteText(text);
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    connect(this, &Link::received, &loop, &QEventLoop::quit);
    connect(&m_port, &ComPort::lost, &loop, &QEventLoop::quit); // nothing will come back
    deadline.start(ms);
    m_sleeping = &loop;
    // A lost port would never signal, so the wait would otherwise last the full ms.
    if (!m_port.Lost()) loop.exec();
    m_sleeping = nullptr;
    return !m_state.RxText.isEmpty();
}

void Link::Interrupt() {
    if (m_sleeping) m_sleeping->quit();
}

bool Link::await(const Finder& end, bool patient, std::int32_t budget, QByteArray* taken) {
    if (m_state.Failed || m_state.AbortRequested) return false;
    qsizetype found = -1;
    const bool ok = m_waiting == Waiting::Polled ? poll(end, patient, budget, found)
                                                 : sleepOnArrival(end, patient, budget, found);
    if (!ok) return false;
    if (taken) *taken = m_state.RxText.left(found);
    m_state.RxText.remove(0, found);
    return true;
}

void Link::emitCountdown(double pollsDone, std::int32_t budget) {
    // With budget 200 after 50 polls: 50/200 is 25 %, so 75 are left; the clamp holds 0 once polls
    // pass the budget.
    const double left = 100.0 - std::trunc(pollsDone / double(budget) * 100.0);
    emit countdown(int(std::clamp(left, 0.0, 100.0)));
}

bool Link::poll(const Finder& end, bool patient, std::int32_t budget, qsizetype& found) {
    qsizetype seen = m_state.RxText.size();
    for (std::int64_t i = 1;; ++i) {
        // The test sees RxText as it was before this poll's pause; what the pause brings in is
        // looked at by the next poll.
        found = end(m_state.RxText);
        emitCountdown(double(i), budget);
        PumpDelay(5);
        // OtherReply is below zero, so a polled wait treats it like no reply and waits out its
        // budget.
        if (found >= 0 || i > budget || m_state.AbortRequested) break;
        if (patient && m_state.RxText.size() != seen) {
            seen = m_state.RxText.size();
            // Set to 0 so the ++ makes it 1: new bytes give a fresh budget and a full countdown.
            i = 0;
        }
    }
    return found >= 0;
}

bool Link::sleepOnArrival(const Finder& end, bool patient, std::int32_t budget, qsizetype& found) {
    // The time budget + 1 polls of PollMs take at least, so budget 100 gives 606 ms; computed in
    // 64 bits and capped at INT_MAX.
    const int budgetMs = int(std::min<qint64>(qint64(budget + 1) * PollMs, INT_MAX));
    QElapsedTimer clock;
    clock.start();
    found = end(m_state.RxText);
    if (found < 0 && found != OtherReply && !m_port.Lost()) {
        QEventLoop loop;
        QTimer deadline, refresh;
        deadline.setSingleShot(true);
        deadline.setTimerType(Qt::PreciseTimer);
        connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
        // The countdown is for a person to watch: a few times a second is enough.
        connect(&refresh, &QTimer::timeout, &loop,
                [&] { emitCountdown(1.0 + double(clock.elapsed()) / PollMs, budget); });
        connect(this, &Link::received, &loop, [&] {
            found = end(m_state.RxText);
            // Another complete reply than the one awaited ends the wait at once: the budget
            // would only run out waiting for a reply that has already come.
            if (found >= 0 || found == OtherReply) {
                loop.quit();
            } else if (patient) {
                clock.restart();
                deadline.start(budgetMs);
            }
        });
        // A port that lost its device answers nothing more: the wait ends at once, and the run
        // finds the adapter gone (the system would keep the thread busy telling so meanwhile).
        connect(&m_port, &ComPort::lost, &loop, &QEventLoop::quit);
        deadline.start(budgetMs);
        refresh.start(50);
        m_sleeping = &loop;
        loop.exec();
        m_sleeping = nullptr;
    }
    emitCountdown(1.0 + double(clock.elapsed()) / PollMs, budget);
    return found >= 0;
}

void Link::sleep(int ms) {
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    timer.start(ms);
    loop.exec();
}
