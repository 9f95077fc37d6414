#include "factoryrecords.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

constexpr int SerialLength = 64;

} // namespace

FactoryRecords::FactoryRecords(QString historyPath, const QString& connection)
    : m_historyPath(std::move(historyPath)), m_local(m_historyPath, m_spool) {
    if (connection.isEmpty()) return;
    m_config = RecordsConfig::Parse(connection, m_configError);
    if (m_config) m_database = std::make_unique<RecordDatabase>(*m_config);
}

FactoryRecords::~FactoryRecords() = default;

QString FactoryRecords::SerialTrouble(const QString& serial) {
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
    const QStringList pending = m_spool.Pending();
    sending.waiting = int(pending.size());
    if (!m_database) return sending;
    for (const QString& file : pending) {
        if (stop && *stop) break;
        if (deadline.hasExpired()) {
            sending.why = QStringLiteral("no time was left to send them");
            break;
        }
        QFile spooled(file);
        if (!spooled.open(QIODevice::ReadOnly)) continue; // sent and removed by another program
        const QByteArray line = spooled.readAll().trimmed();
        spooled.close();
        QString why;
        RecordDatabase::Added added = RecordDatabase::Added::Refused;
        if (QJsonDocument::fromJson(line).object().isEmpty())
            why = QStringLiteral("%1 is not a record").arg(file);
        else
            added = m_database->Add(line, std::min(deadline, QDeadlineTimer(recordMs)), why);
        switch (added) {
        case RecordDatabase::Added::New:
        case RecordDatabase::Added::Known:
            m_spool.Remove(file);
            ++sending.sent;
            --sending.waiting;
            break;
        case RecordDatabase::Added::Refused: {
            QString trouble;
            if (!m_spool.SetAside(file, why, trouble)) {
                sending.why = trouble;
                return sending;
            }
            sending.setAside << why;
            --sending.waiting;
            break;
        }
        case RecordDatabase::Added::Failed: sending.why = why; return sending;
        }
    }
    return sending;
}
