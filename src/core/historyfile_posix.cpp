#include "historyfile.h"

#include <QFile>
#include <QThread>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace HistoryFile {

namespace {

QString systemError(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

QString notAFile(const QString& path) {
    return QStringLiteral("%1 is not a regular file").arg(path);
}

// Each writer holds the file alone while it appends, so that a record taken back after a
// short write takes back nothing of another's. A writer that keeps it longer than this is
// stuck, and the record is given up rather than waited for.
bool lock(int fd) {
    for (int tries = 0; tries < 200; ++tries) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        QThread::msleep(10);
    }
    return false;
}

} // namespace

bool Append(const QString& path, const QByteArray& line, QString& error) {
    const QByteArray name = QFile::encodeName(path);
    // A named pipe, a device or a directory is no history: refused before it is opened, since
    // opening a pipe waits for a reader.
    struct stat info {};
    if (::stat(name.constData(), &info) == 0 && !S_ISREG(info.st_mode)) {
        error = notAFile(path);
        return false;
    }
    // O_APPEND: every write lands at the end as it is then, whoever else writes; read as well,
    // for the last byte there. O_NONBLOCK:
    // should a pipe have taken the file's place since, opening it does not wait.
    const int fd = ::open(name.constData(),
                          O_RDWR | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = systemError(errno);
        return false;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        error = notAFile(path);
        return false;
    }
    if (!lock(fd)) {
        error = QStringLiteral("another program keeps the file locked");
        return false;
    }

    const off_t before = ::lseek(fd, 0, SEEK_END);
    QByteArray text = line + '\n';
    // A half line left by a crash or a hand edit: this record starts on a line of its own.
    char last = '\n';
    if (before > 0 && ::pread(fd, &last, 1, before - 1) == 1 && last != '\n') text.prepend('\n');

    for (qsizetype done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.constData() + done, size_t(text.size() - done));
        if (n > 0) {
            done += n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        const int reason = n < 0 ? errno : ENOSPC;
        // Part of a record is worse than none: take back what went in.
        if (before >= 0) (void)!::ftruncate(fd, before);
        error = systemError(reason);
        return false;
    }
    return true;
}

} // namespace HistoryFile
