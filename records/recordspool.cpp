/*
 * Keeps records that have not been sent as one file each, in a folder beside the run history. Add
 * writes a record whole under its id, Pending lists the files oldest first, and Remove deletes
 * one.
 */
#include "recordspool.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>

#include "runrecord.h"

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
    QSaveFile file(m_folder + '/' + QString::fromLatin1(id) + QStringLiteral(".json"));
    // QSaveFile only puts the file in place on commit(), so a failed write leaves no partial
    // record; the size check counts the added newline.
    if (!file.open(QIODevice::WriteOnly) || file.write(jsonLine + '\n') != jsonLine.size() + 1 ||
        !file.commit()) {
        error = file.errorString();
        return false;
    }
    return true;
}

QStringList RecordSpool::Pending() const {
    QStringList files;
    for (const QFileInfo& info : QDir(m_folder).entryInfoList(
             {QStringLiteral("*.json")}, QDir::Files, QDir::Time | QDir::Reversed))
        files << info.absoluteFilePath();
    return files;
}

// A failed removal goes unreported; the file stays in Pending().
void RecordSpool::Remove(const QString& file) { QFile::remove(file); }
