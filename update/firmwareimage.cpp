/*
 * Finds the firmware image in a folder whatever the letter case of its name, reads it into a
 * Snapshot without reading more than a given limit, and decides whether that snapshot may be sent.
 * Find and Locate both rank candidates through namesLikeTheImage. Read fills in path, then either
 * kind (for a non-regular file), or size, or size and bytes. It throws std::runtime_error through
 * fail when the open or the read goes wrong. Refusal checks the snapshot's fields in a fixed order
 * and returns the first objection as text.
 */
#include "firmwareimage.h"

#include "lpc2103.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <stdexcept>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace FirmwareImage {

namespace {

// Every entry in `folder` whose name is the image's in some letter case, exact name first, the
// others in byte order of their names.
QStringList namesLikeTheImage(const QString& folder) {
    const QString wanted = QString::fromLatin1(FileName);
    QStringList names;
    // Directories, pipes, hidden and system entries are listed too, so that Locate can hand such
    // an entry to Read, which names its kind.
    for (const QString& entry : QDir(folder).entryList(QDir::AllEntries | QDir::Hidden |
                                                       QDir::System | QDir::NoDotAndDotDot))
        if (entry.compare(wanted, Qt::CaseInsensitive) == 0) names << entry;
    // Example: "duzizu.rad", "DUZIZU.RAD" and "DUZIZU.rad" sort as "DUZIZU.rad" (exact), then
    // "DUZIZU.RAD", then "duzizu.rad", because 'R' (0x52) is below 'r' (0x72).
    std::sort(names.begin(), names.end(), [&](const QString& a, const QString& b) {
        if ((a == wanted) != (b == wanted)) return a == wanted;
        return a.toUtf8() < b.toUtf8();
    });
    return names;
}

// The message reads: Cannot open file "path". reason.
[[noreturn]] void fail(const char* what, const QString& path, const QString& why) {
    throw std::runtime_error(
        QStringLiteral("Cannot %1 file \"%2\". %3").arg(what, path, why).toStdString());
}

} // namespace

QString Snapshot::name() const { return QFileInfo(path).fileName(); }

QString Find(const QString& folder) {
    const QDir dir(folder);
    for (const QString& name : namesLikeTheImage(folder))
        if (QFileInfo(dir.filePath(name)).isFile()) return dir.filePath(name);
    return {};
}

// With no regular-file candidate, this returns the best-ranked entry of another kind, so a later
// refusal can name it, or else the plain FileName path, so an error shows where the image was
// expected.
QString Locate(const QString& folder) {
    const QString found = Find(folder);
    if (!found.isEmpty()) return found;
    const QStringList names = namesLikeTheImage(folder);
    return QDir(folder).filePath(names.isEmpty() ? QString::fromLatin1(FileName) : names.first());
}

#ifdef Q_OS_UNIX

// Only a regular file gets a size. Bytes are filled in only when the whole file fits within
// `limit`.
Snapshot Read(const QString& path, qint64 limit) {
    Snapshot image;
    image.path = path;
    // O_NONBLOCK: a named pipe would otherwise hold open() until some program writes into it.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) fail("open", path, QString::fromLocal8Bit(std::strerror(errno)));
    // The descriptor is closed on every way out, including the exceptions fail throws.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    struct stat info {};
    if (::fstat(fd, &info) != 0) fail("open", path, QString::fromLocal8Bit(std::strerror(errno)));
    if (S_ISDIR(info.st_mode))
        image.kind = QStringLiteral("a directory");
    else if (S_ISFIFO(info.st_mode))
        image.kind = QStringLiteral("a named pipe");
    else if (S_ISSOCK(info.st_mode))
        image.kind = QStringLiteral("a socket");
    else if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode))
        image.kind = QStringLiteral("a device");
    if (!image.kind.isEmpty()) return image;
    image.size = info.st_size;
    // Too large by stat: the snapshot keeps that size and no bytes, and nothing is read.
    if (image.size > limit) return image;

    // Read to the end, not to the size stat gave: a file that grew meanwhile must still be
    // caught by the limit.
    QByteArray bytes(int(limit) + 1, 0);
    // The buffer holds limit+1 bytes. With limit 32768 and a file grown to 40000 bytes, reading
    // stops at 32769, size becomes 32769 and bytes stay empty.
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + done, size_t(bytes.size() - done));
        if (n == 0) break;
        if (n < 0) {
            // A read cut short by a signal is retried, not reported.
            if (errno == EINTR) continue;
            fail("read", path, QString::fromLocal8Bit(std::strerror(errno)));
        }
        done += n;
    }
    bytes.truncate(done);
    image.size = done;
    if (done <= limit) image.bytes = bytes;
    return image;
}

#else

// Any existing path that is not a regular file and not a directory is reported as a device.
Snapshot Read(const QString& path, qint64 limit) {
    Snapshot image;
    image.path = path;
    const QFileInfo info(path);
    if (info.exists() && !info.isFile()) {
        image.kind = info.isDir() ? QStringLiteral("a directory") : QStringLiteral("a device");
        return image;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) fail("open", path, file.errorString());
    image.size = file.size();
    if (image.size > limit) return image;
    // Asking for limit+1 bytes shows a file longer than `limit` even when size() was smaller.
    QByteArray bytes = file.read(limit + 1);
    if (file.error() != QFileDevice::NoError) fail("read", path, file.errorString());
    image.size = bytes.size();
    if (image.size <= limit) image.bytes = bytes;
    return image;
}

#endif

// The first matching check wins: not a file, empty, larger than the flash, bad vectors.
std::optional<QByteArray> Refusal(const Snapshot& image) {
    const QByteArray name = image.name().toLocal8Bit();
    if (!image.kind.isEmpty())
        return name + " is " + image.kind.toLatin1() +
               ", not a file: it cannot be the firmware image";
    // Empty is tested before the vectors because VectorsValid treats a short image as zero-filled,
    // and all zeros sum to 0 and would pass.
    if (image.size == 0) return "The firmware image " + name + " is empty (0 bytes)";
    if (image.size > Lpc2103::FlashSize)
        return "The firmware image " + name + " is " + QByteArray::number(image.size) +
               " bytes, more than the unit's flash of " + QByteArray::number(Lpc2103::FlashSize) +
               " bytes";
    if (!Lpc2103::VectorsValid(image.bytes))
        return "The firmware image " + name +
               " has no valid vector table: the unit would not start it";
    return std::nullopt;
}

} // namespace FirmwareImage
