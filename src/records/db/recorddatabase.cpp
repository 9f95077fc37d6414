#include "recorddatabase.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <functional>
#include <mutex>
#include <thread>

#include "recordschema.h"

namespace {

QStringList fromJsonArray(const QString& text) {
    QStringList list;
    for (const QJsonValue& value : QJsonDocument::fromJson(text.toUtf8()).array())
        list << value.toString();
    return list;
}

PgParam orNull(const std::optional<qint64>& number) {
    return number ? PgParam(*number) : PgParam::Null();
}

} // namespace

RecordDatabase::RecordDatabase(RecordsConfig config) : m_pg(std::move(config)) {}

QString RecordDatabase::where(const QString& words) const {
    return QStringLiteral("%1: %2").arg(config().describe(), words);
}

bool RecordDatabase::Open(QDeadlineTimer deadline, QString& error) {
    PgError failure;
    if (!m_pg.Connect(deadline, failure)) {
        error = where(failure.message);
        return false;
    }
    if (m_checked == m_pg.generation()) return true;
    // A database of version 1 or 2 keeps its version in public, where it had everything.
    auto found =
        m_pg.Query("SELECT max(m.version) FROM zidari.migrations AS m", {}, deadline, failure);
    if (!found && (failure.sqlState == "42P01" || failure.sqlState == "3F000"))
        found = m_pg.Query("SELECT max(s.version) FROM public.zidari_schema AS s", {}, deadline,
                           failure);
    const int version = found && !found->isNull(0, 0) ? int(found->number(0, 0)) : 0;
    if (!found && failure.sqlState == "42501") {
        error = where(failure.message + QStringLiteral(" (the role needs zidari_station, "
                                                       "zidari_engineer or zidari_reader)"));
    } else if (!found && failure.sqlState != "42P01") {
        error = where(failure.message);
    } else if (version == 0) {
        error = QStringLiteral("%1 has no ZIDARI schema yet: its owner makes it with "
                               "zidari-release --setup")
                    .arg(config().describe());
    } else if (version < RecordSchema::Version) {
        error = where(QStringLiteral("its schema is version %1; this program writes version %2: "
                                     "its owner upgrades it with zidari-release --setup")
                          .arg(version)
                          .arg(RecordSchema::Version));
    } else if (version > RecordSchema::Version) {
        error = where(QStringLiteral("its schema version %1 is newer than this program's %2: "
                                     "update this program; records wait in the spool")
                          .arg(version)
                          .arg(RecordSchema::Version));
    } else {
        m_checked = m_pg.generation();
        return true;
    }
    return false;
}

std::optional<PgResult> RecordDatabase::query(const char* sql, const QList<PgParam>& params,
                                              QDeadlineTimer deadline, QString& error,
                                              PgError* failure) {
    PgError trouble;
    if (!Open(deadline, error)) {
        if (failure) *failure = trouble; // the database is away or not ready: nothing refused
        return std::nullopt;
    }
    auto result = m_pg.Query(sql, params, deadline, trouble);
    if (!result) error = where(trouble.message);
    if (failure) *failure = trouble;
    return result;
}

// A release or a recall is made in a transaction of its own that only this program commits,
// and the server looks every second whether the program is still there: one stopped while its
// act waits (for a lock another release holds, a frozen disk) ends its session, and the act is
// undone, instead of being done afterwards, unseen, by a session nobody reads any more.
std::optional<PgResult> RecordDatabase::act(const char* sql, const QList<PgParam>& params,
                                            QDeadlineTimer deadline, QString& error) {
    if (!query("BEGIN", {}, deadline, error) ||
        !query("SET LOCAL client_connection_check_interval = '1s'", {}, deadline, error))
        return std::nullopt;
    auto result = query(sql, params, deadline, error);
    PgError unused;
    if (!result) {
        m_pg.Query("ROLLBACK", {}, deadline, unused);
        return std::nullopt;
    }
    if (!query("COMMIT", {}, deadline, error)) return std::nullopt;
    return result;
}

