/*
 * Stores release confirmations in one JSON object, keyed by image SHA-256, each holding line names
 * mapped to UTC times in ISO form with milliseconds. Every call reads the whole file afresh, and
 * Confirm and Forget rewrite it whole, so nothing is cached between calls.
 */
#include "releaseleases.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include "runrecord.h"
#include "wholefile.h"

namespace {

QJsonObject read(const QString& path) {
    QFile file(path);
    // A missing or unreadable file reads as no leases, and so does text whose top level is not a
    // JSON object.
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

void write(const QString& path, const QJsonObject& leases) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    // A lease that cannot be written is only a lease less: the database is asked again.
    QString error;
    WriteWholeFile(path, QJsonDocument(leases).toJson(QJsonDocument::Indented), error);
}

} // namespace

ReleaseLeases::ReleaseLeases(QString path) : m_path(std::move(path)) {}

QString ReleaseLeases::DefaultPath() {
    return QFileInfo(RunHistory::DefaultPath()).absolutePath() + QStringLiteral("/releases.json");
}

void ReleaseLeases::Confirm(const QString& sha256, const QString& line, const QDateTime& when) {
    QJsonObject leases = read(m_path);
    QJsonObject image = leases[sha256].toObject();
    // Only the latest confirmation for each image and line is kept: an earlier one for the same
    // pair is overwritten.
    image[line] = when.toUTC().toString(Qt::ISODateWithMs);
    leases[sha256] = image;
    write(m_path, leases);
}

void ReleaseLeases::Forget(const QString& sha256) {
    QJsonObject leases = read(m_path);
    // When there is nothing to remove, the file is left untouched.
    if (!leases.contains(sha256)) return;
    leases.remove(sha256);
    write(m_path, leases);
}

std::optional<QDateTime> ReleaseLeases::LastConfirmed(const QString& sha256,
                                                      const QString& line) const {
    const QJsonValue confirmed = read(m_path)[sha256].toObject()[line];
    if (!confirmed.isString()) return std::nullopt;
    const QDateTime when = QDateTime::fromString(confirmed.toString(), Qt::ISODateWithMs);
    // A confirmation from the future is no confirmation: a clock set back, or a file edited.
    if (!when.isValid() || when > QDateTime::currentDateTimeUtc().addSecs(60)) return std::nullopt;
    return when.toUTC();
}
