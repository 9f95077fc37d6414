/*
 * Stands between the flashing program and its records. It checks a serial against label claims,
 * the local records and the database; sends spooled records to the database in batches; follows
 * the newest head of each record chain and anchors it in the database; and decides whether an
 * image is released for a line. m_local and m_spool answer when there is no database or it is
 * down, and m_leases keeps the confirmations that CheckRelease falls back on. Each record the
 * database takes updates m_heads through taken(), and Anchor then writes those heads.
 * m_lastRelease keeps the previous release verdict, so a lease's first use and its end are each
 * spooled once as audit events.
 */
#include "factoryrecords.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSysInfo>
#include <QUuid>

#include "runrecord.h"

namespace {

// The longest serial, in characters, that SerialTrouble accepts.
constexpr int SerialLength = 64;

// How a person finds a record set aside: its id, its unit's serial, and where it is now.
QString setAsideName(const QByteArray& id, const QByteArray& line, const QString& where) {
    // A line that is not JSON, or that has no string serial, gives an empty serial and the shorter
    // wording.
    const QString serial = QJsonDocument::fromJson(line).object()["serial"].toString();
    return serial.isEmpty() ? QStringLiteral("record %1 (%2)").arg(QString::fromLatin1(id), where)
                            : QStringLiteral("record %1 of serial %2 (%3)")
                                  .arg(QString::fromLatin1(id), serial, where);
}

} // namespace

FactoryRecords::FactoryRecords(QString historyPath, const QString& connection)
    : m_historyPath(std::move(historyPath)), m_local(m_historyPath, m_spool) {
    // An empty connection leaves the database unset with no m_configError, which Check and
    // CheckRelease report as "no records database is set up".
    if (connection.isEmpty()) return;
    // A connection that does not parse leaves m_database null and keeps the parse error, which
    // Check and CheckRelease report.
    m_config = RecordsConfig::Parse(connection, m_configError);
    if (m_config) m_database = std::make_unique<RecordDatabase>(*m_config);
}

FactoryRecords::~FactoryRecords() = default;

QString FactoryRecords::SerialTrouble(const QString& serial) {
    // The checks run in order (empty, longer than 64, then any character outside 0x20..0x7E), and
    // the first trouble found is returned; the result is empty when there is none.
    if (serial.isEmpty()) return QStringLiteral("the serial is empty");
    if (serial.size() > SerialLength)
        return QStringLiteral("the serial is %1 characters long, more than %2")
            .arg(serial.size())
            .arg(SerialLength);
    for (const QChar c : serial)
        if (c.unicode() < 0x20 || c.unicode() > 0x7E)
            return QStringLiteral("the serial holds a character that is not printable "
                                  "(U+%1): labels carry printable ASCII only")
                .arg(c.unicode(), 4, 16, QLatin1Char('0'));
    return {};
}

FactoryRecords::SerialCheck FactoryRecords::Check(const QString& serial, const QString& sha256,
                                                  const QString& holder, QDeadlineTimer deadline) {
    SerialCheck check;
    // Claimed first: a label another unit holds right now goes nowhere else, whatever the
    // records say.
    if (!holder.isEmpty()) {
        QString why;
        // Held and Impossible both return before any record is read, with claimed left false; only
        // Yes goes on to the lookups.
        switch (m_claims.Claim(serial, holder, why)) {
        case LabelClaims::Claimed::Yes: check.claimed = true; break;
        case LabelClaims::Claimed::Held: check.heldBy = why; return check;
        case LabelClaims::Claimed::Impossible:
            check.claimTrouble =
                QStringLiteral("no label can be claimed on this computer: %1").arg(why);
            return check;
        }
    }
    // The local records are read first, so their answer stands alone when the database is absent
    // or does not answer.
    UnitHistory known = m_local.Lookup(serial, sha256);
    if (!m_database) {
        check.whyNotAsked = m_configError.isEmpty()
                                ? QStringLiteral("no records database is set up")
                                : m_configError;
    } else {
        QString error;
        if (const auto history = m_database->SerialHistory(serial, sha256, deadline, error)) {
            UnitHistory asked;
            if (history->flashed)
                asked.flashed =
                    UnitHistory::Flashed{history->flashed->start, history->flashed->line,
                                         history->flashed->fixture, history->flashed->computer};
            asked.attempts = history->attempts;
            asked.otherImages = history->otherImages;
            // The database's answer is merged into the local one: the later flashing wins, the
            // larger attempt count is kept, and otherImages is set if either says so.
            known.merge(asked);
            // databaseAsked is set only when the database answered; otherwise whyNotAsked holds
            // the reason.
            check.databaseAsked = true;
        } else {
            check.whyNotAsked = error;
        }
    }
    check.flashed = known.flashed;
    check.attempts = known.attempts;
    check.otherImages = known.otherImages;
    return check;
}

