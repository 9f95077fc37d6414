#pragma once

#include <QDeadlineTimer>
#include <QMap>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <optional>

#include "factorysink.h"
#include "labelclaims.h"
#include "localrecords.h"
#include "recorddatabase.h"
#include "recordsconfig.h"
#include "recordspool.h"
#include "releaseleases.h"
#include "releaseverdict.h"
#include "unithistory.h"

// One program's part in the factory's records, on one thread: the interlock's question of a
// unit's serial, the claims on labels, and the sending of the spool to the database. Offline
// first: every record is in the local history and the spool before anything is sent, and the
// spool is sent whenever the database can be reached. Every call that may reach the database
// takes a deadline and keeps it, connecting included: no caller ever waits on the database
// longer than it allows. Without a database configured, only the local records are asked.
class FactoryRecords {
public:
    // `connection`: the database's connection string, or empty for none.
    FactoryRecords(QString historyPath, const QString& connection);
    ~FactoryRecords();

    bool configured() const { return m_config.has_value(); }
    // Why the connection string was not taken; empty when it was (or there is none).
    const QString& configError() const { return m_configError; }
    // Seconds the database may take to answer before it counts as away (its connection's
    // time-out); the deadline of a single run's every wait on it, in all.
    int timeoutSeconds() const { return m_config ? m_config->timeoutSeconds : 0; }

    // Whether a unit's label can be taken: 1 to 64 printable ASCII characters. The reason when
    // not.
    static QString SerialTrouble(const QString& serial);

    // What is known of `serial` with the image of `sha256`: from this computer's records (its
    // history, its spool, the units holding a label right now) and, when one is configured, from
    // the database, until `deadline`. With a `holder`, the label is also claimed for it unless a
    // unit on this computer holds it already.
    struct SerialCheck {
        std::optional<UnitHistory::Flashed> flashed;
        int attempts = 0;
        bool otherImages = false;
        bool databaseAsked = false;
        QString whyNotAsked; // when the database was not asked, or did not answer
        bool claimed = false;
        QString heldBy;       // who holds the label now, when another unit does
        QString claimTrouble; // why no label can be claimed on this computer, when none can
    };
    SerialCheck Check(const QString& serial, const QString& sha256, const QString& holder,
                      QDeadlineTimer deadline);
    // Gives back a label this program claimed (its unit's record is kept, or it was not used).
    void Unclaim(const QString& serial);

    // Sends what waits in the spool, oldest first (the record of `firstId` before all), until
    // `deadline`, each batch of records within `recordMs` too, until `stop` is set. A record the
    // database refuses (or a file that is no record) is set aside with the reason and the rest
    // go on. Then anchors the chains' heads (see Anchor).
    struct Sending {
        int sent = 0;
        int waiting = 0;      // still in the spool
        QString why;          // why they wait, when they do
        QStringList setAside; // the reasons of the records set aside now
        QByteArrayList taken; // SendUnspooled: the ids of the records the database took
    };
    Sending SendPending(QDeadlineTimer deadline, int recordMs,
                        const std::atomic<bool>* stop = nullptr, const QByteArray& firstId = {});
    // Sends records the spool could not take, straight from memory, until `deadline`: into the
    // spool first, should it take them now, else to the database. A record the database took or
    // refused leaves `records`; one it could not be asked about stays for the next try. Then
    // anchors the chains' heads.
    Sending SendUnspooled(QList<FactorySink::Unspooled>& records, QDeadlineTimer deadline);

    // Vouches to the database for the head of each chain this program sent records of: the
    // newest record of it the database has taken. Done when a head moves on, and every
    // AnchorEveryMs besides while the program sends (it sends every minute at least), so that
    // an anchor rolled back by hand is set right again. A newest record removed from the
    // database afterwards, which no later record vouches for, is named by the audit all the same.
    void Anchor(QDeadlineTimer deadline);
    static constexpr qint64 AnchorEveryMs = 180000;
    // How long a head already anchored goes before it is anchored again (a test's shorter).
    void setAnchorEveryMs(qint64 ms) { m_anchorEveryMs = ms; }

    // Whether the image of `sha256` may be flashed on `line` now: the database's word when it
    // answers by `deadline`, else the lease of its last confirmation here,
    // `leaseHours` long. The lease's use and its end go into the spool for the audit.
    ReleaseVerdict CheckRelease(const QString& sha256, const QString& line, double leaseHours,
                                QDeadlineTimer deadline);

    RecordDatabase* database() { return m_database.get(); }
    const RecordSpool& spool() const { return m_spool; }

private:
    Sending sendPending(QDeadlineTimer deadline, int recordMs, const std::atomic<bool>* stop,
                        const QByteArray& firstId);
    // A record the database has taken, as sent: its chain's head may move on to it.
    void taken(const QByteArray& line);

    QString m_historyPath;
    std::optional<RecordsConfig> m_config;
    QString m_configError;
    RecordSpool m_spool;
    LocalRecords m_local;
    LabelClaims m_claims;
    ReleaseLeases m_leases;
    ReleaseVerdict m_lastRelease; // to tell the lease's first use and its end once each
    std::unique_ptr<RecordDatabase> m_database;
    // Records sent in one transaction: fewer after a batch ran out of time, so that a slow
    // database still takes records, and more again once batches go in.
    static constexpr int MostInABatch = 50;
    int m_batch = MostInABatch;
    // Each chain's newest record taken, and what was last anchored of it and when (ms since the
    // epoch).
    QMap<QString, RecordDatabase::Head> m_heads;
    struct Anchored {
        RecordDatabase::Head head;
        qint64 at = 0;
    };
    QMap<QString, Anchored> m_anchored;
    qint64 m_anchorEveryMs = AnchorEveryMs;
};
