#include "acts.h"

#include <QDate>
#include <QMap>
#include <QTextStream>
#include <QTimeZone>

#include <cstdio>

#include "databaserole.h"
#include "harmless.h"
#include "recorddatabase.h"
#include "releasecommandline.h"
#include "releaseexitstatus.h"
#include "releaseimage.h"
#include "runrecord.h"
#include "texttable.h"

namespace ReleaseActs {

namespace {

using Mode = ReleaseCommand::Mode;
using Lines = RecordDatabase::Lines;

void Complain(const QString& text) {
    std::fprintf(stderr, "zidari-release: %s\n", qPrintable(text));
}

// What an act is called in a refusal, and the group whose grants it needs.
struct Need {
    const char* doing;
    const char* group;
};

Need NeedOf(Mode mode) {
    switch (mode) {
    case Mode::Release: return {"release images", "zidari_engineer"};
    case Mode::Recall: return {"recall images", "zidari_engineer"};
    case Mode::List: return {"list the releases", "zidari_reader"};
    case Mode::Units: return {"list the units flashed with an image", "zidari_reader"};
    case Mode::Audit: return {"audit the records", "zidari_reader"};
    case Mode::Retention: return {"drop months of records", "zidari_owner"};
    case Mode::Setup: return {"set up the records database", nullptr};
    case Mode::Help:
    case Mode::Version: break;
    }
    return {"", nullptr};
}

// Times as a reader takes them in a table: local, to the minute; CSV gets them exact, in UTC.
// Made from the date's and time's numbers: a list of a quarter of a million units must not spend
// its seconds in the general formatting, nor in the C library's time zone at every row.
QString Stamp(const QDateTime& utc, const char* format) {
    const QDate d = utc.date();
    const QTime t = utc.time();
    char text[32];
    std::snprintf(text, sizeof text, format, d.year(), d.month(), d.day(), t.hour(), t.minute(),
                  t.second());
    return QString::fromLatin1(text);
}
QString Utc(const QDateTime& time) {
    return time.isValid() ? Stamp(time.toUTC(), "%04d-%02d-%02dT%02d:%02d:%02dZ") : QString();
}
QString Local(const QDateTime& time) {
    if (!time.isValid()) return {};
    static const QTimeZone zone = QTimeZone::systemTimeZone();
    const QDateTime utc = time.toUTC();
    return Stamp(utc.addSecs(zone.offsetFromUtc(utc)), "%04d-%02d-%02d %02d:%02d");
}

QString Who(const QString& role, const QString& account) {
    return account.isEmpty() || account == role ? role
                                                : QStringLiteral("%1 (%2)").arg(role, account);
}

// Lines as a list a reader can split: a name with a comma or a quote is quoted.
QString LinesOf(const QStringList& lines) {
    if (lines.isEmpty()) return QStringLiteral("(every line)");
    QStringList names;
    for (const QString& line : lines)
        names << (line.contains(',') || line.contains('"')
                      ? '"' + QString(line).replace('"', QStringLiteral("\"\"")) + '"'
                      : line);
    return names.join(QStringLiteral(", "));
}

class Act {
public:
    // `image`: the image to release, checked before; an image refused never gets this far.
    Act(const ReleaseCommand& command, RecordsConfig config, std::optional<ReleaseImage> image)
        : m_command(command), m_image(std::move(image)), m_database(std::move(config)),
          m_deadline(qint64(command.timeoutSeconds) * 1000), m_need(NeedOf(command.mode)),
          m_out(stdout) {}