namespace {

QByteArray withoutLineEnd(const QByteArray& jsonLine) {
    QByteArray body = jsonLine;
    while (body.endsWith('\n') || body.endsWith('\r'))
        body.chop(1);
    return body;
}

} // namespace

RecordDatabase::Added RecordDatabase::Add(const QByteArray& jsonLine, QDeadlineTimer deadline,
                                          QString& error) {
    const QByteArray body = withoutLineEnd(jsonLine);
    if (body.contains('\0')) {
        error =
            QStringLiteral("%1 refuses the record: it holds a NUL byte").arg(config().describe());
        return Added::Refused;
    }
    PgError failure;
    const auto added =
        query("SELECT zidari.add_record($1::text)", {body}, deadline, error, &failure);
    if (added) return added->flag(0, 0) ? Added::New : Added::Known;
    if (failure.refusesData()) {
        error =
            QStringLiteral("%1 refuses the record: %2").arg(config().describe(), failure.message);
        return Added::Refused;
    }
    return Added::Failed;
}

std::optional<QList<RecordDatabase::Outcome>>
RecordDatabase::AddMany(const QList<QByteArray>& jsonLines, QDeadlineTimer deadline,
                        QString& error) {
    // As an array's text, {"...","..."}: every record's bytes as they are. One that cannot be
    // text (a NUL byte, bytes that are no UTF-8) goes alone, for the database's own words.
    QList<Outcome> outcomes(jsonLines.size(), Outcome{Added::New, {}});
    QList<qsizetype> inBatch;
    QByteArray array = "{";
    for (qsizetype i = 0; i < jsonLines.size(); ++i) {
        const QByteArray body = withoutLineEnd(jsonLines[i]);
        if (body.contains('\0') || QString::fromUtf8(body).toUtf8() != body) {
            outcomes[i].added = Add(body, deadline, outcomes[i].why);
            if (outcomes[i].added == Added::Failed) return std::nullopt;
            continue;
        }
        if (!inBatch.isEmpty()) array += ',';
        array += '"' + QByteArray(body).replace('\\', "\\\\").replace('"', "\\\"") + '"';
        inBatch << i;
    }
    array += '}';
    if (inBatch.isEmpty()) return outcomes;
    PgError failure;
    const auto added =
        query("SELECT r.added, r.refused_why FROM zidari.add_records($1::text[]) AS r", {array},
              deadline, error, &failure);
    if (!added && failure.refusesData()) {
        // Refused as a whole, by something no single record was blamed for: each alone, so
        // that the one at fault is set aside and the others go in.
        for (const qsizetype i : inBatch)
            if ((outcomes[i].added = Add(jsonLines[i], deadline, outcomes[i].why)) == Added::Failed)
                return std::nullopt;
        return outcomes;
    }
    if (!added || added->rows() != inBatch.size()) {
        if (added) error = where(QStringLiteral("the server answered for some records only"));
        return std::nullopt;
    }
    for (int row = 0; row < added->rows(); ++row) {
        Outcome& outcome = outcomes[inBatch[row]];
        if (added->isNull(row, 0)) {
            outcome.added = Added::Refused;
            outcome.why = QStringLiteral("%1 refuses the record: %2")
                              .arg(config().describe(), added->text(row, 1));
        } else {
            outcome.added = added->flag(row, 0) ? Added::New : Added::Known;
        }
    }
    return outcomes;
}

std::optional<RecordDatabase::History> RecordDatabase::SerialHistory(const QString& serial,
                                                                     const QString& sha256,
                                                                     QDeadlineTimer deadline,
                                                                     QString& error) {
    const auto found = query("SELECT h.image_sha256, h.runs, h.flashed_runs, h.last_flashed, "
                             "h.line, h.fixture, h.computer FROM zidari.serial_history($1::text) "
                             "AS h",
                             {serial}, deadline, error);
    if (!found) return std::nullopt;
    History history;
    for (int row = 0; row < found->rows(); ++row) {
        const bool flashed = found->number(row, 2) > 0;
        if (found->text(row, 0) != sha256) {
            history.otherImages |= flashed;
            continue;
        }
        history.attempts = int(found->number(row, 1));
        if (flashed)
            history.flashed = Flashed{found->time(row, 3), found->text(row, 4), found->text(row, 5),
                                      found->text(row, 6)};
    }
    return history;
}

