#pragma once

#include <QByteArray>
#include <QObject>
#include <QSerialPort>
#include <QString>

#include <stdexcept>

#include "serialplatform.h"

// A port operation that could not be carried out. The code acts on its kind; what() is the
// fixed text the window and the log show for that kind.
class PortError : public std::runtime_error {
public:
    enum class Kind {
        NoSuchPort,    // no device by that name or number, or one that is gone
        InUse,         // held by another program, or not ours to open
        NotOpen,       // an operation on a port that is closed
        BufferTooSmall // a block larger than the send queue has room for
    };
    explicit PortError(Kind kind, QString reason = {})
        : std::runtime_error(Text(kind)), m_kind(kind), m_reason(std::move(reason)) {}
    Kind kind() const { return m_kind; }
    // Why, in words for the technician (for an opening that failed); may be empty.
    const QString& reason() const { return m_reason; }
    static constexpr const char* Text(Kind kind) {
        switch (kind) {
        case Kind::NoSuchPort: return "ie_BadId - Specified comport doesn't exist";
        case Kind::InUse: return "ie_Open - device already open";
        case Kind::NotOpen: return "ie_NOpen - device not open";
        case Kind::BufferTooSmall: return "Output buffer too small for block";
        }
        return "";
    }

private:
    Kind m_kind;
    QString m_reason;
};

// A port as the window and zidari-flash count them: its COM number (0 for a port the list of
// COM1 to COM8 does not reach) and what the system knows of it.
struct ListedPort {
    int comNumber = 0;
    SerialPortInfo info;
};

// The serial port of the window: COM1 to COM8, 8N1, DTR and RTS on, receive-side XON/XOFF only,
// exclusive use, a 4096-byte send queue. Received bytes are announced through OnTriggerAvail,
// which Qt delivers on the GUI thread while it processes events.
//
// The line rate is a setting like the device: it holds for every opening until it is changed,
// so a port closed and reopened in the middle of a run comes back at the rate the run chose.

class ComPort : public QObject {
    Q_OBJECT
    Q_PROPERTY(int ComNumber READ ComNumber WRITE setComNumber)
    Q_PROPERTY(bool Open READ Open WRITE setOpen)

public:
    static constexpr qint32 DefaultBaudRate = 9600;
    // The window's list offers COM1 to COM8.
    static constexpr int LastComNumber = 8;
    static constexpr qint64 OutSize = 4096;

    explicit ComPort(QObject* parent = nullptr);
    ~ComPort() override;

    int ComNumber() const { return m_comNumber; }
    void setComNumber(int n) { m_comNumber = n; }

    bool Open() const { return m_port.isOpen(); }
    void setOpen(bool open);

    // The device to open; empty: the one behind ComNumber.
    void setDevice(const QString& device) { m_device = device; }
    bool NamedByDevice() const { return !m_device.isEmpty(); }
    // The device the next opening will use.
    QString Device() const;

    // Whether the device is still there: false once its adapter was pulled (the device is gone,
    // or the open port lost it).
    bool Present() const;
    // Whether the open port has lost its device (lost() was said): nothing will come from it.
    bool Lost() const { return m_lostSaid && Open(); }

    // Takes effect at once on an open port, and at every later opening.
    void setBaudRate(qint32 rate);

    // The device behind COM n: $ZIDARI_COM<n> if set, else the n-th serial port the system
    // lists (ordered by device path); empty when there is none. On Windows it is "COMn".
    static QString DevicePath(int comNumber);
    static QString DevicePath(int comNumber, const QList<SerialPortInfo>& systemPorts);
    // COM1 to COM8 where a device is behind them, then the other ports the system lists, by
    // device path.
    static QList<ListedPort> Ports();
    static QList<ListedPort> Ports(const QList<SerialPortInfo>& systemPorts);
    // What the system knows of the adapter behind `device`; only the device when nothing.
    static SerialPortInfo Describe(const QString& device, const QList<SerialPortInfo>& systemPorts);

    void FlushInput();
    void FlushOutput();
    char ReadChar();
    // Up to `count` received bytes in one read.
    QByteArray ReadText(qint64 count);
    void WriteChar(char c);
    void WriteText(const QByteArray& text);

signals:
    void OnTriggerAvail(ComPort* CP, quint16 Count);
    // The open port lost its device (the adapter was pulled): said once an opening. Until the
    // port is closed, the system keeps telling of it, and a wait that goes on spins.
    void lost();

private:
    void open();
    void configureFlowControl();
    void announceReceived();
    void requireOpen() const;

    QSerialPort m_port;
    int m_comNumber = 1;
    QString m_device;
    qint32 m_baudRate = DefaultBaudRate;
    bool m_lostSaid = false;
    QString m_openedPath; // the device of the last opening
};
