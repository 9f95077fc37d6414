#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

// This computer's memory of the database's confirmations of releases, by image and line: what
// lets a line go on flashing a released image for a while (its lease) when the database cannot
// be asked. A file beside the spool; a release found recalled or withdrawn is forgotten.
class ReleaseLeases {
public:
    // The longest lease a line may set: a month. A lease is a grace for an outage, never a
    // release of its own.
    static constexpr int MaxHours = 720;

    explicit ReleaseLeases(QString path = DefaultPath());

    // $XDG_STATE_HOME/zidari-update/releases.json.
    static QString DefaultPath();

    void Confirm(const QString& sha256, const QString& line, const QDateTime& when);
    void Forget(const QString& sha256);
    std::optional<QDateTime> LastConfirmed(const QString& sha256, const QString& line) const;

private:
    QString m_path;
};