std::optional<QList<RecordDatabase::Counts>>
RecordDatabase::ReportCounts(bool byShift, QDeadlineTimer deadline, QString& error) {
    // The image as a report names it: its name and the first 8 digits of its SHA-256.
    PgError failure;
    const auto found =
        query("SELECT c.line, c.fixture, c.computer, c.image_name || ' ' || left(c.image_sha256, "
              "8), c.period, sum(c.units), sum(c.flashed), sum(c.failed), sum(c.first_pass), "
              "sum(c.repeats) FROM zidari.counts AS c WHERE c.kind = $1::text GROUP BY 1, 2, 3, "
              "4, 5",
              {byShift ? "shift" : "day"}, deadline, error, &failure);
    if (!found && failure.sqlState == "42501") {
        // Said as a refusal by the grants, naming who and what it needs.
        PgError unused;
        const auto role = m_pg.Query("SELECT session_user", {}, deadline, unused);
        const QString who = role ? QStringLiteral("the role %1").arg(role->text(0, 0))
                                 : QStringLiteral("this role");
        error = where(QStringLiteral("%1 may not read the report: it needs zidari_reader (%2)")
                          .arg(who, failure.message));
    }
    if (!found) return std::nullopt;
    QList<Counts> rows;
    for (int row = 0; row < found->rows(); ++row)
        rows << Counts{found->text(row, 0),        found->text(row, 1),
                       found->text(row, 2),        found->text(row, 3),
                       found->text(row, 4),        int(found->number(row, 5)),
                       int(found->number(row, 6)), int(found->number(row, 7)),
                       int(found->number(row, 8)), int(found->number(row, 9))};
    return rows;
}

std::optional<RecordDatabase::Released> RecordDatabase::Release(const ReleaseInfo& release,
                                                                Lines how, const QString& account,
                                                                QDeadlineTimer deadline,
                                                                QString& error) {
    // Lines as a JSON array: any name a line file allows, commas and quotes included.
    const PgParam lines = release.lines.isEmpty()
                              ? PgParam::Null()
                              : PgParam(QJsonDocument(QJsonArray::fromStringList(release.lines))
                                            .toJson(QJsonDocument::Compact));
    const char* const given = how == Lines::Add ? "add" : how == Lines::Replace ? "replace" : "new";
    const auto made = act(
        "SELECT array_to_json(r.lines_now), r.replaced, array_to_json(r.replaced_lines), "
        "r.replaced_at, r.replaced_by, r.replaced_account, r.replaced_note FROM zidari.release("
        "$1::text, $2::text, $3::bigint, $4::bigint, CASE WHEN $5::json IS NULL THEN NULL ELSE "
        "ARRAY(SELECT json_array_elements_text($5::json)) END, $6::text, $7::text, $8::text) AS r",
        {release.sha256, release.name, release.size, orNull(release.partId), lines, given,
         PgParam::OrNull(account), PgParam::OrNull(release.note)},
        deadline, error);
    if (!made) return std::nullopt;
    Released released;
    released.lines = fromJsonArray(made->text(0, 0));
    if (made->flag(0, 1)) {
        ReleaseInfo before;
        before.sha256 = release.sha256;
        before.lines = fromJsonArray(made->text(0, 2));
        before.releasedAt = made->time(0, 3);
        before.releasedBy = made->text(0, 4);
        before.account = made->text(0, 5);
        before.note = made->text(0, 6);
        released.replaced = before;
    }
    return released;
}

