#include "firmwareimage.h"

#include <QDir>
#include <QFileInfo>

namespace FirmwareImage {

QString Find(const QString& folder) {
    const QDir dir(folder);
    if (QFileInfo(dir.filePath(FileName)).isFile()) return dir.filePath(FileName);
    const QString wanted = QString::fromLatin1(FileName);
    const QStringList entries = dir.entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& entry : entries)
        if (entry.compare(wanted, Qt::CaseInsensitive) == 0) return dir.filePath(entry);
    return {};
}

} // namespace FirmwareImage
