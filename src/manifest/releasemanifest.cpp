/*
 * Writes a release manifest as one canonical JSON text and reads it back only in that exact form.
 * CanonicalBytes builds the bytes by hand, with keys in a fixed alphabetical order, lines sorted
 * and strings escaped by its own rules. FromCanonical parses with Qt's JSON, demands the exact set
 * of keys and the right kind of each value, applies Problem, then rebuilds the bytes and requires
 * them to equal the input. Any other spelling of the same manifest is refused, so the bytes signed
 * are the bytes read.
 */
#include "releasemanifest.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTimeZone>

namespace {

// JSON numbers are read as doubles: integers beyond 2^53 would not survive the trip.
constexpr double kLargestExactInteger = 9007199254740992.0;
// Image sizes run from 1 up to 2^31 bytes inclusive, both when read and in Problem.
constexpr qint64 kLargestImage = qint64(1) << 31;

void WriteString(QByteArray& out, const QString& text) {
    out += '"';
    for (const char c : text.toUtf8()) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            // The cast matters where char is signed: the bytes of multi-byte UTF-8 characters are
            // negative there and would otherwise be escaped.
            if (static_cast<unsigned char>(c) < 0x20)
                out += "\\u00" +
                       QByteArray::number(static_cast<unsigned char>(c), 16).rightJustified(2, '0');
            else
                out += c;
        }
    }
    out += '"';
}

QString TimeText(const QDateTime& time) {
    return time.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
}

QStringList SortedLines(QStringList lines) {
    lines.sort();
    return lines;
}

// The value of an integer field, or nothing if it is not a whole number within [low, high].
std::optional<qint64> WholeNumber(const QJsonValue& value, double low, double high) {
    if (!value.isDouble()) return std::nullopt;
    const double number = value.toDouble();
    // The range is checked before the cast, and the round trip through qint64 rejects fractions:
    // 2.5 becomes 2, and 2.0 differs from 2.5.
    if (number < low || number > high || number != double(qint64(number))) return std::nullopt;
    return qint64(number);
}

// "2026-05-04T09:12:00Z", read as UTC from the start: read as local time first, an hour that a
// change to summer time skips would not survive.
std::optional<QDateTime> UtcTime(const QJsonValue& value) {
    // toString gives an empty string for a value that is not text, which fails the length check;
    // no fractions of a second and no offset other than Z are accepted.
    const QString text = value.toString();
    if (text.size() != 20 || text[10] != QLatin1Char('T') || text[19] != QLatin1Char('Z'))
        return std::nullopt;
    const QDate date = QDate::fromString(text.left(10), QStringLiteral("yyyy-MM-dd"));
    const QTime time = QTime::fromString(text.mid(11, 8), QStringLiteral("HH:mm:ss"));
    if (!date.isValid() || !time.isValid()) return std::nullopt;
    return QDateTime(date, time, QTimeZone::utc());
}

// The sorted key lists are compared whole, so a missing key and an extra one both fail.
bool HasExactly(const QJsonObject& object, QStringList keys) {
    QStringList present = object.keys();
    present.sort();
    keys.sort();
    return present == keys;
}

} // namespace

QString ReleaseManifest::Problem() const {
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
    if (!hex.match(imageSha256).hasMatch())
        return QStringLiteral("the image's SHA-256 is not 64 lower-case hex digits");
    if (imageName.isEmpty()) return QStringLiteral("the image has no name");
    if (imageSize <= 0 || imageSize > kLargestImage)
        return QStringLiteral("the image's size %1 is not a size an image can have").arg(imageSize);
    // A null list means every line, so an empty list is refused to keep the two apart.
    if (lines) {
        if (lines->isEmpty())
            return QStringLiteral("it names no line (a release for every line names none at all)");
        if (lines->contains(QString())) return QStringLiteral("one of its lines has no name");
        QStringList unique = *lines;
        // removeDuplicates returns how many it removed, so any count above zero is a repeated
        // name.
        if (unique.removeDuplicates() > 0) return QStringLiteral("it names a line twice");
    }
    if (releaseNumber < 1 || double(releaseNumber) > kLargestExactInteger)
        return QStringLiteral("its release number %1 is not a number from 1 to 2^53")
            .arg(releaseNumber);
    if (!validFrom.isValid() || !validUntil.isValid())
        return QStringLiteral("it has no validity period");
    if (validUntil <= validFrom)
        return QStringLiteral("it ends (%1) before it begins (%2)")
            .arg(TimeText(validUntil), TimeText(validFrom));
    // isValidUtf16 refuses unpaired surrogates, which have no UTF-8 form to write.
    for (const QString& text : {imageName, note})
        if (!QStringView(text).isValidUtf16())
            return QStringLiteral("its text is not valid Unicode");
    return QString();
}