std::optional<QString> RecordDatabase::Recall(const QString& image, const QString& account,
                                              const QString& reason, QDeadlineTimer deadline,
                                              QString& error) {
    const auto recalled = act("SELECT zidari.recall($1::text, $2::text, $3::text)",
                              {image, PgParam::OrNull(account), reason}, deadline, error);
    if (!recalled) return std::nullopt;
    return recalled->text(0, 0);
}

std::optional<RecordDatabase::ImageState> RecordDatabase::ReleaseState(const QString& sha256,
                                                                       const QString& line,
                                                                       QDeadlineTimer deadline,
                                                                       QString& error) {
    const auto found =
        query("SELECT s.released, s.for_line, s.name, array_to_json(s.lines), s.released_at, "
              "s.released_by, s.released_account, s.note, s.recalled, s.recalled_at, "
              "s.recalled_by, s.recalled_account, s.reason FROM zidari.release_state($1::text, "
              "$2::text) AS s",
              {sha256, line}, deadline, error);
    if (!found) return std::nullopt;
    ImageState state;
    state.released = found->flag(0, 0);
    state.forLine = found->flag(0, 1);
    ReleaseInfo& release = state.release;
    release.sha256 = sha256;
    release.name = found->text(0, 2);
    release.lines = fromJsonArray(found->text(0, 3));
    release.releasedAt = found->time(0, 4);
    release.releasedBy = found->text(0, 5);
    release.account = found->text(0, 6);
    release.note = found->text(0, 7);
    if (found->flag(0, 8))
        release.recalled =
            Recalled{found->time(0, 9), found->text(0, 10), found->text(0, 11), found->text(0, 12)};
    return state;
}

std::optional<QList<RecordDatabase::ReleaseInfo>>
RecordDatabase::ListReleases(QDeadlineTimer deadline, QString& error) {
    const auto found =
        query("SELECT l.sha256, l.name, l.size, l.part_id, array_to_json(l.lines), "
              "l.released_at, l.released_by, l.released_account, l.note, l.recalled_at, "
              "l.recalled_by, l.recalled_account, l.reason FROM zidari.list_releases() AS l",
              {}, deadline, error);
    if (!found) return std::nullopt;
    QList<ReleaseInfo> releases;
    for (int row = 0; row < found->rows(); ++row) {
        ReleaseInfo release;
        release.sha256 = found->text(row, 0);
        release.name = found->text(row, 1);
        release.size = found->number(row, 2);
        if (!found->isNull(row, 3)) release.partId = found->number(row, 3);
        release.lines = fromJsonArray(found->text(row, 4));
        release.releasedAt = found->time(row, 5);
        release.releasedBy = found->text(row, 6);
        release.account = found->text(row, 7);
        release.note = found->text(row, 8);
        if (!found->isNull(row, 9))
            release.recalled = Recalled{found->time(row, 9), found->text(row, 10),
                                        found->text(row, 11), found->text(row, 12)};
        releases << release;
    }
    return releases;
}

std::optional<QList<RecordDatabase::Unit>>
RecordDatabase::UnitsFlashedWith(const QString& sha256, QDeadlineTimer deadline, QString& error) {
    // A SHA-256 is hex digits: a space parts them safely.
    const auto found = query("SELECT u.serial, u.runs, u.flashed_runs, u.last_flashed, u.line, "
                             "u.fixture, u.computer, array_to_string(u.recalled, ' ') "
                             "FROM zidari.units_flashed_with($1::text) AS u",
                             {sha256}, deadline, error);
    if (!found) return std::nullopt;
    QList<Unit> units;
    units.reserve(found->rows());
    for (int row = 0; row < found->rows(); ++row)
        units << Unit{
            found->text(row, 0),        int(found->number(row, 1)),
            int(found->number(row, 2)), found->time(row, 3),
            found->text(row, 4),        found->text(row, 5),
            found->text(row, 6),        found->text(row, 7).split(' ', Qt::SkipEmptyParts)};
    return units;
}

