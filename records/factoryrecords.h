#pragma once

#include <QDateTime>
#include <QString>

#include <memory>
#include <optional>

#include "recorddatabase.h"
#include "recordsconfig.h"
#include "recordspool.h"

struct RunRecord;

// One computer's part in the factory's records. Offline first: every record goes into the
// local history before anything else, then into the spool of records not yet sent, and the
// spool is sent to the database whenever it can be (at the next record, every minute, at
// start-up) until the database has them all. A flash never waits for the database longer than
// its time-out of a few seconds. Without a database configured, only the local history is kept,
// as it always was.
class FactoryRecords {
public:
    // `connection`: the database's connection string, or empty for none.
    FactoryRecords(QString historyPath, const QString& connection);
    ~FactoryRecords();

    bool configured() const { return m_config.has_value(); }
    // Why the connection string was not taken; empty when it was (or there is none).
    const QString& configError() const { return m_configError; }

    // Whether a unit's label can be taken: up to 64 printable characters. The reason when not.
    static QString SerialTrouble(const QString& serial);

    // What is known of `serial` with the image of `sha256`: from the database when it can be
    // asked, else from this computer's history (and then `whyNotAsked` says why not).
    struct SerialCheck {
        std::optional<RecordDatabase::Flashed> flashed;
        int attempts = 0;
        bool otherImages = false;
        bool databaseAsked = false;
        QString whyNotAsked;
    };
    SerialCheck Check(const QString& serial, const QString& sha256);

    // Queues a record that is already in the local history and sends whatever waits; false when
    // something still waits, with `why`.
    bool Send(const RunRecord& record, QString& why);
    // Sends whatever waits in the spool; false when something still waits, with `why`.
    bool SendPending(QString& why);
    RecordDatabase* database() { return m_database.get(); }
    const RecordSpool& spool() const { return m_spool; }

private:
    SerialCheck checkLocally(const QString& serial, const QString& sha256) const;

    QString m_historyPath;
    std::optional<RecordsConfig> m_config;
    QString m_configError;
    RecordSpool m_spool;
    std::unique_ptr<RecordDatabase> m_database;
};
