#include "serialplatform.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSerialPort>
#include <QSerialPortInfo>

#include <algorithm>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace SerialPlatform {

namespace {

// udev's names for each adapter, by the device they lead to.
QString stableNameOf(const QString& device) {
    const QDir byId(QStringLiteral("/dev/serial/by-id"));
    const QString target = QFileInfo(device).canonicalFilePath();
    for (const QFileInfo& link : byId.entryInfoList(QDir::System | QDir::Files, QDir::Name))
        if (!target.isEmpty() && link.canonicalFilePath() == target) return link.filePath();
    return {};
}

} // namespace

QList<SerialPortInfo> SystemPorts() {
    QList<SerialPortInfo> ports;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts())
        ports << SerialPortInfo{info.systemLocation(), info.description(), info.manufacturer(),
                                info.serialNumber(), stableNameOf(info.systemLocation())};
    return ports;
}

QString ComDevice(int n, const QList<SerialPortInfo>& ports) {
    QStringList paths;
    for (const SerialPortInfo& port : ports)
        paths << port.device;
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    return n >= 1 && n <= paths.size() ? paths.at(n - 1) : QString();
}

QString Resolve(const QString& name) {
    if (name.isEmpty() || name.contains('/')) return name;
    if (QFileInfo::exists(name)) return QFileInfo(name).absoluteFilePath();
    return QStringLiteral("/dev/") + name;
}

QString Trouble(const QString& device) {
    const QByteArray path = QFile::encodeName(device);
    struct stat info {};
    if (::stat(path.constData(), &info) != 0) return QStringLiteral("no such device");
    // AT_EACCESS: the rights of the user the program runs as, as open() will check them.
    if (::faccessat(AT_FDCWD, path.constData(), R_OK | W_OK, AT_EACCESS) == 0) return {};
    // A device of group root is meant for root alone: joining root's group is no advice.
    const group* owner = ::getgrgid(info.st_gid);
    if (info.st_gid == 0 || !owner)
        return QStringLiteral("no permission: only root may use this device (a udev rule can give "
                              "it to a group such as dialout)");
    return QStringLiteral("no permission: add your user to the group %1, then log in again")
        .arg(QString::fromLocal8Bit(owner->gr_name));
}

void SetReceiveFlowControl(QSerialPort& port) {
    termios tio{};
    const int fd = int(port.handle());
    if (::tcgetattr(fd, &tio) != 0) return;
    tio.c_iflag |= IXOFF;
    tio.c_iflag &= ~(IXON | IXANY);
    tio.c_cc[VSTART] = 17;
    tio.c_cc[VSTOP] = 19;
    ::tcsetattr(fd, TCSANOW, &tio);
}

bool Claim(QSerialPort& port) {
    // Qt's lock file is named after the name the port was opened by, and its exclusive mode does
    // not hold against root: an advisory lock on the open device holds for every name of it.
    // It goes with the descriptor, so closing the port gives the device back.
    return ::flock(int(port.handle()), LOCK_EX | LOCK_NB) == 0;
}

} // namespace SerialPlatform
