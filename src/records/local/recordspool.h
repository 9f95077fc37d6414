#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// The records that have not reached the database yet: a folder with a file a record, named by
// the record's id, written whole or not at all. It outlives the program, a network that is
// away and a database that is down for a shift; a record leaves it only once the database has
// it (and the database takes a record it has already as nothing new). A record the database
// refuses (or a file that is no record) is set aside in a folder of its own beside it, with the
// reason, for a person to look at: it never holds up the records behind it.
class RecordSpool {
public:
    explicit RecordSpool(QString folder = DefaultFolder());

    // $XDG_STATE_HOME/zidari-update/unsent (~/.local/state/... when unset).
    static QString DefaultFolder();

    bool Add(const QByteArray& id, const QByteArray& jsonLine, QString& error);
    // The records waiting, oldest first: their files.
    QStringList Pending() const;
    // No record of a run comes near this; a larger file is read by no one, only set aside.
    static constexpr qint64 MostBytes = 8 * 1024 * 1024;
    static bool TooLarge(const QString& file);
    void Remove(const QString& file);
    // Moves `file` out of the way into SetAsideFolder(), with `why` in a file beside it.
    bool SetAside(const QString& file, const QString& why, QString& error);
    // The records set aside so far, and the reason given for the newest.
    int SetAsideCount() const;
    QString LastSetAsideReason() const;

    const QString& Folder() const { return m_folder; }
    // The folder beside the spool: ".../zidari-update/refused".
    const QString& SetAsideFolder() const { return m_setAside; }

private:
    QString m_folder;
    QString m_setAside;
};