    int run() {
        if (m_command.mode == Mode::Setup) return setup();
        QString error;
        if (!m_database.Open(m_deadline, error)) return failed(error, false);
        switch (m_command.mode) {
        case Mode::Release: return release();
        case Mode::Recall: return recall();
        case Mode::List: return list();
        case Mode::Units: return units();
        case Mode::Audit: return audit();
        case Mode::Retention: return retention();
        case Mode::Setup:
        case Mode::Help:
        case Mode::Version: break;
        }
        return ReleaseStatus::Usage;
    }

private:
    // The database did not do the act: said as a refusal by its grants when the role lacks the
    // group the act needs, else in the database's own words. `reached`: the database answered
    // and the act itself was refused, rather than the database being away or not ready.
    int failed(const QString& error, bool reached) {
        // A database that did not answer in time refused nothing: asking who we are would only
        // wait as long again, past --timeout.
        if (!reached || m_deadline.hasExpired()) {
            Complain(error);
            return ReleaseStatus::DatabaseUnusable;
        }
        QString why;
        const auto role = DatabaseRole::Ask(m_database.config(), m_deadline, why);
        if (role && !permitted(*role)) {
            Complain(QStringLiteral("the role %1 may not %2: %3")
                         .arg(role->name, QString::fromLatin1(m_need.doing), needs()));
            return ReleaseStatus::NotPermitted;
        }
        Complain(error);
        return reached && role && !m_deadline.hasExpired() ? ReleaseStatus::Refused
                                                           : ReleaseStatus::DatabaseUnusable;
    }

    bool permitted(const DatabaseRole& role) const {
        if (m_command.mode == Mode::Setup)
            return role.superuser || (role.createRole && role.ownsDatabase);
        return role.isIn(QString::fromLatin1(m_need.group));
    }

    QString needs() const {
        if (m_command.mode == Mode::Setup)
            return QStringLiteral("that is for a superuser, or the database's owner with "
                                  "CREATEROLE");
        if (m_command.mode == Mode::Retention)
            return QStringLiteral("that is the database's owner's (zidari_owner)");
        return QStringLiteral("it needs %1").arg(QString::fromLatin1(m_need.group));
    }

    int setup() {
        QString error;
        const auto summary = m_database.Setup(RunRecord::CurrentUser(), m_deadline, error);
        if (!summary) return failed(error, true);
        Say(QStringLiteral("%1 is set up: %2. Its login roles are granted zidari_station, "
                           "zidari_engineer or zidari_reader\n")
                .arg(m_database.config().describe(), *summary));
        return ReleaseStatus::Done;
    }

    int release() {
        RecordDatabase::ReleaseInfo info;
        info.sha256 = m_image->sha256;
        info.name = m_image->name;
        info.size = m_image->size;
        info.partId = m_image->partId;
        info.lines = m_command.lines;
        info.note = m_command.note;
        QString error;
        const auto how = m_command.linesGiven == ReleaseCommand::Lines::Add       ? Lines::Add
                         : m_command.linesGiven == ReleaseCommand::Lines::Replace ? Lines::Replace
                                                                                  : Lines::New;
        const auto released =
            m_database.Release(info, how, RunRecord::CurrentUser(), m_deadline, error);
        if (!released) return failed(error, true);
        // A release replaces the image's last one, its lines and note included: said, so that
        // nothing it no longer says is dropped unseen.
        if (const auto& before = released->replaced)
            Say(QStringLiteral("This replaces its release of %1 by %2 for %3%4\n")
                    .arg(Local(before->releasedAt), Who(before->releasedBy, before->account),
                         LinesOf(before->lines),
                         before->note.isEmpty() ? QString()
                                                : QStringLiteral(" (note: %1)").arg(before->note)));
        info.lines = released->lines;
        // As the database keeps it: when, and which role.
        QString when;
        if (const auto state = m_database.ReleaseState(info.sha256, QString(), m_deadline, error))
            when = QStringLiteral(" at %1 by %2")
                       .arg(Local(state->release.releasedAt),
                            Who(state->release.releasedBy, state->release.account));
        Say(QStringLiteral("Released %1 (%2 bytes, part %3, SHA-256 %4) for %5%6\n")
                .arg(info.name)
                .arg(info.size)
                .arg(*info.partId)
                .arg(info.sha256, LinesOf(info.lines), when));
        return ReleaseStatus::Done;
    }

    int recall() {
        QString error;
        const auto recalled = m_database.Recall(m_command.image, RunRecord::CurrentUser(),
                                                m_command.reason, m_deadline, error);
        if (!recalled) return failed(error, true);
        Say(QStringLiteral("Recalled %1: %2\nThe units flashed with it: zidari-release --units "
                           "%1\n")
                .arg(*recalled, Harmless(m_command.reason)));
        return ReleaseStatus::Done;
    }

