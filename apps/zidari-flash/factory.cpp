/*
 * Guards a single flash run with the factory's records, sends records to the database after it,
 * and prints the report. CheckRelease and CheckSerial each read the image's SHA-256 through
 * UpdateRun::TakeImage before anything is sent. Each then either returns an exit status that stops
 * the run or fills in the run's options and the sink's stamp. Send and SendAfter move spooled and
 * in-memory records towards the database within the caller's QDeadlineTimer budget, warning on
 * standard error about what was set aside or must wait. Report counts from the database when
 * ZIDARI_RECORDS gives a connection string, else from the local history file.
 */
#include "factory.h"

#include <QFile>
#include <QJsonDocument>

#include <cstdio>

#include "consoleview.h"
#include "factoryrecords.h"
#include "factorysink.h"
#include "flashcommandline.h"
#include "flashexitstatus.h"
#include "recorddatabase.h"
#include "recordspool.h"
#include "report.h"
#include "runrecord.h"

namespace Factory {

namespace {

// Gives the local start time as "yyyy-MM-dd hh:mm", followed by " on " and the line and fixture
// that are not empty. The computer is named only when both are empty. For example, line "L2", an
// empty fixture and computer "pc7" give "… on L2"; all three empty give the time alone.
QString where(const UnitHistory::Flashed& flashed) {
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
                               UpdateRun::Options& options, QDeadlineTimer budget) {
    // Without --serial there is nothing to check or claim, and the run goes ahead with no serial
    // or attempt in its options.
    if (line.serial.isEmpty()) return std::nullopt;
    // The image the run will write, read now: the check is for these bytes.
    const QString sha256 = QString::fromLatin1(UpdateRun::TakeImage(options));
    // An empty digest skips the check entirely, so options.serial and options.attempt stay unset.
    if (sha256.isEmpty()) return std::nullopt;

    const FactoryRecords::SerialCheck check =
        records.Check(line.serial, sha256, QStringLiteral("zidari-flash"), budget);
    // A claim that could not be attempted wins over every other field of the check and gives the
    // general Failed status, not AlreadyFlashed.
    if (!check.claimTrouble.isEmpty()) {
        std::fprintf(stderr, "zidari-flash: serial %s: %s: nothing was sent\n",
                     qPrintable(line.serial), qPrintable(check.claimTrouble));
        return ExitStatus::Failed;
    }
    // An unclaimed serial means another run on this computer holds the label (heldBy), so this one
    // must not write to a second unit under it.
    if (!check.claimed) {
        std::fprintf(stderr,
                     "zidari-flash: serial %s is held by %s on this computer now: nothing was "
                     "sent\n",
                     qPrintable(line.serial), qPrintable(check.heldBy));
        return ExitStatus::AlreadyFlashed;
    }
    // The warning is given only when a database is configured; without one, the local lookup is
    // the normal path and says nothing.
    if (!check.databaseAsked && records.configured())
        view.Say(QStringLiteral("[WARN] The records database was not asked (%1); serial %2 was "
                                "looked up in this computer's records only")
                     .arg(check.whyNotAsked, line.serial));
    // The same image on the same serial is refused unless --again was given; with --again, the
    // reason is put into options.againWhy for the record.
    if (check.flashed) {
        if (!line.again) {
            std::fprintf(stderr,
                         "zidari-flash: serial %s was flashed with this image at %s: nothing was "
                         "sent (give --again to flash it again)\n",
                         qPrintable(line.serial), qPrintable(where(*check.flashed)));
            return ExitStatus::AlreadyFlashed;
        }
        options.againWhy = QStringLiteral("--again on the command line");
        view.Say(QStringLiteral("Serial %1 was flashed with this image at %2: flashing it again "
                                "(--again)")
                     .arg(line.serial, where(*check.flashed)));
    } else if (check.otherImages) {
        view.Say(QStringLiteral("Serial %1 was flashed with another image before: this is an "
                                "update")
                     .arg(line.serial));
    }
    // Reached only after every refusal above, so a refused run never gets a serial or attempt. The
    // attempt counts on from the check, e.g. 2 earlier attempts make this attempt 3.
    options.serial = line.serial;
    options.attempt = check.attempts + 1;
    return std::nullopt;
}

std::optional<int> CheckRelease(const CommandLine& line, FactoryRecords& records,
                                UpdateRun::Options& options, QDeadlineTimer budget,
                                FactorySink& sink) {
    // Releases not required: no release check, and the sink gets no stamp.
    if (!line.releasesRequired) return std::nullopt;
    // Required releases need the database. The message shows the configuration error when there is
    // one, else says that ZIDARI_RECORDS is not set.
    if (!records.configured()) {
        std::fprintf(stderr,
                     "zidari-flash: releases are required (ZIDARI_RELEASES), but %s: nothing was "
                     "sent\n",
                     qPrintable(records.configError().isEmpty()
                                    ? QStringLiteral("no records database is set up "
                                                     "(ZIDARI_RECORDS)")
                                    : QStringLiteral("ZIDARI_RECORDS: ") + records.configError()));
        return ExitStatus::NotReleased;
    }
    // The image the run will write, read now: the release is checked for these bytes. One that
    // cannot be read or is refused is left to the run, which says why.
    const QString sha256 = QString::fromLatin1(UpdateRun::TakeImage(options));
    if (sha256.isEmpty()) return std::nullopt;
    // The verdict depends on the digest, the run's --line and the allowed lease age in hours.
    const ReleaseVerdict verdict =
        records.CheckRelease(sha256, options.line, line.leaseHours, budget);
    if (!verdict.mayFlash()) {
        std::fprintf(stderr, "zidari-flash: %s: nothing was sent\n", qPrintable(verdict.text()));
        return ExitStatus::NotReleased;
    }
    // A lease lets the run go ahead on the database's last answer, with a warning so the operator
    // knows it was not confirmed now.
    if (verdict.viaLease)
        std::fprintf(stderr, "zidari-flash: warning: %s\n", qPrintable(verdict.text()));
    // The lambda copies the verdict, so the stamp stays valid after this function returns.
    sink.setStamp([verdict](RunRecord& record) {
        record.releaseConfirmed = verdict.confirmed;
        record.releaseVia = verdict.viaLease ? QStringLiteral("lease") : QStringLiteral("database");
    });
    return std::nullopt;
}

namespace {

// Writes one warning line per reason, each naming the spool's set-aside folder.
void warnSetAside(const FactoryRecords& records, const QStringList& setAside) {
    for (const QString& why : setAside)
        std::fprintf(stderr, "zidari-flash: warning: a record was set aside in %s: %s\n",
                     qPrintable(records.spool().SetAsideFolder()), qPrintable(why));
}

} // namespace

// Without a configured database, the spool is left untouched.
void Send(FactoryRecords& records, QDeadlineTimer budget) {
    if (!records.configured()) return;
    warnSetAside(records, records.SendPending(budget, int(budget.remainingTime())).setAside);
}

// Records the sink could not spool are sent straight from memory first. `held` is checked again
// afterwards: if it is not empty, those records reached neither the spool nor the database. The
// spool is then drained with the time left, and the result tells only whether the direct send took
// this run's record.
bool SendAfter(const RunRecord& record, FactoryRecords& records, FactorySink& sink,
               QDeadlineTimer budget) {
    if (!records.configured()) return false;
    QList<FactorySink::Unspooled> held = sink.TakeUnspooled();
    const FactoryRecords::Sending direct = records.SendUnspooled(held, budget);
    warnSetAside(records, direct.setAside);
    if (!held.isEmpty())
        std::fprintf(stderr,
                     "zidari-flash: warning: the run's record could not be put into %s, and the "
                     "records database did not take it either (%s)\n",
                     qPrintable(records.spool().Folder()), qPrintable(direct.why));
    const FactoryRecords::Sending sending =
        records.SendPending(budget, int(budget.remainingTime()), nullptr, record.id);
    warnSetAside(records, sending.setAside);
    // An empty reason with records still waiting means the budget ran out before they could be
    // sent.
    if (sending.waiting > 0)
        std::fprintf(
            stderr,
            "zidari-flash: warning: %d record(s) wait in %s until the records database "
            "takes them (%s)\n",
            sending.waiting, qPrintable(records.spool().Folder()),
            qPrintable(sending.why.isEmpty() ? QStringLiteral("no time was left") : sending.why));
    return direct.taken.contains(record.id);
}

// Returns 0 once the report is printed, and NoReport when a configured database cannot be parsed
// or read.
int Report(const CommandLine& line) {
    const auto period = line.byShift ? Report::Period::Shift : Report::Period::Day;
    QList<Report::Row> rows;
    if (const QString connection = RecordsConfig::FromEnvironment(); !connection.isEmpty()) {
        // With a database set up, the report is the database's or none: a report of this
        // computer alone would pass for the factory's.
        QString error;
        const auto config = RecordsConfig::Parse(connection, error);
        if (!config) {
            std::fprintf(stderr, "zidari-flash: ZIDARI_RECORDS: %s: no report\n",
                         qPrintable(error));
            return ExitStatus::NoReport;
        }
        RecordDatabase database(*config);
        const auto counted = Report::FromDatabase(
            database, period, QDeadlineTimer(qint64(line.reportTimeoutSeconds) * 1000), error);
        if (!counted) {
            std::fprintf(stderr, "zidari-flash: no report: %s\n", qPrintable(error));
            return ExitStatus::NoReport;
        }
        rows = *counted;
        // Records still in the spool are counted only to warn that the database's figures leave
        // them out.
        if (const qsizetype waiting = RecordSpool().Pending().size(); waiting > 0)
            std::fprintf(stderr,
                         "zidari-flash: note: %lld record(s) of this computer wait in %s and are "
                         "not in this report yet\n",
                         qlonglong(waiting), qPrintable(RecordSpool().Folder()));
    } else {
        QList<QJsonObject> history;
        // A history file that cannot be opened gives an empty report rather than an error.
        QFile file(line.historyPath);
        if (file.open(QIODevice::ReadOnly))
            while (!file.atEnd()) {
                // Each line is parsed on its own; a line that is not a JSON object gives an empty
                // object and is skipped.
                const QJsonObject record = QJsonDocument::fromJson(file.readLine()).object();
                if (!record.isEmpty()) history << record;
            }
        rows = Report::FromRecords(history, period);
    }
    const QString text = line.csv ? Report::Csv(rows) : Report::Table(rows);
    // The UTF-8 bytes are written with their exact length rather than through a printf format.
    std::fwrite(text.toUtf8().constData(), 1, size_t(text.toUtf8().size()), stdout);
    return 0;
}

} // namespace Factory
