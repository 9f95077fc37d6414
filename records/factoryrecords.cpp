#include "factoryrecords.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include "runrecord.h"

namespace {

constexpr int SerialLength = 64;

} // namespace

FactoryRecords::FactoryRecords(QString historyPath, const QString& connection)
    : m_historyPath(std::move(historyPath)) {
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

FactoryRecords::SerialCheck FactoryRecords::Check(const QString& serial, const QString& sha256) {
    if (m_database) {
        QString error;
        if (const auto history = m_database->SerialHistory(
                serial, sha256, QDeadlineTimer(m_config->timeoutSeconds * 1000), error)) {
            SerialCheck check;
            check.flashed = history->flashed;
            check.attempts = history->attempts;
            check.otherImages = history->otherImages;
            check.databaseAsked = true;
            return check;
        }
        SerialCheck check = checkLocally(serial, sha256);
        check.whyNotAsked = error;
        return check;
    }
    SerialCheck check = checkLocally(serial, sha256);
    check.whyNotAsked =
        m_configError.isEmpty() ? QStringLiteral("no records database is set up") : m_configError;
    return check;
}

FactoryRecords::SerialCheck FactoryRecords::checkLocally(const QString& serial,
                                                         const QString& sha256) const {
    SerialCheck check;
    QFile file(m_historyPath);
    if (!file.open(QIODevice::ReadOnly)) return check;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine();
        if (!line.contains(serial.toUtf8())) continue; // most lines are other units'
        const QJsonObject record = QJsonDocument::fromJson(line).object();
        if (record["serial"].toString() != serial) continue;
        const bool flashed = record["outcome"].toString() == QLatin1String("flashed");
        if (record["image"]["sha256"].toString() != sha256) {
            check.otherImages |= flashed;
            continue;
        }
        ++check.attempts;
        if (flashed)
            check.flashed = RecordDatabase::Flashed{
                QDateTime::fromString(record["start"].toString(), Qt::ISODateWithMs),
                record["line"].toString(), record["fixture"].toString(),
                record["computer"].toString()};
    }
    return check;
}

bool FactoryRecords::Send(const RunRecord& record, QString& why) {
    if (!m_database) return true;
    if (!m_spool.Add(record.id, record.toJsonLine(), why)) return false;
    return SendPending(why);
}

bool FactoryRecords::SendPending(QString& why) {
    if (!m_database) return true;
    bool refused = false;
    for (const QString& file : m_spool.Pending()) {
        QFile spooled(file);
        if (!spooled.open(QIODevice::ReadOnly)) continue;
        const QByteArray line = spooled.readAll();
        spooled.close();
        switch (m_database->Add(line, QDeadlineTimer(m_config->timeoutSeconds * 1000), why)) {
        case RecordDatabase::Added::New:
        case RecordDatabase::Added::Known: m_spool.Remove(file); break;
        case RecordDatabase::Added::Refused: refused = true; break; // left for a person to see
        case RecordDatabase::Added::Failed: return false;
        }
    }
    return !refused;
}
