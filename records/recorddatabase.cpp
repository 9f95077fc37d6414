/*
 * Keeps the factory's records in a PostgreSQL table through Qt's QPSQL driver, on a connection
 * name made unique for each object by a fresh UUID. Open() connects on first use or after a failed
 * query has cleared m_ready. On each connect it makes sure the schema table, the records table and
 * its index exist. Insert(), SerialHistory() and ReportCounts() call Open() before each query.
 * Add() and the overload of SerialHistory() that takes a deadline wrap the first two and do not
 * use that deadline; the waits are bounded by the connect and statement time-outs from the
 * configuration.
 */
#include "recorddatabase.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <QVariant>

namespace {

// The history's fields and the table's columns, in one place.
struct Column {
    const char* name;
    const char* type;
};
// This order is both the CREATE TABLE column order and the order of the placeholders in Insert().
// Insert()'s addBindValue calls must follow it one for one, so a column added here needs its bind
// at the same place there.
constexpr Column Columns[] = {
    {"record_id", "uuid PRIMARY KEY"},
    {"start_utc", "timestamptz NOT NULL"},
    {"duration_s", "double precision"},
    {"version", "text"},
    {"com", "integer"},
    {"device", "text"},
    {"baud", "integer"},
    {"image_name", "text"},
    {"image_size", "bigint"},
    {"image_sha256", "text"},
    {"outcome", "text NOT NULL"},
    {"result", "text"},
    {"read_back", "text"},
    {"block_size", "integer"},
    {"line", "text"},
    {"fixture", "text"},
    {"shift", "text"},
    {"serial", "text"},
    {"attempt", "integer"},
    {"computer", "text"},
    {"os_user", "text"},
    {"stage", "text"},
    {"code", "text"},
    {"log", "text"},
};

// A JSON null or missing key becomes a null QVariant of the column's type, so the driver binds an
// SQL NULL of that type. Example: a record without "serial" binds a null text.
QVariant orNull(const QJsonValue& value, QMetaType type) {
    return value.isNull() || value.isUndefined() ? QVariant(type) : value.toVariant();
}

} // namespace

RecordDatabase::RecordDatabase(RecordsConfig config)
    : m_config(std::move(config)),
      m_connection(QStringLiteral("zidari-records-") + QUuid::createUuid().toString()) {}

RecordDatabase::~RecordDatabase() {
    {
        QSqlDatabase db = QSqlDatabase::database(m_connection, false);
        if (db.isValid()) db.close();
    }
    if (QSqlDatabase::contains(m_connection)) QSqlDatabase::removeDatabase(m_connection);
}

QString RecordDatabase::trouble(const QString& what, const QString& driverText) const {
    // The driver's words say why; the password is never among them (it is not ours to know).
    return QStringLiteral("%1 %2: %3").arg(what, m_config.describe(), driverText.trimmed());
}

bool RecordDatabase::exec(const QString& sql, QString& error) {
    QSqlQuery query(QSqlDatabase::database(m_connection, false));
    if (query.exec(sql)) return true;
    error = trouble(QStringLiteral("a query failed at"), query.lastError().text());
    return false;
}

bool RecordDatabase::Open(QString& error) {
    // The connection is registered under its name only once and reused after that. isValid() is
    // false when the QPSQL driver could not be loaded.
    QSqlDatabase db = QSqlDatabase::contains(m_connection)
                          ? QSqlDatabase::database(m_connection, false)
                          : QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), m_connection);
    if (!db.isValid()) {
        error = QStringLiteral("Qt's PostgreSQL driver is not installed (libqt6sql6-psql)");
        return false;
    }
    // An open connection whose setup has already succeeded is used as it is, so the tables are
    // checked once per connect.
    if (m_ready && db.isOpen()) return true;
    db.setHostName(m_config.host);
    db.setPort(m_config.port);
    db.setDatabaseName(m_config.database);
    db.setUserName(m_config.user);
    // connect_timeout is in seconds, while statement_timeout below is in milliseconds: a timeout
    // of 5 gives connect_timeout=5 and statement_timeout = 5000.
    db.setConnectOptions(QStringLiteral("connect_timeout=%1").arg(m_config.timeoutSeconds));
    if (!db.open()) {
        error = trouble(QStringLiteral("cannot reach"), db.lastError().text());
        return false;
    }
    QStringList columns;
    for (const Column& column : Columns)
        columns << QStringLiteral("%1 %2").arg(column.name, column.type);
    // Several computers may start at once: one of them creates the table, under a lock.
    if (!exec(QStringLiteral("SET statement_timeout = %1").arg(m_config.timeoutSeconds * 1000),
              error) ||
        !exec(QStringLiteral("BEGIN"), error) ||
        !exec(QStringLiteral("SELECT pg_advisory_xact_lock(7217001)"), error) ||
        !exec(QStringLiteral("CREATE TABLE IF NOT EXISTS zidari_schema (version integer NOT NULL)"),
              error) ||
        !exec(QStringLiteral("INSERT INTO zidari_schema (version) SELECT %1 WHERE NOT EXISTS "
                             "(SELECT 1 FROM zidari_schema)")
                  .arg(SchemaVersion),
              error) ||
        !exec(QStringLiteral("CREATE TABLE IF NOT EXISTS zidari_records (%1, received_utc "
                             "timestamptz NOT NULL DEFAULT now())")
                  .arg(columns.join(QStringLiteral(", "))),
              error) ||
        !exec(QStringLiteral("CREATE INDEX IF NOT EXISTS zidari_records_serial ON "
                             "zidari_records (serial, image_sha256)"),
              error) ||
        !exec(QStringLiteral("COMMIT"), error)) {
        db.close();
        return false;
    }
    m_ready = true;
    return true;
}

