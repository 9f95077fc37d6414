/*
 * Adapts the Link and ComPort a run is built on to the RunTransport interface: port calls go to
 * the ComPort, exchange calls to the Link, each unchanged, and the Link's countdown is passed on
 * as the transport's own.
 */
#include "portlink.h"

#include "comport.h"
#include "link.h"

PortLink::PortLink(Link& link, ComPort& port, QObject* parent)
    : RunTransport(parent), m_link(link), m_port(port) {
    // A signal-to-signal connection: every countdown the Link emits reaches whoever watches the
    // transport, with no code of its own here.
    connect(&link, &Link::countdown, this, &RunTransport::countdown);
}

void PortLink::SelectPort(int comNumber, const QString& device) {
    // Both values are stored; which one names the port is left to the ComPort.
    m_port.setComNumber(comNumber);
    m_port.setDevice(device);
}

bool PortLink::NamedByDevice() const { return m_port.NamedByDevice(); }
int PortLink::ComNumber() const { return m_port.ComNumber(); }
QString PortLink::Device() const { return m_port.Device(); }
bool PortLink::Open() const { return m_port.Open(); }
void PortLink::setOpen(bool open) { m_port.setOpen(open); }
bool PortLink::Present() const { return m_port.Present(); }
void PortLink::setBaudRate(qint32 rate) { m_port.setBaudRate(rate); }

void PortLink::Flush() {
    m_port.FlushInput();
    m_port.FlushOutput();
}

void PortLink::WriteChar(char c) { m_port.WriteChar(c); }
void PortLink::setWaiting(Link::Waiting waiting) { m_link.setWaiting(waiting); }
void PortLink::PumpDelay(std::uint32_t milliseconds) { m_link.PumpDelay(milliseconds); }
// SendCommand records LastCommand in the shared state while SendAnswer does not; both clear RxText
// before writing.
void PortLink::SendCommand(const QByteArray& command) { m_link.SendCommand(command); }
void PortLink::SendAnswer(const QByteArray& answer) { m_link.SendAnswer(answer); }

bool PortLink::WaitForReply(const QByteArray& expected, std::int32_t budget) {
    return m_link.WaitForReply(expected, budget);
}

bool PortLink::Transact(const QByteArray& command, const QByteArray& expected,
                        std::int32_t budget) {
    return m_link.Transact(command, expected, budget);
}

bool PortLink::WaitForLines(int count, QList<QByteArray>& lines, std::int32_t budget) {
    return m_link.WaitForLines(count, lines, budget);
}

void PortLink::Interrupt() { m_link.Interrupt(); }
