#include "firmwareimage.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "firmwareimage_p.h"

namespace FirmwareImage {

namespace {

QString systemError() { return QString::fromLocal8Bit(std::strerror(errno)); }

// What a file that is no image is, in words; empty for a regular file.
QString kindOf(const struct stat& info) {
    if (S_ISREG(info.st_mode)) return {};
    if (S_ISDIR(info.st_mode)) return QStringLiteral("a directory");
    if (S_ISFIFO(info.st_mode)) return QStringLiteral("a named pipe");
    if (S_ISSOCK(info.st_mode)) return QStringLiteral("a socket");
    return QStringLiteral("a device");
}

} // namespace

Snapshot Read(const QString& path, qint64 limit) {
    Snapshot image;
    image.path = path;
    const QByteArray name = QFile::encodeName(path);
    // Anything but a regular file is refused by its kind before it is opened: opening a device
    // can change it (a serial port raises its modem lines, a terminal may become ours).
    struct stat info {};
    if (::stat(name.constData(), &info) == 0) image.kind = kindOf(info);
    if (!image.kind.isEmpty()) return image;

    // O_NONBLOCK and O_NOCTTY: should it have become a pipe or a terminal since, opening it
    // neither waits for a writer nor takes it over; the check after opening refuses it.
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) detail::Fail("open", path, systemError());
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::fstat(fd, &info) != 0) detail::Fail("open", path, systemError());
    image.kind = kindOf(info);
    if (!image.kind.isEmpty()) return image;
    image.size = info.st_size;
    if (image.size > limit) return image;

    // Read to the end, not to the size stat gave: a file that grew meanwhile must still be
    // caught by the limit.
    QByteArray bytes(int(limit) + 1, 0);
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + done, size_t(bytes.size() - done));
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            detail::Fail("read", path, systemError());
        }
        done += n;
    }
    bytes.truncate(done);
    image.size = done;
    if (done <= limit) image.bytes = bytes;
    return image;
}

} // namespace FirmwareImage
