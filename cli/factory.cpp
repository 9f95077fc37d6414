/*
 * Ties zidari-flash to the factory's records at three points: CheckSerial before a run is sent,
 * Send after its record is in the local history, and Report on its own for --report. CheckSerial
 * takes the digest of the image the run will write and asks FactoryRecords whether this serial
 * already has it. It refuses with an exit status unless --again was given; otherwise it puts the
 * serial and its attempt number into the run's options. Send and Report fall back to the local
 * history, with a warning on stderr, when the records database is not configured or cannot be
 * used.
 */
#include "factory.h"

#include <QFile>
#include <QJsonDocument>

#include <cstdio>

#include "commandline.h"
#include "consoleview.h"
#include "exitstatus.h"
#include "factoryrecords.h"
#include "report.h"

namespace Factory {

namespace {

// Where a unit was flashed: its start in local time to the minute, then line and fixture. The
// computer's name is used only when both are empty. With line L1 and fixture F2 this gives the
// time, then " on L1, F2"; with no names at all, the time alone.
QString where(const RecordDatabase::Flashed& flashed) {
    QStringList place;
    for (const QString& name : {flashed.line, flashed.fixture})
        if (!name.isEmpty()) place << name;
    if (place.isEmpty() && !flashed.computer.isEmpty()) place << flashed.computer;
    return QStringLiteral("%1%2").arg(
        flashed.start.toLocalTime().toString(QStringLiteral("yyyy-MM-dd hh:mm")),
        place.isEmpty() ? QString() : QStringLiteral(" on ") + place.join(QStringLiteral(", ")));
}

} // namespace

std::optional<int> CheckSerial(const CommandLine& line, FactoryRecords& records, ConsoleView& view,
                               UpdateRun::Options& options) {
    // Without a serial there is nothing to check, and the options are left as they are.
    if (line.serial.isEmpty()) return std::nullopt;
    // The image the run will write, read now: the check is for these bytes.
    const QString sha256 = QString::fromLatin1(UpdateRun::TakeImage(options));
    // An empty digest skips the check, and the options get no serial or attempt.
    if (sha256.isEmpty()) return std::nullopt;

    const FactoryRecords::SerialCheck check = records.Check(line.serial, sha256);
    // The warning is given only when a database is configured but was not asked.
    if (!check.databaseAsked && records.configured())
        view.Say(QStringLiteral("[WARN] The records database was not asked (%1); serial %2 was "
                                "looked up in this computer's history only")
                     .arg(check.whyNotAsked, line.serial));
    if (check.flashed) {
        // Flashed with these very bytes: without --again nothing is sent, and AlreadyFlashed
        // becomes the exit status.
        if (!line.again) {
            std::fprintf(stderr,
                         "zidari-flash: serial %s was flashed with this image at %s: nothing was "
                         "sent (give --again to flash it again)\n",
                         qPrintable(line.serial), qPrintable(where(*check.flashed)));
            return ExitStatus::AlreadyFlashed;
        }
        view.Say(QStringLiteral("Serial %1 was flashed with this image at %2: flashing it again "
                                "(--again)")
                     .arg(line.serial, where(*check.flashed)));
    } else if (check.otherImages) {
        view.Say(QStringLiteral("Serial %1 was flashed with another image before: this is an "
                                "update")
                     .arg(line.serial));
    }
    options.serial = line.serial;
    // The attempt is one past the runs already recorded for the serial: the first run is 1, and
    // one after a single earlier run is 2.
    options.attempt = check.attempts + 1;
    return std::nullopt;
}

void Send(FactoryRecords& records, const RunRecord& record) {
    // Without a configured database the record stays in the local history; a warning is printed
    // only when configError says why.
    if (!records.configured()) {
        if (!records.configError().isEmpty())
            std::fprintf(stderr,
                         "zidari-flash: warning: ZIDARI_RECORDS: %s; the record is in the "
                         "local history only\n",
                         qPrintable(records.configError()));
        return;
    }
    QString why;
    // A failed send leaves the record in the spool folder named in the warning.
    if (!records.Send(record, why))
        std::fprintf(stderr,
                     "zidari-flash: warning: the record waits in %s until the records database "
                     "takes it (%s)\n",
                     qPrintable(records.spool().Folder()), qPrintable(why));
}

int Report(const CommandLine& line) {
    FactoryRecords records(line.historyPath, RecordsConfig::FromEnvironment());
    const auto period = line.byShift ? Report::Period::Shift : Report::Period::Day;
    std::optional<QList<Report::Row>> rows;
    if (records.configured()) {
        QString error;
        // What waits in this computer's spool belongs in the report too.
        records.SendPending(error);
        // The database gets 30 seconds. No rows means it failed, and the local history is used
        // instead.
        rows = Report::FromDatabase(*records.database(), period,
                                    QDeadlineTimer(std::chrono::seconds(30)), error);
        if (!rows)
            std::fprintf(stderr, "zidari-flash: warning: %s; this report is of %s only\n",
                         qPrintable(error), qPrintable(line.historyPath));
    } else if (!records.configError().isEmpty()) {
        std::fprintf(stderr,
                     "zidari-flash: warning: ZIDARI_RECORDS: %s; this report is of %s only\n",
                     qPrintable(records.configError()), qPrintable(line.historyPath));
    }
    // The fallback reads the history as one JSON object per line and skips lines that give no
    // object or an empty one. A file that cannot be opened gives a report with no records.
    if (!rows) {
        QList<QJsonObject> history;
        QFile file(line.historyPath);
        if (file.open(QIODevice::ReadOnly))
            while (!file.atEnd()) {
                const QJsonObject record = QJsonDocument::fromJson(file.readLine()).object();
                if (!record.isEmpty()) history << record;
            }
        rows = Report::FromRecords(history, period);
    }
    // CSV with --csv, otherwise a table, written to stdout as UTF-8. The status is 0 even when the
    // report fell back to the local history.
    const QString text = line.csv ? Report::Csv(*rows) : Report::Table(*rows);
    std::fwrite(text.toUtf8().constData(), 1, size_t(text.toUtf8().size()), stdout);
    return 0;
}

} // namespace Factory