bool RecordDatabase::Override(const FlashAgain& again, const QString& account,
                              QDeadlineTimer deadline, QString& error) {
    return query("SELECT zidari.override($1::text, $2::text, $3::text, $4::text, $5::text, "
                 "$6::text, $7::text)",
                 {again.sha256, PgParam::OrNull(again.serial), PgParam::OrNull(again.line),
                  PgParam::OrNull(again.fixture), PgParam::OrNull(again.computer),
                  PgParam::OrNull(account), again.why},
                 deadline, error)
        .has_value();
}

RecordDatabase::Added RecordDatabase::AddLeaseEvent(const LeaseEvent& event,
                                                    QDeadlineTimer deadline, QString& error) {
    PgError failure;
    if (query("SELECT zidari.lease_event($1::text, $2::text, $3::text, $4::text, $5::text, "
              "$6::timestamptz)",
              {event.sha256, PgParam::OrNull(event.line), PgParam::OrNull(event.computer),
               PgParam::OrNull(event.account), event.what,
               event.at.toUTC().toString(Qt::ISODateWithMs)},
              deadline, error, &failure))
        return Added::New;
    if (!failure.refusesData()) return Added::Failed;
    error = QStringLiteral("%1 refuses the lease's event: %2")
                .arg(config().describe(), failure.message);
    return Added::Refused;
}

bool RecordDatabase::Finding::problem() const {
    return kind == QLatin1String("removed") || kind == QLatin1String("edited") ||
           kind == QLatin1String("inserted") || kind == QLatin1String("sender");
}

namespace {

void addFindings(const PgResult& found, QList<RecordDatabase::Finding>& findings) {
    for (int row = 0; row < found.rows(); ++row)
        findings << RecordDatabase::Finding{
            found.text(row, 0), found.text(row, 1),
            found.text(row, 3), found.isNull(row, 2) ? -1 : found.number(row, 2),
            found.time(row, 4), found.text(row, 5)};
}

constexpr const char* InOneSnapshot = "BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY";
constexpr const char* ReadBodies =
    "SELECT a.kind, a.chain_id, a.seq, a.record_id, a.start_utc, a.what FROM "
    "zidari.audit_bodies() AS a";
constexpr const char* WalkChains =
    "SELECT a.kind, a.chain_id, a.seq, a.record_id, a.start_utc, a.what FROM "
    "zidari.audit_chains() AS a";
// The server looks every second whether the auditor is still there, and stops reading once it
// has gone (an auditor's Ctrl-C): a session's setting, in force from the next statement on, that
// a function's own SET clause would set too late to take effect.
constexpr const char* WatchTheAuditor = "SET LOCAL client_connection_check_interval = '1s'";

} // namespace

