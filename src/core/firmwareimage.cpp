/*
 * Finds, checks and hashes the firmware image. namesLikeTheImage gathers the folder's entries that
 * match FileName in any letter case, in a fixed order. Find takes the first of them that is a
 * regular file, and Locate falls back to any such entry or to the plain name, so a run always has
 * a path to examine. Refusal turns a Snapshot's kind, size and vector table into a reason, and
 * Fail throws the runtime_error that names a file that cannot be opened or read.
 */
#include "firmwareimage.h"

#include <QCryptographicHash>

#include "lpc2103.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <stdexcept>

#include "firmwareimage_p.h"

namespace FirmwareImage {

namespace {

// Every entry in `folder` whose name is the image's in some letter case, exact name first, the
// others in byte order of their names.
QStringList namesLikeTheImage(const QString& folder) {
    const QString wanted = QString::fromLatin1(FileName);
    QStringList names;
    // Hidden and system entries are listed too, so a pipe or a hidden entry in the image's place
    // is still found and can be refused.
    for (const QString& entry : QDir(folder).entryList(QDir::AllEntries | QDir::Hidden |
                                                       QDir::System | QDir::NoDotAndDotDot))
        if (entry.compare(wanted, Qt::CaseInsensitive) == 0) names << entry;
    std::sort(names.begin(), names.end(), [&](const QString& a, const QString& b) {
        // When exactly one of the two is the exact name, that one sorts first.
        if ((a == wanted) != (b == wanted)) return a == wanted;
        // UTF-8 bytes give byte order, so "DUZIZU.RAD" comes before "duzizu.rad".
        return a.toUtf8() < b.toUtf8();
    });
    return names;
}

} // namespace

void detail::Fail(const char* what, const QString& path, const QString& why) {
    throw std::runtime_error(
        QStringLiteral("Cannot %1 file \"%2\". %3").arg(what, path, why).toStdString());
}

QString ProgramFolder() {
    QString folder = QDir::toNativeSeparators(QCoreApplication::applicationDirPath());
    // Adds the separator only when it is missing, so the folder ends in exactly one.
    if (!folder.endsWith(QDir::separator())) folder += QDir::separator();
    return folder;
}

QString Snapshot::name() const { return QFileInfo(path).fileName(); }

QString Find(const QString& folder) {
    const QDir dir(folder);
    for (const QString& name : namesLikeTheImage(folder))
        if (QFileInfo(dir.filePath(name)).isFile()) return dir.filePath(name);
    return {};
}

QString Locate(const QString& folder) {
    const QString found = Find(folder);
    if (!found.isEmpty()) return found;
    const QStringList names = namesLikeTheImage(folder);
    // With no entry at all, the exact FileName, so a message names the file that was expected.
    return QDir(folder).filePath(names.isEmpty() ? QString::fromLatin1(FileName) : names.first());
}

std::optional<QByteArray> Refusal(const Snapshot& image) {
    const QByteArray name = image.name().toLocal8Bit();
    // Checks run from kind to emptiness to size to vector table, and the first that fails gives
    // the reason; an oversized image is refused before its empty bytes reach VectorsValid.
    if (!image.kind.isEmpty())
        return name + " is " + image.kind.toLatin1() +
               ", not a file: it cannot be the firmware image";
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

QByteArray Sha256(const QByteArray& bytes) {
    // The 32-byte digest becomes 64 lower-case hex characters.
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

} // namespace FirmwareImage