void FactoryRecords::Unclaim(const QString& serial) { m_claims.Release(serial); }

// Handles records the spool could not take earlier. Each one the spool now accepts is dropped from
// `records` and left to the spool's own sending; those still refused are sent straight to the
// database.
FactoryRecords::Sending FactoryRecords::SendUnspooled(QList<FactorySink::Unspooled>& records,
                                                      QDeadlineTimer deadline) {
    Sending sending;
    records.removeIf([&](const FactorySink::Unspooled& record) {
        QString why;
        // removeIf drops a record when Add succeeds: of three records, if Add takes two, one stays
        // in `records` and waiting is 1.
        return m_spool.Add(record.id, record.line, why);
    });
    sending.waiting = int(records.size());
    // With no database, or with nothing left, the records still not spooled stay in `records` for
    // the caller.
    if (records.isEmpty() || !m_database) return sending;
    QList<QByteArray> lines;
    for (const FactorySink::Unspooled& record : records)
        lines << record.line;
    const auto outcomes = m_database->AddMany(lines, deadline, sending.why);
    // When AddMany fails, `records` is left as it was, waiting still counts them, and sending.why
    // holds the reason.
    if (!outcomes) return sending;
    for (qsizetype i = 0; i < records.size(); ++i) {
        // Outcome i belongs to records[i].
        if ((*outcomes)[i].added == RecordDatabase::Added::Refused) {
            // A refused record is only reported: it is in no spool file, so there is nothing to
            // move aside.
            sending.setAside << setAsideName(records[i].id, records[i].line,
                                             QStringLiteral("the spool could not take it: it is "
                                                            "in the history only")) +
                                    QStringLiteral(": ") + (*outcomes)[i].why;
        } else {
            // Every outcome other than Refused counts as sent and may move the chain head on.
            ++sending.sent;
            sending.taken << records[i].id;
            taken(records[i].line);
        }
    }
    // Every record is now either in the database or reported, so none is waiting.
    records.clear();
    sending.waiting = 0;
    Anchor(deadline);
    return sending;
}

// Keeps, for each chain, the newest record the database has taken, as the head for Anchor to
// write.
void FactoryRecords::taken(const QByteArray& line) {
    QByteArray body = line;
    // Trailing CR and LF are stripped before hashing, so a line read from a spool file hashes the
    // same as the line without its ending.
    while (body.endsWith('\n') || body.endsWith('\r'))
        body.chop(1);
    const QJsonObject record = QJsonDocument::fromJson(body).object();
    const QJsonObject chain = record["chain"].toObject();
    const QString id = chain["id"].toString();
    const qint64 seq = qint64(chain["seq"].toDouble());
    // Lines outside a chain are skipped: those with no chain id, no record_id, or a seq below 1
    // (RecordChain numbers from 1 and gives 0 to a record kept outside the chain).
    if (id.isEmpty() || seq < 1 || record["record_id"].toString().isEmpty()) return;
    RecordDatabase::Head& head = m_heads[id];
    // Only a later seq moves the head: with the head at 7, a record of seq 5 sent late leaves it
    // at 7, while seq 8 replaces it.
    if (seq <= head.seq) return;
    head = RecordDatabase::Head{
        id, seq, record["record_id"].toString(),
        QString::fromLatin1(QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex())};
}

