#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// The records that have not reached the database yet: a folder with a file a record, named by
// the record's id, written whole or not at all. It outlives the program, a network that is
// away and a database that is down for a shift; a record leaves it only once the database has
// it (and the database takes a record it has already as nothing new).
class RecordSpool {
public:
    explicit RecordSpool(QString folder = DefaultFolder()) : m_folder(std::move(folder)) {}

    // $XDG_STATE_HOME/zidari-update/unsent (~/.local/state/... when unset).
    static QString DefaultFolder();

    bool Add(const QByteArray& id, const QByteArray& jsonLine, QString& error);
    // The records waiting, oldest first: their files.
    QStringList Pending() const;
    void Remove(const QString& file);
    const QString& Folder() const { return m_folder; }

private:
    QString m_folder;
};