bool RecordDatabase::Insert(const QJsonObject& record, QString& error) {
    if (!Open(error)) return false;
    QStringList names, places;
    for (const Column& column : Columns) {
        names << QString::fromLatin1(column.name);
        places << QStringLiteral("?");
    }
    QSqlQuery query(QSqlDatabase::database(m_connection, false));
    // ON CONFLICT keeps a record sent twice, for instance again from the spool, to one row. The
    // second insert still succeeds and returns true.
    query.prepare(QStringLiteral("INSERT INTO zidari_records (%1) VALUES (%2) ON CONFLICT "
                                 "(record_id) DO NOTHING")
                      .arg(names.join(QStringLiteral(", ")), places.join(QStringLiteral(", "))));
    // The JSON record is not flat: port and image are nested objects, and its "user" key fills the
    // os_user column.
    const QJsonObject port = record["port"].toObject(), image = record["image"].toObject();
    const QMetaType text(QMetaType::QString), whole(QMetaType::Int), wide(QMetaType::LongLong),
        real(QMetaType::Double);
    // record_id, start and outcome are bound as plain strings without orNull. Their columns take
    // no NULL.
    query.addBindValue(record["record_id"].toString());
    query.addBindValue(record["start"].toString());
    query.addBindValue(orNull(record["duration_s"], real));
    query.addBindValue(orNull(record["version"], text));
    query.addBindValue(orNull(port["com"], whole));
    query.addBindValue(orNull(port["device"], text));
    query.addBindValue(orNull(port["baud"], whole));
    query.addBindValue(orNull(image["name"], text));
    query.addBindValue(orNull(image["size"], wide));
    query.addBindValue(orNull(image["sha256"], text));
    query.addBindValue(record["outcome"].toString());
    query.addBindValue(orNull(record["result"], text));
    query.addBindValue(orNull(record["read_back"], text));
    query.addBindValue(orNull(record["block_size"], whole));
    query.addBindValue(orNull(record["line"], text));
    query.addBindValue(orNull(record["fixture"], text));
    query.addBindValue(orNull(record["shift"], text));
    query.addBindValue(orNull(record["serial"], text));
    query.addBindValue(orNull(record["attempt"], whole));
    query.addBindValue(orNull(record["computer"], text));
    query.addBindValue(orNull(record["user"], text));
    query.addBindValue(orNull(record["stage"], text));
    query.addBindValue(orNull(record["code"], text));
    // The log array is stored as compact JSON text. A missing log gives "[]".
    query.addBindValue(
        QString::fromUtf8(QJsonDocument(record["log"].toArray()).toJson(QJsonDocument::Compact)));
    if (query.exec()) return true;
    error = trouble(QStringLiteral("a record could not be added to"), query.lastError().text());
    m_ready = false; // the connection may be gone: the next try connects anew
    return false;
}

std::optional<RecordDatabase::History>
RecordDatabase::SerialHistory(const QString& serial, const QString& sha256, QString& error) {
    if (!Open(error)) return std::nullopt;
    QSqlQuery query(QSqlDatabase::database(m_connection, false));
    query.prepare(QStringLiteral(
        "SELECT image_sha256, outcome, start_utc, line, fixture, computer FROM zidari_records "
        "WHERE serial = ? ORDER BY start_utc"));
    query.addBindValue(serial);
    if (!query.exec()) {
        error = trouble(QStringLiteral("cannot ask"), query.lastError().text());
        m_ready = false;
        return std::nullopt;
    }
    History history;
    while (query.next()) {
        // Runs with another image only tell whether any of them flashed. Runs with this image each
        // count as an attempt, and ORDER BY start_utc makes the latest flashed run the one kept.
        // Example: failed, flashed, flashed gives attempts 3 and the third run as flashed.
        if (query.value(0).toString() != sha256) {
            history.otherImages |= query.value(1).toString() == QLatin1String("flashed");
            continue;
        }
        ++history.attempts;
        if (query.value(1).toString() == QLatin1String("flashed"))
            history.flashed =
                Flashed{query.value(2).toDateTime().toUTC(), query.value(3).toString(),
                        query.value(4).toString(), query.value(5).toString()};
    }
    return history;
}

