#include "link.h"

#include "comport.h"
#include "replymatch.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <algorithm>
#include <cmath>

Link::Link(UpdateState& state, ComPort& port, QObject* parent)
    : QObject(parent), m_state(state), m_port(port) {}

std::uint32_t Link::TickCount() {
    static QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return std::uint32_t(clock.elapsed());
}

void Link::TriggerAvail(ComPort*, quint16 Count) {
    QByteArray received;
    received.reserve(Count);
    for (quint16 i = 0; i < Count; ++i)
        received.append(m_port.ReadChar());
    m_state.RxText.append(received);
}

void Link::PumpDelay(std::uint32_t milliseconds) {
    const std::uint32_t start = TickCount();
    for (;;) {
        // Unsigned arithmetic keeps the wrap-around of the tick counter harmless.
        if (std::uint32_t(TickCount() - start) > milliseconds) return;
        if (m_state.Failed) return;
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QThread::msleep(1);
    }
}

void Link::SendCommand(const QByteArray& command) {
    if (m_state.Failed || m_state.AbortRequested) return;
    m_state.LastCommand = command;
    // Whatever arrived before this command is no reply to it.
    m_state.RxText.clear();
    m_port.WriteText(command);
}

bool Link::WaitForReply(const QByteArray& expected) {
    if (m_state.Failed || m_state.AbortRequested) return false;
    const double budget = m_state.WaitBudget;
    qsizetype end = -1;
    for (std::int64_t i = 1;; ++i) {
        // The test sees RxText as it was before this poll's pause; what the pause brings in is
        // looked at by the next poll.
        end = ReplyEnd(m_state.RxText, expected);
        const double left = 100.0 - std::trunc(double(i) / budget * 100.0);
        emit countdown(int(std::clamp(left, 0.0, 100.0)));
        PumpDelay(5);
        if (end >= 0 || i > m_state.WaitBudget || m_state.AbortRequested) break;
    }
    if (end < 0) return false;
    m_state.RxText.remove(0, end);
    return true;
}

bool Link::Transact(const QByteArray& command, const QByteArray& expected) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0) PumpDelay(100);
        SendCommand(command);
        if (WaitForReply(expected)) return true;
    }
    return false;
}
