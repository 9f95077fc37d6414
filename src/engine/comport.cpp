/*
 * Wraps a QSerialPort, named either by a COM number (resolved through an environment override or
 * the platform's port list) or by an explicit device path. Opening applies the stored rate and 8N1
 * settings, sorts failures into PortError kinds and claims the port exclusively. Every I/O call
 * then requires an open port. Received data is announced in pieces through OnTriggerAvail, and a
 * vanished device is reported once per opening through lost().
 */
#include "comport.h"

#include <QFileInfo>

#include <algorithm>

#include "diagnostics.h"
#include "serialplatform.h"

ComPort::ComPort(QObject* parent) : QObject(parent) {
    connect(&m_port, &QSerialPort::readyRead, this, &ComPort::announceReceived);
    // A device that goes under an open port shows as a resource error, or as reads that fail
    // (a pseudo-terminal whose other side went) while its device file is gone.
    connect(&m_port, &QSerialPort::errorOccurred, this, [this](QSerialPort::SerialPortError error) {
        // Errors on a closed port, or after lost() was already said, are ignored; open() clears
        // m_lostSaid so that each opening can report once.
        if (!Open() || m_lostSaid) return;
        const bool gone = error == QSerialPort::ResourceError ||
                          (error == QSerialPort::ReadError && !QFileInfo::exists(m_openedPath));
        if (!gone) return;
        m_lostSaid = true;
        emit lost();
    });
}

ComPort::~ComPort() = default;

QString ComPort::DevicePath(int comNumber) {
    return DevicePath(comNumber, SerialPlatform::SystemPorts());
}

QString ComPort::DevicePath(int comNumber, const QList<SerialPortInfo>& systemPorts) {
    if (comNumber < 1) return {};
    // The override wins over the system list, so ZIDARI_COM3, for instance, points COM3 at any
    // path.
    const QByteArray override = qgetenv("ZIDARI_COM" + QByteArray::number(comNumber));
    if (!override.isEmpty()) return QString::fromLocal8Bit(override);
    return SerialPlatform::ComDevice(comNumber, systemPorts);
}

SerialPortInfo ComPort::Describe(const QString& device, const QList<SerialPortInfo>& systemPorts) {
    // Matches by exact path or by canonical path, so aliases such as symbolic links are found. The
    // result keeps the path the caller asked about, and an empty canonical path is never compared.
    const QString canonical = QFileInfo(device).canonicalFilePath();
    for (const SerialPortInfo& info : systemPorts)
        if (info.device == device ||
            (!canonical.isEmpty() && QFileInfo(info.device).canonicalFilePath() == canonical))
            return SerialPortInfo{device, info.description, info.manufacturer, info.serialNumber,
                                  info.stableName};
    return SerialPortInfo{device, {}, {}, {}, {}};
}

QList<ListedPort> ComPort::Ports() { return Ports(SerialPlatform::SystemPorts()); }

QList<ListedPort> ComPort::Ports(const QList<SerialPortInfo>& system) {
    QList<ListedPort> ports;
    QStringList reached;
    for (int n = 1; n <= LastComNumber; ++n) {
        const QString device = DevicePath(n, system);
        if (device.isEmpty()) continue;
        ports << ListedPort{n, Describe(device, system)};
        // Devices already listed under a COM number are left out of the unnumbered tail, whose
        // entries get comNumber 0.
        reached << device;
    }
    QList<SerialPortInfo> others;
    for (const SerialPortInfo& info : system)
        if (!reached.contains(info.device)) others << info;
    std::sort(others.begin(), others.end(),
              [](const SerialPortInfo& a, const SerialPortInfo& b) { return a.device < b.device; });
    for (const SerialPortInfo& info : others)
        ports << ListedPort{0, info};
    return ports;
}

QString ComPort::Device() const {
    return m_device.isEmpty() ? DevicePath(m_comNumber) : SerialPlatform::Resolve(m_device);
}

bool ComPort::Present() const {
    // A resource error on the open port counts as absent even while the device file still exists.
    if (Open() && m_port.error() == QSerialPort::ResourceError) return false;
    return QFileInfo::exists(Device());
}