std::optional<QList<RecordDatabase::Finding>> RecordDatabase::Audit(QDeadlineTimer deadline,
                                                                    QString& error) {
    // The audit's two halves at once: reading every body keeps every core of the server busy,
    // walking the chains mostly waits for their index to come from disk, and one after the other
    // they took a third longer than the bodies alone. The walk goes on a connection of its own
    // that sees the database at the same moment as this one (an exported snapshot), so that a
    // record arriving meanwhile is in both halves or in neither.
    if (!Open(deadline, error)) return std::nullopt;
    PgError failure;
    const auto snapshot = m_pg.Query(InOneSnapshot, {}, deadline, failure) &&
                                  m_pg.Query(WatchTheAuditor, {}, deadline, failure)
                              ? m_pg.Query("SELECT pg_export_snapshot()", {}, deadline, failure)
                              : std::nullopt;
    if (!snapshot) {
        error = where(failure.message);
        return std::nullopt;
    }
    const QString id = snapshot->text(0, 0);
    if (!QRegularExpression(QStringLiteral("^[0-9A-F-]+$")).match(id).hasMatch()) {
        m_pg.Close();
        error = where(QStringLiteral("its snapshot %1 is not one this program can share").arg(id));
        return std::nullopt;
    }

    // The half that fails first says why, and the other is stopped rather than left reading
    // every record for an audit that has failed already.
    std::mutex mutex;
    std::optional<PgError> first;
    std::function<void()> stopWalk;
    const std::function<void()> stopBodies = m_pg.Canceller();
    const auto halfFailed = [&](const PgError& why, const std::function<void()>& stopOther) {
        const std::lock_guard lock(mutex);
        if (first) return;
        first = why;
        if (stopOther) stopOther();
    };
    std::optional<PgResult> chains;
    PgError walkFailure;
    bool walked = false; // the walk's own connection was made
    // A std::thread joined below rather than a worker on a QThread: the walk is one blocking
    // query with nothing to hear from an event loop, and ends before this function does.
    std::thread walk([&] {
        PgConnection walker(config());
        if (!walker.Query(InOneSnapshot, {}, deadline, walkFailure)) return;
        walked = true;
        {
            const std::lock_guard lock(mutex);
            if (first) return;
            stopWalk = walker.Canceller();
        }
        const QByteArray share = "SET TRANSACTION SNAPSHOT '" + id.toLatin1() + "'";
        if (walker.Query(share.constData(), {}, deadline, walkFailure) &&
            walker.Query(WatchTheAuditor, {}, deadline, walkFailure))
            chains = walker.Query(WalkChains, {}, deadline, walkFailure);
        if (!chains) halfFailed(walkFailure, stopBodies);
    });
    const auto bodies = m_pg.Query(ReadBodies, {}, deadline, failure);
    if (!bodies) halfFailed(failure, stopWalk);
    // The snapshot lives as long as this transaction: it ends once the walk is done with it.
    walk.join();
    // A role allowed a single connection, or a server at its limit: the walk comes after.
    if (bodies && !walked) {
        chains = m_pg.Query(WalkChains, {}, deadline, walkFailure);
        if (!chains) first = walkFailure;
    }
    PgError ending;
    // A connection whose query was stopped for the walk's failure may yet hear of it: made anew.
    if (first || !m_pg.Query("COMMIT", {}, deadline, ending)) m_pg.Close();
    if (first) {
        error = where(first->message);
        return std::nullopt;
    }
    QList<Finding> findings;
    addFindings(*bodies, findings);
    addFindings(*chains, findings);
    return findings;
}

std::optional<int> RecordDatabase::DropMonthsBefore(QDate before, const QString& account,
                                                    QDeadlineTimer deadline, QString& error) {
    const auto dropped =
        query("SELECT zidari.drop_months_before($1::date, $2::text)",
              {before.toString(Qt::ISODate), PgParam::OrNull(account)}, deadline, error);
    if (!dropped) return std::nullopt;
    return int(dropped->number(0, 0));
}

std::optional<QString> RecordDatabase::Setup(const QString& account, QDeadlineTimer deadline,
                                             QString& error) {
    PgError failure;
    m_checked = 0;
    QString summary;
    if (!RecordSchema::Setup(m_pg, account, deadline, summary, failure)) {
        error = where(failure.message);
        m_pg.Close(); // nothing of a setup that failed (its lock, a transaction) is kept
        return std::nullopt;
    }
    return summary;
}

bool RecordDatabase::Anchor(const Head& head, QDeadlineTimer deadline, QString& error) {
    return query("SELECT zidari.anchor($1::uuid, $2::bigint, $3::uuid, $4::text)",
                 {head.chainId, head.seq, head.recordId, head.sha256}, deadline, error)
        .has_value();
}

bool RecordDatabase::Listen(QDeadlineTimer deadline, QString& error) {
    if (!Open(deadline, error)) return false;
    PgError failure;
    if (m_pg.Listen(RecallChannel, deadline, failure)) return true;
    error = where(failure.message);
    return false;
}

QStringList RecordDatabase::TakeRecalls() {
    QStringList images;
    for (const PgConnection::Notification& n : m_pg.TakeNotifications())
        if (n.channel == QLatin1String(RecallChannel)) images << n.payload;
    return images;
}
