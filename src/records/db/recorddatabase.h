#pragma once

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

#include "pgconnection.h"
#include "recordsconfig.h"

// The factory's records in PostgreSQL: the questions the programs ask of it, each answered by
// its deadline or not at all (PgConnection), every object named with its schema and every value
// bound with its type. The schema (sql/, RecordSchema) is its owner's: a program checks its
// version on every new connection and works only with its own. Every
// message names the database ("the records database zidari on records.factory") and gives the
// database's own reason; none ever shows a password. One object is one connection, for the
// thread that uses it.
class RecordDatabase {
public:
    static constexpr const char* RecallChannel = "zidari_recall";

    explicit RecordDatabase(RecordsConfig config);
    const RecordsConfig& config() const { return m_pg.config(); }

    // Connects unless connected, and checks the schema's version on a new connection.
    bool Open(QDeadlineTimer deadline, QString& error);

    // Adds one record, given as the JSON line its line computer wrote (a line end is dropped).
    enum class Added {
        New,     // the database has it now
        Known,   // it had it already: a record sent twice is one record
        Refused, // the database will not take this record (a constraint, a value, a computer
                 // that sends as another role): `error` says why, and sending it again will not
                 // help
        Failed,  // the database is away or will not let us: try again later
    };
    Added Add(const QByteArray& jsonLine, QDeadlineTimer deadline, QString& error);
    // Adds several records in one transaction, one commit for all (a commit waits for the
    // server's disk): for each, in order, what Add would say of it alone (never Failed). Nothing
    // when the database is away or will not let us, as Add's Failed: send them all again (a
    // record sent twice is one record).
    struct Outcome {
        Added added;
        QString why; // when Refused
    };
    std::optional<QList<Outcome>> AddMany(const QList<QByteArray>& jsonLines,
                                          QDeadlineTimer deadline, QString& error);

    // The interlock: the last time `serial` was flashed with the image of `sha256`, if ever; its
    // runs with that image; whether it was flashed with another image. Nothing when the
    // database cannot say.
    struct Flashed {
        QDateTime start;
        QString line, fixture, computer;
    };
    struct History {
        std::optional<Flashed> flashed;
        int attempts = 0;
        bool otherImages = false;
    };
    std::optional<History> SerialHistory(const QString& serial, const QString& sha256,
                                         QDeadlineTimer deadline, QString& error);

    // The report's counts, kept by the database as records arrive (see Report): per line,
    // fixture, computer, image and day (or shift). Needs SELECT on zidari.counts only: a role
    // without it is told that it needs zidari_reader.
    struct Counts {
        QString line, fixture, computer, image, period;
        int units = 0, flashed = 0, failed = 0, firstPass = 0, repeats = 0;
    };
    std::optional<QList<Counts>> ReportCounts(bool byShift, QDeadlineTimer deadline,
                                              QString& error);

