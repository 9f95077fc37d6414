/*
 * Keeps each record as its own file in the spool folder, and moves refused ones to a set-aside
 * folder beside it, each with a file giving the reason. Add checks the id before it becomes a file
 * name, and writes through WriteWholeFile, so a spool file is either a whole record or absent.
 * Pending lists the files oldest first. A sender reads each one, then calls Remove or SetAside on
 * it. SetAsideCount and LastSetAsideReason read the set-aside folder back for display.
 */
#include "recordspool.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include "runrecord.h"
#include "wholefile.h"

namespace {} // namespace

// absolutePath of the spool folder is its parent, so a spool at ".../unsent" sets records aside in
// ".../refused" beside it.
RecordSpool::RecordSpool(QString folder)
    : m_folder(std::move(folder)),
      m_setAside(QFileInfo(m_folder).absolutePath() + QStringLiteral("/refused")) {}

QString RecordSpool::DefaultFolder() {
    return QFileInfo(RunHistory::DefaultPath()).absolutePath() + QStringLiteral("/unsent");
}

bool RecordSpool::Add(const QByteArray& id, const QByteArray& jsonLine, QString& error) {
    // The id names the file: nothing else from outside goes into a path.
    if (!QRegularExpression("^[0-9a-f-]{36}$").match(QString::fromLatin1(id)).hasMatch()) {
        error = QStringLiteral("a record without a proper id");
        return false;
    }
    if (!QDir().mkpath(m_folder)) {
        error = QStringLiteral("cannot create %1").arg(m_folder);
        return false;
    }
    // One record per file, ended by a newline; a file already there under the same id is replaced
    // whole.
    return WriteWholeFile(m_folder + '/' + QString::fromLatin1(id) + QStringLiteral(".json"),
                          jsonLine + '\n', error);
}

QStringList RecordSpool::Pending() const {
    QStringList files;
    // QDir::Time sorts by modification time, newest first; Reversed turns that into oldest first.
    for (const QFileInfo& info : QDir(m_folder).entryInfoList(
             {QStringLiteral("*.json")}, QDir::Files, QDir::Time | QDir::Reversed))
        files << info.absoluteFilePath();
    return files;
}

bool RecordSpool::TooLarge(const QString& file) { return QFileInfo(file).size() > MostBytes; }

void RecordSpool::Remove(const QString& file) { QFile::remove(file); }

bool RecordSpool::SetAside(const QString& file, const QString& why, QString& error) {
    if (!QDir().mkpath(m_setAside)) {
        error = QStringLiteral("cannot create %1").arg(m_setAside);
        return false;
    }
    const QString name = QFileInfo(file).fileName();
    const QString target = m_setAside + '/' + name;
    QFile::remove(target); // a record set aside before, sent again and refused again
    // The reason is written before the record moves, so a record found in the set-aside folder has
    // its .why beside it.
    if (!WriteWholeFile(target + QStringLiteral(".why"), why.toUtf8() + '\n', error)) return false;
    if (!QFile::rename(file, target)) {
        error = QStringLiteral("cannot move %1 to %2").arg(file, m_setAside);
        return false;
    }
    return true;
}

int RecordSpool::SetAsideCount() const {
    // Only .json files are counted, so the .why beside each record is not counted again.
    return int(QDir(m_setAside).entryList({QStringLiteral("*.json")}, QDir::Files).size());
}

QString RecordSpool::LastSetAsideReason() const {
    const QFileInfoList whys =
        QDir(m_setAside).entryInfoList({QStringLiteral("*.why")}, QDir::Files, QDir::Time);
    if (whys.isEmpty()) return {};
    QFile file(whys.first().absoluteFilePath());
    // Empty when no reason file exists or it cannot be opened.
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed() : QString();
}
