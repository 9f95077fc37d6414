#pragma once

#include <QByteArray>
#include <QObject>
#include <QSerialPort>
#include <QString>

#include <stdexcept>

// A port operation that could not be carried out. The texts are the fixed ones the window and
// the log show.
class PortError : public std::runtime_error {
public:
    explicit PortError(const char* text, QString reason = {})
        : std::runtime_error(text), m_reason(std::move(reason)) {}
    // Why, in words for the technician (for an opening that failed); may be empty.
    const QString& reason() const { return m_reason; }
    static constexpr const char* BadId = "ie_BadId - Specified comport doesn't exist";
    static constexpr const char* AlreadyOpen = "ie_Open - device already open";
    static constexpr const char* NotOpen = "ie_NOpen - device not open";
    static constexpr const char* BufferTooSmall = "Output buffer too small for block";

private:
    QString m_reason;
};

// The serial port of the window: COM1 to COM8 at 9600 bit/s 8N1, DTR and RTS on, receive-side
// XON/XOFF only, exclusive use, a 4096-byte send queue. Received bytes are announced through
// OnTriggerAvail, which Qt delivers on the GUI thread while it processes events.
class ComPort : public QObject {
    Q_OBJECT
    Q_PROPERTY(int ComNumber READ ComNumber WRITE setComNumber)
    Q_PROPERTY(bool Open READ Open WRITE setOpen)

public:
    static constexpr int BaudRate = 9600;
    static constexpr qint64 OutSize = 4096;

    explicit ComPort(QObject* parent = nullptr);
    ~ComPort() override;

    int ComNumber() const { return m_comNumber; }
    void setComNumber(int n) { m_comNumber = n; }

    bool Open() const { return m_port.isOpen(); }
    void setOpen(bool open);

    // A device to open instead of the one behind ComNumber (zidari-flash --port); empty: none.
    void setDeviceOverride(const QString& device) { m_deviceOverride = device; }
    const QString& DeviceOverride() const { return m_deviceOverride; }
    // The device the next opening will use.
    QString Device() const;

    // The device behind COM n: $ZIDARI_COM<n> if set, else the n-th serial port the system
    // lists (ordered by device path); empty when there is none. On Windows it is "COMn".
    static QString DevicePath(int comNumber);
    // What stands in the way of opening `device`, in words for the technician: no such device,
    // or no permission (naming the group that may use it). Empty when a look at the device shows
    // nothing wrong; an opening may still find it held by another program.
    static QString Trouble(const QString& device);

    void FlushInput();
    void FlushOutput();
    char ReadChar();
    void WriteChar(char c);
    void WriteText(const QByteArray& text);

signals:
    void OnTriggerAvail(ComPort* CP, quint16 Count);

private:
    void open();
    void configureFlowControl();
    void announceReceived();
    void requireOpen() const;

    QSerialPort m_port;
    int m_comNumber = 1;
    QString m_deviceOverride;
};