// Writes each chain's head to the database. A head already anchored unchanged less than
// m_anchorEveryMs ago is skipped; a head that has moved is written at once.
void FactoryRecords::Anchor(QDeadlineTimer deadline) {
    if (!m_database) return;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (auto head = m_heads.cbegin(); head != m_heads.cend(); ++head) {
        // Heads not reached before the deadline wait for a later call.
        if (deadline.hasExpired()) return;
        Anchored& anchored = m_anchored[head.key()];
        if (anchored.head == head.value() && now - anchored.at < m_anchorEveryMs) continue;
        // One that fails is tried at the next send: the records themselves are in.
        QString error;
        if (m_database->Anchor(head.value(), deadline, error))
            anchored = Anchored{head.value(), now};
    }
}

FactoryRecords::Sending FactoryRecords::SendPending(QDeadlineTimer deadline, int recordMs,
                                                    const std::atomic<bool>* stop,
                                                    const QByteArray& firstId) {
    const Sending sending = sendPending(deadline, recordMs, stop, firstId);
    // Anchoring follows only a pass that was neither stopped nor ended with a reason, and it gets
    // at most one record's time.
    if (!(stop && *stop) && sending.why.isEmpty())
        Anchor(std::min(deadline, QDeadlineTimer(recordMs)));
    return sending;
}