void ComPort::setBaudRate(qint32 rate) {
    // Kept while closed too, so open() applies it at every later opening.
    m_baudRate = rate;
    if (!Open()) return;
    m_port.setBaudRate(rate);
    configureFlowControl();
}

void ComPort::setOpen(bool open) {
    if (open == Open()) return;
    if (open)
        this->open();
    else
        m_port.close();
}

void ComPort::open() {
    const QString path = Device();
    if (path.isEmpty())
        throw PortError(
            PortError::Kind::NoSuchPort,
            QStringLiteral("no serial port is COM%1 on this computer").arg(m_comNumber));

    m_lostSaid = false;
    m_openedPath = path;
    m_port.setPortName(path);
    m_port.setBaudRate(m_baudRate);
    m_port.setDataBits(QSerialPort::Data8);
    m_port.setParity(QSerialPort::NoParity);
    m_port.setStopBits(QSerialPort::OneStop);
    m_port.setFlowControl(QSerialPort::NoFlowControl);
    qCDebug(lcPort) << "opening" << path << "at" << m_baudRate << "bit/s";
    if (!m_port.open(QIODevice::ReadWrite)) {
        const auto error = m_port.error();
        qCDebug(lcPort) << "cannot open" << path << ":" << m_port.errorString();
        // The code was saved above for the classification below; clearing keeps it from lingering
        // into the next attempt.
        m_port.clearError();
        // Qt reports a port held by another program (its lock file, or EBUSY) and one the user
        // may not open alike, as a permission error: the device itself tells them apart.
        const QString trouble = SerialPlatform::Trouble(path);
        if (!QFileInfo::exists(path)) throw PortError(PortError::Kind::NoSuchPort, trouble);
        if (!trouble.isEmpty()) throw PortError(PortError::Kind::InUse, trouble);
        if (error == QSerialPort::PermissionError || error == QSerialPort::OpenError)
            throw PortError(PortError::Kind::InUse, QStringLiteral("in use by another program"));
        throw PortError(PortError::Kind::NoSuchPort, QStringLiteral("not a usable serial port"));
    }
    // The open itself succeeded, so a failed claim means another holder; closing again keeps
    // Open() false.
    if (!SerialPlatform::Claim(m_port)) {
        m_port.close();
        throw PortError(PortError::Kind::InUse, QStringLiteral("in use by another program"));
    }
    // A pseudo-terminal has no modem lines: failing to set them must not fail the opening.
    m_port.setDataTerminalReady(true);
    m_port.setRequestToSend(true);
    // Discards any error the modem-line calls left, so later error() checks such as Present() do
    // not see it.
    m_port.clearError();
    configureFlowControl();
}

void ComPort::configureFlowControl() { SerialPlatform::SetReceiveFlowControl(m_port); }

void ComPort::requireOpen() const {
    if (!Open()) throw PortError(PortError::Kind::NotOpen);
}

void ComPort::FlushInput() {
    requireOpen();
    m_port.clear(QSerialPort::Input);
}

void ComPort::FlushOutput() {
    requireOpen();
    m_port.clear(QSerialPort::Output);
}

char ComPort::ReadChar() {
    requireOpen();
    char c = 0;
    // With nothing waiting, getChar fails and 0 is returned, the same as a received zero byte.
    m_port.getChar(&c);
    return c;
}

QByteArray ComPort::ReadText(qint64 count) {
    requireOpen();
    return m_port.read(count);
}

void ComPort::WriteChar(char c) { WriteText(QByteArray(1, c)); }

void ComPort::WriteText(const QByteArray& text) {
    requireOpen();
    // With 1000 bytes still queued, 3096 more fit, and a 3200-byte block throws BufferTooSmall
    // instead of being queued.
    if (text.size() > OutSize - m_port.bytesToWrite())
        throw PortError(PortError::Kind::BufferTooSmall);
    m_port.write(text);
}

void ComPort::announceReceived() {
    // Count is 16 bits wide: hand over what has arrived in pieces that fit.
    for (qint64 avail = m_port.bytesAvailable(); avail > 0 && Open();) {
        emit OnTriggerAvail(this, quint16(std::min<qint64>(avail, 0xFFFF)));
        const qint64 left = m_port.bytesAvailable();
        if (left >= avail) break; // the handler did not read: wait for more to arrive
        avail = left;
    }
}
