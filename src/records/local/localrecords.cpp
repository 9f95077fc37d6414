#include "localrecords.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

LocalRecords::LocalRecords(QString historyPath, RecordSpool spool)
    : m_historyPath(std::move(historyPath)), m_spool(std::move(spool)) {}

void LocalRecords::take(const QJsonObject& record) {
    const QString serial = record["serial"].toString();
    if (serial.isEmpty()) return;
    const QString id = record["record_id"].toString();
    if (!id.isEmpty()) {
        if (m_ids.contains(id)) return;
        m_ids.insert(id);
    }
    Tally& tally = m_units[serial][record["image"]["sha256"].toString()];
    ++tally.runs;
    if (record["outcome"].toString() != QLatin1String("flashed")) return;
    UnitHistory::Flashed flashed{
        QDateTime::fromString(record["start"].toString(), Qt::ISODateWithMs).toUTC(),
        record["line"].toString(), record["fixture"].toString(), record["computer"].toString()};
    if (!tally.flashed || flashed.start > tally.flashed->start) tally.flashed = flashed;
}

void LocalRecords::readHistory() {
    QFile file(m_historyPath);
    if (!file.open(QIODevice::ReadOnly)) return;
    // A history cut shorter (or replaced) since it was read last is read again from its start.
    if (file.size() < m_offset) *this = LocalRecords(m_historyPath, m_spool);
    if (!file.seek(m_offset)) return;
    QByteArray text = m_partial + file.readAll();
    m_offset = file.pos();
    const qsizetype end = text.lastIndexOf('\n') + 1;
    m_partial = text.mid(end);
    text.truncate(end);
    for (const QByteArray& line : text.split('\n')) {
        // A record without a serial says so in its own key; every other line is parsed whole.
        if (line.isEmpty() || line.contains("\"serial\":null")) continue;
        take(QJsonDocument::fromJson(line).object());
    }
}

UnitHistory LocalRecords::Lookup(const QString& serial, const QString& sha256) {
    readHistory();
    // Records that may be in no history (the history could not take them): the spool's and
    // those set aside. Few, and read each time: they come and go.
    for (const QString& folder : {m_spool.Folder(), m_spool.SetAsideFolder()}) {
        const QDir dir(folder);
        for (const QString& name : dir.entryList({QStringLiteral("*.json")}, QDir::Files)) {
            QFile file(dir.filePath(name));
            if (!RecordSpool::TooLarge(file.fileName()) && file.open(QIODevice::ReadOnly))
                take(QJsonDocument::fromJson(file.readAll()).object());
        }
    }
    UnitHistory history;
    const auto unit = m_units.constFind(serial);
    if (unit == m_units.cend()) return history;
    for (auto image = unit->cbegin(); image != unit->cend(); ++image) {
        if (image.key() != sha256) {
            history.otherImages |= image->flashed.has_value();
            continue;
        }
        history.attempts = image->runs;
        history.flashed = image->flashed;
    }
    return history;
}