    // Releases: which image a line may flash.
    struct Recalled {
        QDateTime at;
        QString by, account, reason; // by: the database role
    };
    struct ReleaseInfo {
        QString sha256, name;
        qint64 size = 0;
        std::optional<qint64> partId;
        QStringList lines; // empty: every line
        QString note;
        // As the database keeps them:
        QDateTime releasedAt;
        QString releasedBy, account; // the database role, the operating system's account
        std::optional<Recalled> recalled;
    };
    // Releases an image (sha256, name, size, partId, lines, note); needs zidari_engineer. An
    // image released already keeps its lines unless `how` says otherwise: New refuses other
    // lines than its own, Add joins the lines given to them, Replace puts them in their place.
    enum class Lines { New, Add, Replace };
    struct Released {
        QStringList lines;                   // as released now (empty: every line)
        std::optional<ReleaseInfo> replaced; // the release this one replaced
    };
    std::optional<Released> Release(const ReleaseInfo& release, Lines how, const QString& account,
                                    QDeadlineTimer deadline, QString& error);
    // Recalls an image by its SHA-256 or 8 or more of its first hex digits; the full SHA-256.
    std::optional<QString> Recall(const QString& image, const QString& account,
                                  const QString& reason, QDeadlineTimer deadline, QString& error);
    struct ImageState {
        bool released = false;
        bool forLine = false; // released for the line asked about
        ReleaseInfo release;  // the latest release, and its recall
    };
    std::optional<ImageState> ReleaseState(const QString& sha256, const QString& line,
                                           QDeadlineTimer deadline, QString& error);
    std::optional<QList<ReleaseInfo>> ListReleases(QDeadlineTimer deadline, QString& error);
    // The serials flashed with an image, with their last flashed run.
    struct Unit {
        QString serial;
        int runs = 0, flashedRuns = 0;
        QDateTime lastFlashed;
        QString line, fixture, computer;
        // The SHA-256 of each recalled image the unit was ever flashed with, in recall order.
        QStringList recalled;
    };
    std::optional<QList<Unit>> UnitsFlashedWith(const QString& sha256, QDeadlineTimer deadline,
                                                QString& error);
    // A "flash again" answered yes, for the audit table.
    struct FlashAgain {
        QString sha256, serial, line, fixture, computer, why;
    };
    bool Override(const FlashAgain& again, const QString& account, QDeadlineTimer deadline,
                  QString& error);

    // A line computer's lease on a release, for the audit table: `what` happened at `at` (it
    // flashed under the lease while the database could not confirm it, or the lease ended).
    struct LeaseEvent {
        QString sha256, line, computer, account, what;
        QDateTime at;
    };
    Added AddLeaseEvent(const LeaseEvent& event, QDeadlineTimer deadline, QString& error);

    // The audit of every computer's chain of records and of the audit table.
    struct Finding {
        // removed, edited, inserted, sender; or, for information: chain, retention, unchained
        QString kind;
        QString chainId, recordId;
        qint64 seq = -1;
        QDateTime start;
        QString what;
        bool problem() const;
    };
    std::optional<QList<Finding>> Audit(QDeadlineTimer deadline, QString& error);
    // Drops the months of records that end on or before `before`; the owner's. How many.
    std::optional<int> DropMonthsBefore(QDate before, const QString& account,
                                        QDeadlineTimer deadline, QString& error);
    // Makes or upgrades the schema (RecordSchema::Setup); the owner's. What it did, in words.
    std::optional<QString> Setup(const QString& account, QDeadlineTimer deadline, QString& error);

    // A chain's head as this line computer vouches for it: the newest record of the chain the
    // database has taken (its place, id and SHA-256). The database keeps the furthest.
    struct Head {
        QString chainId;
        qint64 seq = 0;
        QString recordId, sha256;
        bool operator==(const Head&) const = default;
    };
    bool Anchor(const Head& head, QDeadlineTimer deadline, QString& error);

    // Recalls as they happen: LISTEN on RecallChannel, now and after every reconnection. The
    // socket is for a QSocketNotifier; it is another one when generation() changes, and -1 once
    // TakeRecalls() found the connection closed: make the notifier anew then, and ask again,
    // since notifications sent while no connection was open are lost. Any role can NOTIFY: a
    // SHA-256 heard is a hint to ask ReleaseState, never a recall by itself.
    bool Listen(QDeadlineTimer deadline, QString& error);
    int socket() const { return m_pg.socket(); }
    quint64 generation() const { return m_pg.generation(); }
    QStringList TakeRecalls();

private:
    std::optional<PgResult> query(const char* sql, const QList<PgParam>& params,
                                  QDeadlineTimer deadline, QString& error,
                                  PgError* failure = nullptr);
    // An engineer's act, done only while its program is there to see it done (see the .cpp).
    std::optional<PgResult> act(const char* sql, const QList<PgParam>& params,
                                QDeadlineTimer deadline, QString& error);
    QString where(const QString& words) const;

    PgConnection m_pg;
    quint64 m_checked = 0; // the connection whose schema was found right
};
