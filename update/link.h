#pragma once

#include <QByteArray>
#include <QObject>

#include <cstdint>

#include "updatestate.h"

class ComPort;

// The thin layer between the update run and the serial port: it collects what the device
// sends, sends command texts, waits for an expected text while a countdown runs, and repeats a
// command whose reply does not come. It knows nothing of what the texts mean; a failed wait is
// a result, never an exception.
class Link : public QObject {
    Q_OBJECT

public:
    Link(UpdateState& state, ComPort& port, QObject* parent = nullptr);

    // The receive handler: takes Count bytes from the port and appends them to RxText.
    void TriggerAvail(ComPort* CP, quint16 Count);

    // Keeps the window alive for more than `milliseconds`, or until a step has failed.
    void PumpDelay(std::uint32_t milliseconds);
    void SendCommand(const QByteArray& command);
    bool WaitForReply(const QByteArray& expected);
    bool Transact(const QByteArray& command, const QByteArray& expected);

    // The system's millisecond tick count; wraps around like a 32-bit counter.
    static std::uint32_t TickCount();

signals:
    // Percentage of the current wait's budget left, after every poll.
    void countdown(int percentLeft);

private:
    UpdateState& m_state;
    ComPort& m_port;
};