// Walks the spool oldest first, with the firstId file moved to the front. Files that are too large
// or are not JSON objects are set aside, lease events are sent one at a time, and other records
// are sent in batches of m_batch. The pass stops at the first failure, stop request or expired
// deadline.
FactoryRecords::Sending FactoryRecords::sendPending(QDeadlineTimer deadline, int recordMs,
                                                    const std::atomic<bool>* stop,
                                                    const QByteArray& firstId) {
    Sending sending;
    QStringList pending = m_spool.Pending();
    if (!firstId.isEmpty()) {
        // The path is built as an absolute path, the same form Pending returns, so removeOne can
        // match it; an id that is not in the spool changes nothing.
        const QString first =
            QStringLiteral("%1/%2.json")
                .arg(QFileInfo(m_spool.Folder()).absoluteFilePath(), QString::fromLatin1(firstId));
        if (pending.removeOne(first)) pending.prepend(first);
    }
    // waiting starts at every pending file and drops as each is sent or set aside.
    sending.waiting = int(pending.size());
    // With no database, the spool is only counted.
    if (!m_database) return sending;
    const auto setAside = [&](const QString& file, const QString& why) {
        QByteArray line;
        // The file is read only to name the serial in the report; a file that is too large or
        // unreadable gives a name without one.
        if (QFile spooled(file); !RecordSpool::TooLarge(file) && spooled.open(QIODevice::ReadOnly))
            line = spooled.readAll();
        const QString name =
            setAsideName(QFileInfo(file).completeBaseName().toLatin1(), line,
                         m_spool.SetAsideFolder() + QLatin1Char('/') + QFileInfo(file).fileName());
        QString trouble;
        // A failed move ends the pass, with the reason in sending.why.
        if (!m_spool.SetAside(file, why, trouble)) {
            sending.why = trouble;
            return false;
        }
        sending.setAside << name + QStringLiteral(": ") + why;
        --sending.waiting;
        return true;
    };
    // A batch goes in with one commit: a commit a record would wait for the server's disk once
    // for every record of a long spool.
    QStringList files;
    QList<QByteArray> lines;
    const auto send = [&] {
        // Each batch gets at most recordMs, or less if the overall deadline comes sooner.
        const QDeadlineTimer batchDeadline = std::min(deadline, QDeadlineTimer(recordMs));
        QString why;
        const auto outcomes = m_database->AddMany(lines, batchDeadline, why);
        if (!outcomes) {
            // A batch that ran out of time halves the batch size, never below 1, and a success
            // doubles it up to MostInABatch: 16 becomes 8 after a timeout and 16 again after the
            // next success. A failure for any other reason leaves the size as it is.
            if (batchDeadline.hasExpired()) m_batch = std::max(1, m_batch / 2);
            // On failure the files stay in the spool for a later pass.
            sending.why = why;
            return false;
        }
        m_batch = std::min(MostInABatch, m_batch * 2);
        for (qsizetype i = 0; i < files.size(); ++i) {
            if ((*outcomes)[i].added == RecordDatabase::Added::Refused) {
                // A refused record is moved aside and the rest of the batch goes on; only a failed
                // move stops it.
                if (!setAside(files[i], (*outcomes)[i].why)) return false;
                continue;
            }
            // A file is removed only once the database has taken it, whether New or Known.
            m_spool.Remove(files[i]);
            taken(lines[i]);
            ++sending.sent;
            --sending.waiting;
        }
        files.clear();
        lines.clear();
        return true;
    };
    for (const QString& file : pending) {
        // A stop request returns without a reason; any records gathered but not yet sent stay in
        // the spool.
        if (stop && *stop) return sending;
        if (deadline.hasExpired()) {
            sending.why = QStringLiteral("no time was left to send them");
            return sending;
        }
        if (RecordSpool::TooLarge(file)) {
            if (!setAside(file, QStringLiteral("%1 is too large to be a record (%2 bytes)")
                                    .arg(file)
                                    .arg(QFileInfo(file).size())))
                return sending;
            continue;
        }
        QFile spooled(file);
        if (!spooled.open(QIODevice::ReadOnly)) continue; // sent and removed by another program
        // trimmed removes the newline that Add put at the end.
        const QByteArray line = spooled.readAll().trimmed();
        spooled.close();
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        // Text that is not JSON, JSON that is not an object, and an empty object all parse as
        // empty and are set aside.
        if (object.isEmpty()) {
            if (!setAside(file, QStringLiteral("%1 is not a record").arg(file))) return sending;
            continue;
        }
        // Lease events are the objects CheckRelease spools with an "event" key.
        if (object.contains("event")) {
            // A lease's use or end, for the audit table; rare, so it goes alone.
            const RecordDatabase::LeaseEvent event{
                object["sha256"].toString(),
                object["line"].toString(),
                object["computer"].toString(),
                object["account"].toString(),
                object["what"].toString(),
                QDateTime::fromString(object["at"].toString(), Qt::ISODateWithMs)};
            QString why;
            switch (m_database->AddLeaseEvent(event, std::min(deadline, QDeadlineTimer(recordMs)),
                                              why)) {
            case RecordDatabase::Added::New:
            case RecordDatabase::Added::Known:
                m_spool.Remove(file);
                ++sending.sent;
                --sending.waiting;
                break;
            case RecordDatabase::Added::Refused:
                if (!setAside(file, why)) return sending;
                break;
            // Failed ends the pass with its reason; the event stays in the spool, and the records
            // behind it wait.
            case RecordDatabase::Added::Failed: sending.why = why; return sending;
            }
            continue;
        }
        // Ordinary records gather until the batch is full: with m_batch at 4, the fourth record
        // triggers send.
        files << file;
        lines << line;
        if (files.size() >= m_batch && !send()) return sending;
    }
    // Records left over, fewer than a batch, are sent at the end unless the pass was stopped; if
    // the deadline has passed, they stay in the spool and a reason is given.
    if (files.isEmpty() || (stop && *stop)) return sending;
    if (deadline.hasExpired())
        sending.why = QStringLiteral("no time was left to send them");
    else
        send();
    return sending;
}

