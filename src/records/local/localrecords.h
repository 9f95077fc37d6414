#pragma once

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>

#include "recordspool.h"
#include "unithistory.h"

class QJsonObject;

// What this computer's own records say of a unit's serial: the local history, the spool of
// records not yet sent and the records set aside, each record read as the JSON object it is
// (a label that holds quotes or backslashes is found as it is). The history is read once and
// then only what was appended since; a record that is in several of them counts once.
//
// Not thread-safe: one thread of a program asks.
class LocalRecords {
public:
    LocalRecords(QString historyPath, RecordSpool spool);

    UnitHistory Lookup(const QString& serial, const QString& sha256);

private:
    void readHistory();
    void take(const QJsonObject& record);

    struct Tally {
        int runs = 0;
        std::optional<UnitHistory::Flashed> flashed;
    };

    QString m_historyPath;
    RecordSpool m_spool;
    qint64 m_offset = 0;
    QByteArray m_partial;                          // a line still being written
    QSet<QString> m_ids;                           // of the records counted
    QHash<QString, QHash<QString, Tally>> m_units; // serial -> image's SHA-256 -> its runs
};