    int list() {
        QString error;
        const auto releases = m_database.ListReleases(m_deadline, error);
        if (!releases) return failed(error, true);
        const bool csv = m_command.csv;
        TextTable table;
        table.heads = csv ? QStringList{"name",  "sha256",      "size",        "part_id",
                                        "lines", "released_at", "released_by", "released_account",
                                        "note",  "recalled_at", "recalled_by", "recalled_account",
                                        "reason"}
                          : QStringList{"NAME", "SHA-256", "BYTES",    "PART", "LINES", "RELEASED",
                                        "BY",   "NOTE",    "RECALLED", "BY",   "WHY"};
        if (!csv) table.rightAligned = {2};
        // CSV keeps times exact and a role apart from its account, for a spreadsheet to sort by;
        // the table shows local times and who in one column.
        const auto when = [csv](const QDateTime& at) { return csv ? Utc(at) : Local(at); };
        const auto who = [csv](const QString& by, const QString& account) {
            return csv ? QStringList{by, account} : QStringList{Who(by, account)};
        };
        for (const RecordDatabase::ReleaseInfo& r : *releases) {
            const auto recall = r.recalled.value_or(RecordDatabase::Recalled{});
            table.rows << (QStringList{r.name, r.sha256, QString::number(r.size),
                                       r.partId ? QString::number(*r.partId) : QString(),
                                       LinesOf(r.lines), when(r.releasedAt)}
                           << who(r.releasedBy, r.account) << r.note << when(recall.at)
                           << who(recall.by, recall.account) << recall.reason);
        }
        if (csv)
            table.writeCsv(m_out);
        else
            table.writeTable(m_out, QStringLiteral("(no image was released yet)"));
        return ReleaseStatus::Done;
    }

    // The image's whole SHA-256: given, or the one released image whose SHA-256 begins with the
    // digits given. Nothing when there is none or more than one, with a status.
    std::optional<QString> wholeSha256(int& status) {
        if (m_command.image.size() == 64) return m_command.image;
        QString error;
        const auto releases = m_database.ListReleases(m_deadline, error);
        if (!releases) {
            status = failed(error, true);
            return std::nullopt;
        }
        QStringList found;
        for (const RecordDatabase::ReleaseInfo& r : *releases)
            if (r.sha256.startsWith(m_command.image) && !found.contains(r.sha256))
                found << r.sha256;
        if (found.size() == 1) return found.first();
        Complain(found.isEmpty()
                     ? QStringLiteral("no released image's SHA-256 begins with %1 (an image "
                                      "never released is named by its whole SHA-256)")
                           .arg(m_command.image)
                     : QStringLiteral("%1 released images' SHA-256 begin with %2: give more of "
                                      "its digits")
                           .arg(found.size())
                           .arg(m_command.image));
        status = ReleaseStatus::Refused;
        return std::nullopt;
    }

    int units() {
        int status = ReleaseStatus::Done;
        const auto sha256 = wholeSha256(status);
        if (!sha256) return status;
        QString error;
        const auto units = m_database.UnitsFlashedWith(*sha256, m_deadline, error);
        if (!units) return failed(error, true);
        const bool csv = m_command.csv;
        TextTable table;
        table.rows.reserve(units->size());
        table.heads = csv ? QStringList{"serial",   "last_flashed", "line",         "fixture",
                                        "computer", "runs",         "flashed_runs", "recalled"}
                          : QStringList{"SERIAL",   "LAST FLASHED", "LINE",    "FIXTURE",
                                        "COMPUTER", "RUNS",         "FLASHED", "RECALLED"};
        if (!csv) table.rightAligned = {5, 6};
        for (const RecordDatabase::Unit& u : *units) {
            // The table names recalled images by their first digits, as --units and --recall
            // take them; the CSV by the whole SHA-256.
            QStringList recalled;
            for (const QString& sha256 : u.recalled)
                recalled << (csv ? sha256 : sha256.left(8));
            table.rows << QStringList{u.serial,
                                      csv ? Utc(u.lastFlashed) : Local(u.lastFlashed),
                                      u.line,
                                      u.fixture,
                                      u.computer,
                                      QString::number(u.runs),
                                      QString::number(u.flashedRuns),
                                      recalled.join(' ')};
        }
        if (csv) {
            table.writeCsv(m_out);
            return ReleaseStatus::Done;
        }
        table.writeTable(m_out, QStringLiteral("(no unit was flashed with this image)"));
        Say(QStringLiteral("%1 unit(s) flashed with %2\n").arg(units->size()).arg(*sha256));
        return ReleaseStatus::Done;
    }