QByteArray ReleaseManifest::CanonicalBytes() const {
    QByteArray out;
    out += "{\"format\":";
    WriteString(out, QString::fromLatin1(kFormat));
    out += ",\"image\":{\"name\":";
    WriteString(out, imageName);
    out += ",\"sha256\":";
    WriteString(out, imageSha256);
    out += ",\"size\":" + QByteArray::number(imageSize) + "}";
    out += ",\"lines\":";
    // A list is written sorted, and no list is written as null, the release for every line.
    if (lines) {
        out += '[';
        bool first = true;
        for (const QString& line : SortedLines(*lines)) {
            if (!first) out += ',';
            first = false;
            WriteString(out, line);
        }
        out += ']';
    } else {
        out += "null";
    }
    out += ",\"note\":";
    WriteString(out, note);
    out += ",\"part\":" + QByteArray::number(partId);
    out += ",\"release\":" + QByteArray::number(releaseNumber);
    out += ",\"valid\":{\"from\":";
    WriteString(out, TimeText(validFrom));
    out += ",\"until\":";
    WriteString(out, TimeText(validUntil));
    out += "}}";
    return out;
}

std::optional<ReleaseManifest> ReleaseManifest::FromCanonical(const QByteArray& bytes,
                                                              QString* why) {
    const auto refuse = [why](const QString& reason) {
        if (why) *why = reason;
        return std::nullopt;
    };
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return refuse(QStringLiteral("it is not a JSON object (%1)").arg(error.errorString()));
    const QJsonObject root = document.object();
    if (root.value(QStringLiteral("format")).toString() != QLatin1StringView(kFormat))
        return refuse(QStringLiteral("it is not of the format %1").arg(QLatin1StringView(kFormat)));
    const QJsonObject image = root.value(QStringLiteral("image")).toObject();
    const QJsonObject valid = root.value(QStringLiteral("valid")).toObject();
    if (!HasExactly(root, {"format", "image", "lines", "note", "part", "release", "valid"}) ||
        !HasExactly(image, {"name", "sha256", "size"}) || !HasExactly(valid, {"from", "until"}))
        return refuse(QStringLiteral("its fields are not the manifest's"));

    ReleaseManifest manifest;
    manifest.imageName = image.value(QStringLiteral("name")).toString();
    manifest.imageSha256 = image.value(QStringLiteral("sha256")).toString();
    const auto size = WholeNumber(image.value(QStringLiteral("size")), 1, double(kLargestImage));
    // The part number's range is that of quint32, so the cast below cannot lose it.
    const auto part = WholeNumber(root.value(QStringLiteral("part")), 0, 4294967295.0);
    const auto release =
        WholeNumber(root.value(QStringLiteral("release")), 1, kLargestExactInteger);
    const auto from = UtcTime(valid.value(QStringLiteral("from")));
    const auto until = UtcTime(valid.value(QStringLiteral("until")));
    // The note is checked as a string here because toString would turn any other value into an
    // empty note.
    if (!size || !part || !release || !from || !until ||
        !root.value(QStringLiteral("note")).isString())
        return refuse(QStringLiteral("a field holds a value of the wrong kind"));
    manifest.imageSize = *size;
    manifest.partId = quint32(*part);
    manifest.releaseNumber = *release;
    manifest.validFrom = *from;
    manifest.validUntil = *until;
    manifest.note = root.value(QStringLiteral("note")).toString();
    const QJsonValue lines = root.value(QStringLiteral("lines"));
    if (lines.isArray()) {
        QStringList names;
        for (const QJsonValue& line : lines.toArray()) {
            if (!line.isString()) return refuse(QStringLiteral("a line's name is not text"));
            names << line.toString();
        }
        manifest.lines = names;
    } else if (!lines.isNull()) {
        return refuse(QStringLiteral("its lines are neither a list nor null"));
    }
    if (const QString problem = manifest.Problem(); !problem.isEmpty()) return refuse(problem);
    // Rebuilding and comparing is what enforces the one form: lines given as ["b","a"], or a size
    // written as 1000.0, parse into the same manifest but rebuild differently and are refused.
    if (manifest.CanonicalBytes() != bytes)
        return refuse(QStringLiteral("it is not written in its one canonical form"));
    return manifest;
}

// No list means every line; otherwise the name must match one exactly, case included.
bool ReleaseManifest::ForLine(const QString& line) const { return !lines || lines->contains(line); }

QString ReleaseManifest::LinesText() const {
    return lines ? SortedLines(*lines).join(QStringLiteral(", ")) : QStringLiteral("every line");
}