// Asks the database about the image's release for the line. When it answers, its verdict stands
// and the lease file is updated; when it cannot, the lease stored on this computer decides.
ReleaseVerdict FactoryRecords::CheckRelease(const QString& sha256, const QString& line,
                                            double leaseHours, QDeadlineTimer deadline) {
    ReleaseVerdict verdict;
    verdict.sha256 = sha256;
    verdict.line = line;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // With no database, the verdict is Unconfirmed with the reason, no lease is consulted, and
    // m_lastRelease is left as it was.
    if (!m_database) {
        verdict.databaseTrouble = m_configError.isEmpty()
                                      ? QStringLiteral("no records database is set up")
                                      : m_configError;
        return verdict;
    }
    QString error;
    {
        if (const auto state = m_database->ReleaseState(sha256, line, deadline, error)) {
            verdict.name = state->release.name;
            verdict.lines = state->release.lines;
            if (state->release.recalled) {
                verdict.kind = ReleaseVerdict::Kind::Recalled;
                verdict.recalledAt = state->release.recalled->at;
                verdict.recalledBy =
                    state->release.recalled->account.isEmpty()
                        ? state->release.recalled->by
                        : QStringLiteral("%1 (%2)").arg(state->release.recalled->by,
                                                        state->release.recalled->account);
                verdict.reason = state->release.recalled->reason;
                // A recall forgets the image's confirmations for every line, so no lease can let
                // it through later.
                m_leases.Forget(sha256);
            } else if (!state->released) {
                verdict.kind = ReleaseVerdict::Kind::NotReleased;
                m_leases.Forget(sha256);
            } else if (!state->forLine) {
                // OtherLines leaves the stored confirmations as they are.
                verdict.kind = ReleaseVerdict::Kind::OtherLines;
            } else {
                verdict.kind = ReleaseVerdict::Kind::Released;
                verdict.confirmed = now;
                // The confirmation is stamped with this computer's current UTC time, which
                // LastConfirmed later reads back.
                m_leases.Confirm(sha256, line, now);
            }
            m_lastRelease = verdict;
            return verdict;
        }
    }
    // The database cannot say: the lease of the last confirmation on this computer decides.
    verdict.databaseTrouble = error;
    // With no stored confirmation, the verdict stays Unconfirmed.
    if (const auto confirmed = m_leases.LastConfirmed(sha256, line)) {
        verdict.confirmed = *confirmed;
        // The lease ends leaseHours after the confirmation, counted in milliseconds: a
        // confirmation at 08:00 with leaseHours 1.5 holds until 09:30.
        verdict.leaseEnds = confirmed->addMSecs(qint64(leaseHours * 3600 * 1000));
        verdict.kind = now < verdict.leaseEnds ? ReleaseVerdict::Kind::Released
                                               : ReleaseVerdict::Kind::LeaseEnded;
        verdict.viaLease = verdict.kind == ReleaseVerdict::Kind::Released;
    }
    // The lease's first use and its end are on record, for the audit.
    const bool firstUse = verdict.viaLease && !m_lastRelease.viaLease;
    const bool ended = verdict.kind == ReleaseVerdict::Kind::LeaseEnded &&
                       m_lastRelease.kind != ReleaseVerdict::Kind::LeaseEnded;
    if (firstUse || ended) {
        // The event gets a fresh UUID, the id form RecordSpool::Add accepts.
        const QByteArray id = QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
        const QJsonObject event{
            {"event", "lease"},
            {"id", QString::fromLatin1(id)},
            {"sha256", sha256},
            {"line", line},
            {"computer", QSysInfo::machineHostName()},
            {"account", RunRecord::CurrentUser()},
            {"what", firstUse ? QStringLiteral("flashing under the lease of the confirmation of %1 "
                                               "(the database does not answer: %2)")
                                    .arg(verdict.confirmed.toString(Qt::ISODate), error)
                              : QStringLiteral("the lease of the confirmation of %1 ended")
                                    .arg(verdict.confirmed.toString(Qt::ISODate))},
            {"at", now.toString(Qt::ISODateWithMs)}};
        QString trouble;
        // The event goes into the spool like any record, and sendPending sends it through
        // AddLeaseEvent.
        m_spool.Add(id, QJsonDocument(event).toJson(QJsonDocument::Compact), trouble);
    }
    // Even an Unconfirmed verdict is kept, so the next check compares against this one.
    m_lastRelease = verdict;
    return verdict;
}
