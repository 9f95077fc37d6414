/*
 * Answers what the records know of a label and sends the spool's records to the database. Check()
 * first claims the label for its holder, then reads this computer's history, and merges in what
 * the database knows when one is configured and may be asked. Any reason the database was not
 * asked ends up in whyNotAsked. SendPending() sends spooled files in batches, removing the files
 * the database takes and setting aside the ones it refuses. The batch size kept in m_batch grows
 * or shrinks from one batch to the next.
 */
#include "factoryrecords.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

constexpr int SerialLength = 64;

} // namespace

FactoryRecords::FactoryRecords(QString historyPath, const QString& connection)
    : m_historyPath(std::move(historyPath)), m_local(m_historyPath, m_spool) {
    // With no connection string there is no database and Check() answers from the local history
    // alone. A string that does not parse leaves its reason in m_configError and no database
    // either.
    if (connection.isEmpty()) return;
    m_config = RecordsConfig::Parse(connection, m_configError);
    if (m_config) m_database = std::make_unique<RecordDatabase>(*m_config);
}

FactoryRecords::~FactoryRecords() = default;

QString FactoryRecords::SerialTrouble(const QString& serial) {
    // Example: a label holding a tab is refused with "(U+0009)", the code point written as four
    // hex digits.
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
                                                  const QString& holder, QDeadlineTimer deadline,
                                                  bool askDatabase) {
    SerialCheck check;
    // Claimed first: a label another unit holds right now goes nowhere else, whatever the
    // records say.
    if (!holder.isEmpty()) {
        check.claimed = m_claims.Claim(serial, holder, check.heldBy);
        if (!check.claimed) return check;
    }
    // Read first, so that the answer still carries the local history when the database fails or is
    // not asked.
    UnitHistory known = m_local.Lookup(serial, sha256);
    if (!m_database) {
        check.whyNotAsked = m_configError.isEmpty()
                                ? QStringLiteral("no records database is set up")
                                : m_configError;
    } else if (!askDatabase) {
        check.whyNotAsked = QStringLiteral("it did not answer a moment ago");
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
            known.merge(asked);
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

FactoryRecords::Sending FactoryRecords::SendPending(QDeadlineTimer deadline, int recordMs,
                                                    const std::atomic<bool>* stop) {
    Sending sending;
    // waiting counts every spooled file even when there is no database, in which case nothing is
    // sent and only this count is returned.
    const QStringList pending = m_spool.Pending();
    sending.waiting = int(pending.size());
    if (!m_database) return sending;
    const auto setAside = [&](const QString& file, const QString& why) {
        QString trouble;
        if (!m_spool.SetAside(file, why, trouble)) {
            sending.why = trouble;
            return false;
        }
        sending.setAside << why;
        --sending.waiting;
        return true;
    };
    // A batch goes in with one commit: a commit a record would wait for the server's disk once
    // for every record of a long spool.
    QStringList files;
    QList<QByteArray> lines;
    const auto send = [&] {
        // Each batch may take at most recordMs, and never runs past the call's overall deadline.
        const QDeadlineTimer batchDeadline = std::min(deadline, QDeadlineTimer(recordMs));
        QString why;
        const auto outcomes = m_database->AddMany(lines, batchDeadline, why);
        if (!outcomes) {
            // Only a batch that ran out of its own time halves the size, down to 1. Each success
            // doubles it up to MostInABatch, so after a timeout at 8 the next batch takes 4, then
            // 8 again once it succeeds.
            if (batchDeadline.hasExpired()) m_batch = std::max(1, m_batch / 2);
            sending.why = why;
            return false;
        }
        m_batch = std::min(MostInABatch, m_batch * 2);
        for (qsizetype i = 0; i < files.size(); ++i) {
            // outcomes runs in the order of files. A refused record is set aside and not tried
            // again, while the file of every other outcome is removed and counted as sent.
            if ((*outcomes)[i].added == RecordDatabase::Added::Refused) {
                if (!setAside(files[i], (*outcomes)[i].why)) return false;
                continue;
            }
            m_spool.Remove(files[i]);
            ++sending.sent;
            --sending.waiting;
        }
        files.clear();
        lines.clear();
        return true;
    };
    for (const QString& file : pending) {
        if (stop && *stop) return sending;
        if (deadline.hasExpired()) {
            sending.why = QStringLiteral("no time was left to send them");
            return sending;
        }
        QFile spooled(file);
        // A file that cannot be opened is skipped and stays out of this call's batches.
        if (!spooled.open(QIODevice::ReadOnly)) continue; // sent and removed by another program
        const QByteArray line = spooled.readAll().trimmed();
        spooled.close();
        // Content that is not a JSON object, or is an empty one, is set aside rather than sent.
        if (QJsonDocument::fromJson(line).object().isEmpty()) {
            if (!setAside(file, QStringLiteral("%1 is not a record").arg(file))) return sending;
            continue;
        }
        files << file;
        lines << line;
        // A full batch is sent at once. A failure ends the call, and every file after it keeps
        // waiting for the next call.
        if (files.size() >= m_batch && !send()) return sending;
    }
    // The last, partly filled batch is sent unless a stop was asked or no time is left.
    if (files.isEmpty() || (stop && *stop)) return sending;
    if (deadline.hasExpired())
        sending.why = QStringLiteral("no time was left to send them");
    else
        send();
    return sending;
}