    int audit() {
        QString error;
        const auto findings = m_database.Audit(m_deadline, error);
        if (!findings) return failed(error, true);
        QMap<QString, int> problems;
        QStringList lines, notes;
        for (const RecordDatabase::Finding& f : *findings) {
            QStringList place;
            if (!f.chainId.isEmpty()) place << QStringLiteral("chain %1").arg(f.chainId);
            if (f.seq >= 0) place << QStringLiteral("place %1").arg(f.seq);
            if (!f.recordId.isEmpty()) place << QStringLiteral("record %1").arg(f.recordId);
            if (f.start.isValid()) place << Utc(f.start);
            const QString line =
                QStringLiteral("%1: %2%3")
                    .arg(f.kind, f.what,
                         place.isEmpty()
                             ? QString()
                             : QStringLiteral(" (%1)").arg(place.join(QStringLiteral(", "))));
            if (f.problem()) {
                ++problems[f.kind];
                lines << line;
            } else {
                notes << line;
            }
        }
        // What is wrong first: a long list of healthy chains must not hide it.
        for (const QString& line : lines + notes)
            Say(line + '\n');
        if (problems.isEmpty()) {
            Say(QStringLiteral("audit: nothing removed, edited or inserted out of its place\n"));
            return ReleaseStatus::Done;
        }
        QStringList counts;
        int total = 0;
        for (auto it = problems.cbegin(); it != problems.cend(); ++it) {
            counts << QStringLiteral("%1 %2").arg(it.value()).arg(it.key());
            total += it.value();
        }
        Say(QStringLiteral("audit: %1 finding(s): %2\n")
                .arg(total)
                .arg(counts.join(QStringLiteral(", "))));
        return ReleaseStatus::AuditFound;
    }

    int retention() {
        // A month goes when all of it is older than the months kept: it ended on or before
        // this day that many months ago.
        const QDate before =
            QDateTime::currentDateTimeUtc().date().addMonths(-m_command.retentionMonths);
        QString error;
        const auto dropped =
            m_database.DropMonthsBefore(before, RunRecord::CurrentUser(), m_deadline, error);
        if (!dropped) return failed(error, true);
        Say(QStringLiteral("Dropped %1 month(s) of records that ended on or before %2 (older "
                           "than %3 months); what each computer's chain lost is kept for the "
                           "audit\n")
                .arg(*dropped)
                .arg(before.toString(Qt::ISODate))
                .arg(m_command.retentionMonths));
        return ReleaseStatus::Done;
    }

    void Say(const QString& text) { m_out << text; }

    const ReleaseCommand& m_command;
    const std::optional<ReleaseImage> m_image;
    RecordDatabase m_database;
    QDeadlineTimer m_deadline;
    Need m_need;
    QTextStream m_out; // standard output, UTF-8
};

} // namespace

int Run(const ReleaseCommand& command) {
    // The image first: a refused one needs no database to be refused.
    std::optional<ReleaseImage> image;
    if (command.mode == Mode::Release) {
        QString refusal;
        image = ReleaseImage::Check(command.imagePath, refusal);
        if (!image) {
            Complain(refusal + QStringLiteral(": nothing was released"));
            return ReleaseStatus::ImageRefused;
        }
    }
    const QString connection = RecordsConfig::FromEnvironment();
    if (connection.isEmpty()) {
        Complain(QStringLiteral("ZIDARI_RECORDS is not set: it names the records database, "
                                "postgresql://role@host/database"));
        return ReleaseStatus::DatabaseUnusable;
    }
    QString error;
    const auto config = RecordsConfig::Parse(connection, error);
    if (!config) {
        Complain(QStringLiteral("ZIDARI_RECORDS: %1").arg(error));
        return ReleaseStatus::DatabaseUnusable;
    }
    return Act(command, *config, image).run();
}

} // namespace ReleaseActs