std::optional<QList<RecordDatabase::Counts>> RecordDatabase::ReportCounts(bool byShift,
                                                                          QString& error) {
    if (!Open(error)) return std::nullopt;
    QSqlQuery query(QSqlDatabase::database(m_connection, false));
    // Forward-only, since the rows are read once in order and not revisited.
    query.setForwardOnly(true);
    // A unit is its serial; a run without one is a unit of its own. Each unit's runs in the
    // order they started: the first tells the first pass.
    query.prepare(QStringLiteral(
        "WITH r AS (SELECT coalesce(line, '') AS line, coalesce(fixture, '') AS fixture, "
        "coalesce(computer, '') AS computer, coalesce(image_name, '') || ' ' || "
        "left(coalesce(image_sha256, ''), 8) AS image, CASE WHEN ? THEN coalesce(shift, '') ELSE "
        "to_char(start_utc AT TIME ZONE 'UTC', 'YYYY-MM-DD') END AS period, coalesce(serial, "
        "'#' || record_id::text) AS unit, outcome = 'flashed' AS ok, start_utc FROM "
        "zidari_records), u AS (SELECT line, fixture, computer, image, period, unit, count(*) "
        "FILTER (WHERE ok) AS flashed, count(*) FILTER (WHERE NOT ok) AS failed, (array_agg(ok "
        "ORDER BY start_utc))[1] AS first FROM r GROUP BY line, fixture, computer, image, "
        "period, unit) SELECT line, fixture, computer, image, period, count(*), count(*) FILTER "
        "(WHERE flashed > 0), sum(failed), count(*) FILTER (WHERE first), count(*) FILTER "
        "(WHERE flashed > 1) FROM u GROUP BY line, fixture, computer, image, period"));
    // The one bound value chooses the period, the shift's name when true and the UTC day when
    // false. Each unit is a serial, or a record id for a run without one. flashed counts units
    // with any flashed run, failed sums failed runs, firstPass counts units whose earliest run
    // flashed, and repeats counts units flashed more than once.
    query.addBindValue(byShift);
    if (!query.exec()) {
        error = trouble(QStringLiteral("cannot count in"), query.lastError().text());
        return std::nullopt;
    }
    // Example: serial A fails then flashes, serial B flashes twice, and one run without a serial
    // fails. That gives units 3, flashed 2, failed 2, firstPass 1 and repeats 1.
    QList<Counts> rows;
    while (query.next()) {
        Counts row;
        row.line = query.value(0).toString();
        row.fixture = query.value(1).toString();
        row.computer = query.value(2).toString();
        // The image column reads as the image's name, a space, and the first 8 digits of its
        // SHA-256.
        row.image = query.value(3).toString();
        row.period = query.value(4).toString();
        row.units = query.value(5).toInt();
        row.flashed = query.value(6).toInt();
        row.failed = query.value(7).toInt();
        row.firstPass = query.value(8).toInt();
        row.repeats = query.value(9).toInt();
        rows << row;
    }
    return rows;
}

RecordDatabase::Added RecordDatabase::Add(const QByteArray& line, QDeadlineTimer, QString& error) {
    // Every failure is reported as Failed, never as Refused. A duplicate that ON CONFLICT skipped
    // still comes back as New.
    return Insert(QJsonDocument::fromJson(line).object(), error) ? Added::New : Added::Failed;
}

std::optional<UnitHistory> RecordDatabase::SerialHistory(const QString& serial,
                                                         const QString& sha256, QDeadlineTimer,
                                                         QString& error) {
    // Converts the History into a UnitHistory field by field. The deadline is not passed on.
    const auto history = SerialHistory(serial, sha256, error);
    if (!history) return std::nullopt;
    UnitHistory unit;
    if (history->flashed)
        unit.flashed = UnitHistory::Flashed{history->flashed->start, history->flashed->line,
                                            history->flashed->fixture, history->flashed->computer};
    unit.attempts = history->attempts;
    unit.otherImages = history->otherImages;
    return unit;
}
