/*
 * Appends one line and a newline to a history file and refuses anything that is not a regular
 * file. If the last byte is not a newline, one is put first. A short write cuts the file back to
 * its old size.
 */
#include "historyfile.h"

#include <QFile>
#include <QFileInfo>

namespace HistoryFile {

bool Append(const QString& path, const QByteArray& line, QString& error) {
    if (QFileInfo::exists(path) && !QFileInfo(path).isFile()) {
        error = QStringLiteral("%1 is not a regular file").arg(path);
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite | QIODevice::Append | QIODevice::Unbuffered)) {
        error = file.errorString();
        return false;
    }
    const qint64 before = file.size();
    QByteArray text = line + '\n';
    if (before > 0 && file.seek(before - 1) && file.read(1) != "\n") text.prepend('\n');
    if (file.write(text) != text.size()) {
        error = file.errorString();
        file.resize(before);
        return false;
    }
    return true;
}

} // namespace HistoryFile
