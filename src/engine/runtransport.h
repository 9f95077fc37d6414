#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <cstdint>

#include "link.h"

// What an update run needs of the way to its unit: the port it names, opens, closes, sets the
// rate of and flushes, and the link's exchanges over it (a command sent, a reply awaited within
// a budget of polls, lines taken, a pause). The run speaks the protocol through this and
// nothing else, so its script is the same whatever carries it: the link on a serial port for
// every program (PortLink), a table of a boot loader's answers in the tests.
//
// The calls mean what Link's and ComPort's of the same name mean, failures included: an
// opening that fails throws PortError, a wait that fails returns false, and the texts the run
// reads (RxText, LastCommand) are in the UpdateState the run and its transport share.
class RunTransport : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // The port: COM n, or the device when one is named (it wins).
    virtual void SelectPort(int comNumber, const QString& device) = 0;
    virtual bool NamedByDevice() const = 0;
    virtual int ComNumber() const = 0;
    virtual QString Device() const = 0;
    virtual bool Open() const = 0;
    virtual void setOpen(bool open) = 0;
    // Whether the device is still there: false once its adapter was pulled.
    virtual bool Present() const = 0;
    virtual void setBaudRate(qint32 rate) = 0;
    // Drops what either side still holds, the received side first.
    virtual void Flush() = 0;
    virtual void WriteChar(char c) = 0;

    // The link.
    virtual void setWaiting(Link::Waiting waiting) = 0;
    virtual void PumpDelay(std::uint32_t milliseconds) = 0;
    virtual void SendCommand(const QByteArray& command) = 0;
    virtual void SendAnswer(const QByteArray& answer) = 0;
    virtual bool WaitForReply(const QByteArray& expected, std::int32_t budget) = 0;
    virtual bool Transact(const QByteArray& command, const QByteArray& expected,
                          std::int32_t budget) = 0;
    virtual bool WaitForLines(int count, QList<QByteArray>& lines, std::int32_t budget) = 0;
    // Ends a wait or pause under way at once (the run was stopped).
    virtual void Interrupt() = 0;

signals:
    // Percentage of the current wait's budget left.
    void countdown(int percentLeft);
};
