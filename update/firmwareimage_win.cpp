/*
 * Reads the image through QFileInfo and QFile. An existing non-regular path gets only a kind. A
 * file larger than `limit` keeps only its size. Otherwise up to limit+1 bytes are read, so a file
 * that grew past the limit still counts as too large.
 */
#include "firmwareimage.h"

#include <QFile>
#include <QFileInfo>

#include "firmwareimage_p.h"

namespace FirmwareImage {

Snapshot Read(const QString& path, qint64 limit) {
    Snapshot image;
    image.path = path;
    const QFileInfo info(path);
    if (info.exists() && !info.isFile()) {
        image.kind = info.isDir() ? QStringLiteral("a directory") : QStringLiteral("a device");
        return image;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) detail::Fail("open", path, file.errorString());
    image.size = file.size();
    if (image.size > limit) return image;
    QByteArray bytes = file.read(limit + 1);
    if (file.error() != QFileDevice::NoError) detail::Fail("read", path, file.errorString());
    image.size = bytes.size();
    if (image.size <= limit) image.bytes = bytes;
    return image;
}

} // namespace FirmwareImage
