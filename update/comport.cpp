#include "comport.h"

#include <QFile>
#include <QFileInfo>
#include <QSerialPortInfo>
#include <QtGlobal>

#include <algorithm>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#endif
#ifdef Q_OS_WIN
#include <windows.h>
#endif

ComPort::ComPort(QObject* parent) : QObject(parent) {
    connect(&m_port, &QSerialPort::readyRead, this, &ComPort::announceReceived);
}

ComPort::~ComPort() = default;

QString ComPort::DevicePath(int comNumber) {
    if (comNumber < 1) return {};
    const QByteArray override = qgetenv("ZIDARI_COM" + QByteArray::number(comNumber));
    if (!override.isEmpty()) return QString::fromLocal8Bit(override);
#ifdef Q_OS_WIN
    return QStringLiteral("COM%1").arg(comNumber);
#else
    QStringList paths;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts())
        paths << info.systemLocation();
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    return comNumber <= paths.size() ? paths.at(comNumber - 1) : QString();
#endif
}

QString ComPort::Device() const {
    return m_deviceOverride.isEmpty() ? DevicePath(m_comNumber) : m_deviceOverride;
}

QString ComPort::Trouble(const QString& device) {
#ifdef Q_OS_UNIX
    const QByteArray path = QFile::encodeName(device);
    struct stat info {};
    if (::stat(path.constData(), &info) != 0) return QStringLiteral("no such device");
    // AT_EACCESS: the rights of the user the program runs as, as open() will check them.
    if (::faccessat(AT_FDCWD, path.constData(), R_OK | W_OK, AT_EACCESS) != 0) {
        const group* owner = ::getgrgid(info.st_gid);
        const QString name =
            owner ? QString::fromLocal8Bit(owner->gr_name) : QString::number(info.st_gid);
        return QStringLiteral("no permission: add your user to the group %1, then log in again")
            .arg(name);
    }
    return {};
#else
    Q_UNUSED(device);
    return {};
#endif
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
            PortError::BadId,
            QStringLiteral("no serial port is COM%1 on this computer").arg(m_comNumber));

    m_port.setPortName(path);
    m_port.setBaudRate(BaudRate);
    m_port.setDataBits(QSerialPort::Data8);
    m_port.setParity(QSerialPort::NoParity);
    m_port.setStopBits(QSerialPort::OneStop);
    m_port.setFlowControl(QSerialPort::NoFlowControl);
    if (!m_port.open(QIODevice::ReadWrite)) {
        const auto error = m_port.error();
        m_port.clearError();
        // Qt reports a port held by another program (its lock file, or EBUSY) and one the user
        // may not open alike, as a permission error: the device itself tells them apart.
        const QString trouble = Trouble(path);
        if (!QFileInfo::exists(path)) throw PortError(PortError::BadId, trouble);
        if (!trouble.isEmpty()) throw PortError(PortError::AlreadyOpen, trouble);
        if (error == QSerialPort::PermissionError || error == QSerialPort::OpenError)
            throw PortError(PortError::AlreadyOpen, QStringLiteral("in use by another program"));
        throw PortError(PortError::BadId, QStringLiteral("not a usable serial port"));
    }
    // A pseudo-terminal has no modem lines: failing to set them must not fail the opening.
    m_port.setDataTerminalReady(true);
    m_port.setRequestToSend(true);
    m_port.clearError();
    configureFlowControl();
}

// Receive-side XON/XOFF only: the driver may hold the device off when our input fills up, but
// our own sending never waits for an XON. Qt's SoftwareControl would switch on both directions.
void ComPort::configureFlowControl() {
#ifdef Q_OS_UNIX
    termios tio{};
    const int fd = int(m_port.handle());
    if (::tcgetattr(fd, &tio) == 0) {
        tio.c_iflag |= IXOFF;
        tio.c_iflag &= ~(IXON | IXANY);
        tio.c_cc[VSTART] = 17;
        tio.c_cc[VSTOP] = 19;
        ::tcsetattr(fd, TCSANOW, &tio);
    }
#elif defined(Q_OS_WIN)
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (::GetCommState(m_port.handle(), &dcb)) {
        dcb.fInX = TRUE;
        dcb.fOutX = FALSE;
        dcb.XonChar = 17;
        dcb.XoffChar = 19;
        dcb.XoffLim = 8192 - 3072;
        dcb.XonLim = 1024;
        ::SetCommState(m_port.handle(), &dcb);
    }
#endif
}

void ComPort::requireOpen() const {
    if (!Open()) throw PortError(PortError::NotOpen);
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
    m_port.getChar(&c);
    return c;
}

void ComPort::WriteChar(char c) { WriteText(QByteArray(1, c)); }

void ComPort::WriteText(const QByteArray& text) {
    requireOpen();
    if (text.size() > OutSize - m_port.bytesToWrite()) throw PortError(PortError::BufferTooSmall);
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
