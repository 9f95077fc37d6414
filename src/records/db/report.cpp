/*
 * Counts runs into report rows, either from local history records or from the counts the database
 * keeps, and prints them through TextTable as a padded table or as CSV. FromRecords groups records
 * by line, fixture, computer, image and period, then by unit within each group. FromDatabase
 * converts ReportCounts rows and sorts them into the same order, so Table and Csv get alike rows
 * from either source.
 */
#include "report.h"

#include <QDateTime>
#include <QMap>
#include <QTextStream>

#include <algorithm>
#include <climits>
#include <tuple>

#include "recorddatabase.h"
#include "texttable.h"

namespace Report {

namespace {

// A shift is the record's shift text as written; a day is the UTC date of the run's start,
// whatever the computer's time zone.
QString periodOf(const QJsonObject& record, Period period) {
    if (period == Period::Shift) return record["shift"].toString();
    return QDateTime::fromString(record["start"].toString(), Qt::ISODateWithMs)
        .toUTC()
        .date()
        .toString(Qt::ISODate);
}

// An image is its name plus the first 8 hex digits of its SHA-256, so two builds that share a name
// stay apart.
QString imageOf(const QJsonObject& record) {
    const QJsonObject image = record["image"].toObject();
    return image["name"].toString() + QStringLiteral(" ") + image["sha256"].toString().left(8);
}

// Yield is first-pass units over units, to one decimal: 3 of 4 gives "75.0". A row with no units
// shows "-" instead of dividing by zero.
QStringList cells(const Row& row) {
    const QString yield = row.units == 0
                              ? QStringLiteral("-")
                              : QString::number(100.0 * row.firstPass / row.units, 'f', 1);
    return {row.line,
            row.fixture,
            row.computer,
            row.image,
            row.period,
            QString::number(row.units),
            QString::number(row.flashed),
            QString::number(row.failed),
            yield,
            QString::number(row.repeats)};
}

// Columns 5 to 9 hold the numbers that tableOf right-aligns.
const QStringList Heads = {"LINE",  "FIXTURE", "COMPUTER", "IMAGE",        "PERIOD",
                           "UNITS", "FLASHED", "FAILED",   "FIRST-PASS %", "FLASHED TWICE+"};

} // namespace

QList<Row> FromRecords(const QList<QJsonObject>& records, Period period) {
    // Each group's units, and each unit's first run: its first attempt (a record without one
    // after those with one), then the one that started first, as the database counts them.
    using Group = std::tuple<QString, QString, QString, QString, QString>;
    struct Unit {
        std::pair<qint64, QString> first; // attempt, start
        bool firstFlashed = false;
        int flashed = 0, failed = 0;
    };
    QMap<Group, QMap<QString, Unit>> groups;
    for (const QJsonObject& record : records) {
        const Group key{record["line"].toString(), record["fixture"].toString(),
                        record["computer"].toString(), imageOf(record), periodOf(record, period)};
        const QString serial = record["serial"].toString();
        // A run without a serial is keyed by '#' plus its record_id and start, so each such run
        // counts as a unit of its own.
        const QString unitKey =
            serial.isEmpty()
                ? QStringLiteral("#") + record["record_id"].toString() + record["start"].toString()
                : serial;
        Unit& unit = groups[key][unitKey];
        const bool flashed = record["outcome"].toString() == QLatin1String("flashed");
        // A missing attempt counts as INT_MAX, which orders the run after every numbered one; runs
        // with equal attempts compare by their start strings.
        const std::pair<qint64, QString> run{
            record["attempt"].isDouble() ? qint64(record["attempt"].toDouble()) : INT_MAX,
            record["start"].toString()};
        // An empty start in first marks a unit not seen before.
        if (unit.first.second.isEmpty() || run < unit.first) {
            unit.first = run;
            unit.firstFlashed = flashed;
        }
        (flashed ? unit.flashed : unit.failed) += 1;
    }
    QList<Row> rows;
    for (auto group = groups.cbegin(); group != groups.cend(); ++group) {
        Row row;
        std::tie(row.line, row.fixture, row.computer, row.image, row.period) = group.key();
        // One unit whose runs were failed, flashed, flashed, with attempt 1 the failure, adds 1
        // unit, 1 flashed, 1 failed, 0 first-pass and 1 repeat.
        for (const Unit& unit : group.value()) {
            ++row.units;
            row.flashed += unit.flashed > 0;
            row.failed += unit.failed;
            row.firstPass += unit.firstFlashed;
            row.repeats += unit.flashed > 1;
        }
        rows << row;
    }
    return rows;
}

std::optional<QList<Row>> FromDatabase(RecordDatabase& database, Period period,
                                       QDeadlineTimer deadline, QString& error) {
    // The same counting as FromRecords, kept by the database as each record arrives (late ones
    // too): a report over years of runs reads a row a group.
    const auto counts = database.ReportCounts(period == Period::Shift, deadline, error);
    if (!counts) return std::nullopt;
    QList<Row> rows;
    for (const RecordDatabase::Counts& c : *counts)
        rows << Row{c.line,  c.fixture, c.computer, c.image,     c.period,
                    c.units, c.flashed, c.failed,   c.firstPass, c.repeats};
    // In the order FromRecords gives, whatever the database's collation.
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        return std::tie(a.line, a.fixture, a.computer, a.image, a.period) <
               std::tie(b.line, b.fixture, b.computer, b.image, b.period);
    });
    return rows;
}

namespace {

TextTable tableOf(const QList<Row>& rows) {
    TextTable table;
    table.heads = Heads;
    for (const Row& row : rows)
        table.rows << cells(row);
    table.rightAligned = {5, 6, 7, 8, 9}; // the numbers
    return table;
}

} // namespace

QString Table(const QList<Row>& rows) {
    QString text;
    QTextStream out(&text);
    // The placeholder appears under the heads only when there are no rows.
    tableOf(rows).writeTable(out, QStringLiteral("(no records)"));
    out.flush();
    return text;
}

QString Csv(const QList<Row>& rows) {
    QString text;
    QTextStream out(&text);
    tableOf(rows).writeCsv(out);
    out.flush();
    return text;
}

} // namespace Report
