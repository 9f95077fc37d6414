#pragma once

#include <QDeadlineTimer>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

class RecordDatabase;

// What a line's quality engineer asks of the records: per line, fixture, computer and image, and
// per day or shift, how many units, how many flashed and how many failed runs, the first-pass
// yield, and the units flashed more than once. A unit is its serial; a run without a serial is
// a unit of its own.
namespace Report {

enum class Period { Day, Shift };

struct Row {
    QString line, fixture, computer, image, period;
    int units = 0;     // distinct units
    int flashed = 0;   // units flashed at least once
    int failed = 0;    // runs that did not flash
    int firstPass = 0; // units whose first run flashed
    int repeats = 0;   // units flashed more than once
};

// From history records (the local history, one JSON object each).
QList<Row> FromRecords(const QList<QJsonObject>& records, Period period);
// From the factory's database, which keeps the counts as records arrive: a report reads counts,
// never records, and needs SELECT on them only.
std::optional<QList<Row>> FromDatabase(RecordDatabase& database, Period period,
                                       QDeadlineTimer deadline, QString& error);

QString Table(const QList<Row>& rows);
QString Csv(const QList<Row>& rows);

} // namespace Report
