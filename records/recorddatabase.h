#pragma once

#include <QDateTime>
#include <QDeadlineTimer>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

#include "recordsconfig.h"
#include "unithistory.h"

// The factory's records in PostgreSQL, through Qt SQL's driver: one table of runs, keyed by
// each record's own id, so that a record sent twice is one record; created on first use, with
// the schema's version beside it. Every value goes in as a bound parameter. Each object is one
// connection, for the thread that made it; connecting and every query give up after the
// configured few seconds, and no message says more than where the database is and why.
class RecordDatabase {
public:
    static constexpr int SchemaVersion = 1;

    explicit RecordDatabase(RecordsConfig config);
    ~RecordDatabase();
    RecordDatabase(const RecordDatabase&) = delete;
    RecordDatabase& operator=(const RecordDatabase&) = delete;

    // Connects (once) and makes sure the table is there.
    bool Open(QString& error);
    // Adds one record (one JSON object of the history); a record the database has is no error.
    bool Insert(const QJsonObject& record, QString& error);
    // Adds one record line: New, Known (sent before), Refused (the database refuses this
    // record itself: `error` says why), Failed (away: try again later).
    enum class Added { New, Known, Refused, Failed };
    Added Add(const QByteArray& line, QDeadlineTimer deadline, QString& error);
    std::optional<UnitHistory> SerialHistory(const QString& serial, const QString& sha256,
                                             QDeadlineTimer deadline, QString& error);

    // The last time `serial` was flashed with the image of `sha256`, if ever; and how many runs
    // it has had with that image. Nothing when the database cannot say.
    struct Flashed {
        QDateTime start;
        QString line, fixture, computer;
    };
    struct History {
        std::optional<Flashed> flashed;
        int attempts = 0;
        bool otherImages = false; // the serial was flashed with another image before
    };
    std::optional<History> SerialHistory(const QString& serial, const QString& sha256,
                                         QString& error);
    // The report's counts, done where the records are (see Report): per line, fixture,
    // computer, image and day (or shift), the units, the units flashed, the failed runs, the
    // units whose first run flashed, and the units flashed more than once.
    struct Counts {
        QString line, fixture, computer, image, period;
        int units = 0, flashed = 0, failed = 0, firstPass = 0, repeats = 0;
    };
    std::optional<QList<Counts>> ReportCounts(bool byShift, QString& error);

private:
    bool exec(const QString& sql, QString& error);
    QString trouble(const QString& what, const QString& driverText) const;

    RecordsConfig m_config;
    QString m_connection;
    bool m_ready = false;
};
