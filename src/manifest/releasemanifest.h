#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>

// What a release says, and the one form of it that engineers sign and line computers check.
//
// Its canonical bytes are JSON written one way only: UTF-8, no white space, the object's keys in
// ascending order, integers in plain decimal, strings with only `"`, `\` and the control
// characters escaped (\b \f \n \r \t, the others as \u00xx), times as UTC to the second
// ("2026-05-04T09:12:00Z"), the lines sorted, and `"lines":null` for every line:
//
//   {"format":"zidari-release-manifest/1","image":{"name":"release-2.5.rad","sha256":"4f1c...",
//    "size":30412},"lines":["Line 2","Line 3"],"note":"ECO 118","part":327441,"release":17,
//    "valid":{"from":"2026-05-04T09:12:00Z","until":"2026-06-03T09:12:00Z"}}
//
// Bytes in any other form (a space, a key out of order, a field more or less) are refused when
// read, so that what was signed is exactly what is shown and checked.
struct ReleaseManifest {
    static constexpr auto kFormat = "zidari-release-manifest/1";

    QString imageName;
    QString imageSha256; // 64 lower-case hex digits
    qint64 imageSize = 0;
    quint32 partId = 0;
    std::optional<QStringList> lines; // none: every line
    QString note;
    // Grows with each release, so that a line computer can refuse one older than it has seen.
    qint64 releaseNumber = 0;
    QDateTime validFrom, validUntil; // UTC, whole seconds

    // Why this manifest cannot be signed or believed (empty when it can).
    QString Problem() const;
    QByteArray CanonicalBytes() const;
    // The manifest these bytes hold, if they are one in its canonical form; else why not.
    static std::optional<ReleaseManifest> FromCanonical(const QByteArray& bytes, QString* why);
    bool ForLine(const QString& line) const;
    // The lines in words: "Line 2, Line 3" or "every line".
    QString LinesText() const;

    bool operator==(const ReleaseManifest&) const = default;
};
