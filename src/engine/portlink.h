#pragma once

#include "runtransport.h"

class ComPort;
class Link;

// A run's way to its unit in every program: the link on the serial port, each call passed on
// as it is.
class PortLink : public RunTransport {
public:
    // Both must outlive it.
    PortLink(Link& link, ComPort& port, QObject* parent = nullptr);

    void SelectPort(int comNumber, const QString& device) override;
    bool NamedByDevice() const override;
    int ComNumber() const override;
    QString Device() const override;
    bool Open() const override;
    void setOpen(bool open) override;
    bool Present() const override;
    void setBaudRate(qint32 rate) override;
    void Flush() override;
    void WriteChar(char c) override;

    void setWaiting(Link::Waiting waiting) override;
    void PumpDelay(std::uint32_t milliseconds) override;
    void SendCommand(const QByteArray& command) override;
    void SendAnswer(const QByteArray& answer) override;
    bool WaitForReply(const QByteArray& expected, std::int32_t budget) override;
    bool Transact(const QByteArray& command, const QByteArray& expected,
                  std::int32_t budget) override;
    bool WaitForLines(int count, QList<QByteArray>& lines, std::int32_t budget) override;
    void Interrupt() override;

private:
    Link& m_link;
    ComPort& m_port;
};
