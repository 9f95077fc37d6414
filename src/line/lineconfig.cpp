/*
 * Turns a line file into a LineConfig in two passes. The first pass walks the text line by line
 * and strips comments. It gathers [line] and [fixtureN] sections into Section records, and each
 * key keeps the line it stood on. An unknown or repeated section or key is refused where it
 * stands. The second pass reads the [line] values, fills defaults and checks them against
 * Lpc2103's rates and block sizes, RecordsConfig and ReleaseLeases. It then builds the fixtures in
 * number order and checks their names and barcodes. Every refusal goes through one lambda that
 * sets `error`, so Read stops at the first fault; describe turns a finished config back into one
 * sentence.
 */
#include "lineconfig.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>

#include "factoryrecords.h"
#include "lpc2103.h"
#include "recordsconfig.h"
#include "releaseleases.h"

namespace {

// The only keys [line] accepts; any other key is refused at its line, not skipped.
const QStringList LineKeys{"name",    "image",      "image_sha256",       "baud",
                           "verify",  "block_size", "failures_in_a_row",  "serials",
                           "records", "releases",   "release_lease_hours"};
// The only keys each [fixtureN] section accepts.
const QStringList FixtureKeys{"name", "port", "barcode"};

// A key's value and the line of the file it stands on.
struct Entry {
    QString value;
    int line = 0;
};

// One [section] of the file: its name, the line of its header, and its keys by name, each at most
// once.
struct Section {
    QString name;
    int line = 0;
    QHash<QString, Entry> keys;
};

// "fixture12" -> 12; 0 for anything else ("fixture012" included: one fixture, one name).
int fixtureNumber(const QString& section) {
    // One to six digits with no leading zero, so a match is 1 to 999999 and fits an int;
    // "fixture", "fixture0" and "fixture012" all give 0.
    static const QRegularExpression pattern(QStringLiteral("^fixture([1-9][0-9]{0,5})$"));
    const QRegularExpressionMatch match = pattern.match(section);
    return match.hasMatch() ? match.captured(1).toInt() : 0;
}

// Joins numbers for a message: {9600, 19200} gives "9600, 19200".
QString numbers(const QList<int>& values) {
    QStringList names;
    for (int value : values)
        names << QString::number(value);
    return names.join(QStringLiteral(", "));
}

// The text of a line without its comment: a line that starts with ';' or '#' is one, and so is
// what follows a ';' after a blank.
QString withoutComment(const QString& raw) {
    const QString line = raw.trimmed();
    if (line.startsWith(';') || line.startsWith('#')) return {};
    // Only a ';' with whitespace before it starts a trailing comment: "port=a;b" keeps "a;b",
    // while "baud=9600 ;fast" gives "baud=9600".
    static const QRegularExpression comment(QStringLiteral("\\s;"));
    const qsizetype at = line.indexOf(comment);
    // Trimmed again so the blank before the ';' does not stay in the value.
    return (at < 0 ? line : line.left(at)).trimmed();
}

} // namespace

QString LineConfig::DefaultPath() {
    // An unset, empty or relative XDG_CONFIG_HOME falls back to the home directory's .config, so
    // the path returned is always absolute.
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (config.isEmpty() || QDir::isRelativePath(config))
        config = QDir::homePath() + QStringLiteral("/.config");
    return config + QStringLiteral("/zidari-update/line.ini");
}

std::optional<LineConfig> LineConfig::Read(const QString& path, QString& error) {
    const QFileInfo info(path);
    // A missing file gets its own message, apart from a path that exists but is no file or cannot
    // be opened.
    if (!info.exists()) {
        error = QStringLiteral("%1: there is no line file (write one: see the manual page of "
                               "zidari-board)")
                    .arg(path);
        return std::nullopt;
    }
    QFile file(path);
    if (!info.isFile() || !file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("%1: not a readable file").arg(path);
        return std::nullopt;
    }
    // A complaint names the file, the line, the section and the key, and what is wrong.
    const auto wrong = [&](int line, const QString& section, const QString& key,
                           const QString& what) {
        QStringList where;
        if (line > 0) where << QStringLiteral("line %1").arg(line);
        if (!section.isEmpty())
            where << QStringLiteral("[%1]%2").arg(
                section, key.isEmpty() ? QString() : QStringLiteral(" ") + key);
        error = QStringLiteral("%1: %2: %3").arg(path, where.join(QStringLiteral(", ")), what);
        // Returns std::nullopt so every caller can `return wrong(...)` straight out of Read.
        return std::nullopt;
    };

    // The whole file first: its sections and keys, each once.
    QList<Section> sections;
    QString text = QString::fromUtf8(file.readAll());
    // A leading byte-order mark is dropped, so the first line can still be read as a [section]
    // header.
    if (text.startsWith(QChar(0xFEFF))) text.remove(0, 1);
    // Split on '\n' only; the '\r' of a CRLF line is removed when withoutComment trims the line.
    const QStringList lines = text.split('\n');
    // Counted from 1 so messages give the file's own line numbers.
    for (int number = 1; number <= lines.size(); ++number) {
        const QString line = withoutComment(lines[number - 1]);
        if (line.isEmpty()) continue;
        if (line.startsWith('[')) {
            if (!line.endsWith(']'))
                return wrong(number, {}, {}, QStringLiteral("'%1' is no section").arg(line));
            // The brackets are cut off and the name trimmed, so "[ fixture1 ]" names fixture1.
            const QString name = line.mid(1, line.size() - 2).trimmed();
            // Names are compared exactly: "[Line]" or "[fixture01]" is an unknown section.
            if (name != QLatin1String("line") && fixtureNumber(name) == 0)
                return wrong(number, name, {},
                             QStringLiteral("an unknown section: [line] and [fixture1], "
                                            "[fixture2] ... are the sections of a line file"));
            // A repeated section is refused with the line of its first appearance.
            for (const Section& earlier : sections)
                if (earlier.name == name)
                    return wrong(number, name, {},
                                 QStringLiteral("the section is given twice (first at line %1)")
                                     .arg(earlier.line));
            // Every key=value that follows belongs to this section, the last one opened.
            sections << Section{name, number, {}};
            continue;
        }
        // Only the first '=' splits, so a value may itself contain '='.
        const qsizetype equals = line.indexOf('=');
        const QString key = line.left(equals).trimmed();
        // equals is -1 when there is no '=' and 0 when the line starts with it; both are refused,
        // and so is a key made only of blanks.
        if (equals <= 0 || key.isEmpty())
            return wrong(number, sections.isEmpty() ? QString() : sections.last().name, {},
                         QStringLiteral("'%1' is neither a [section] nor key=value").arg(line));
        if (sections.isEmpty())
            return wrong(number, {}, {},
                         QStringLiteral("'%1' comes before the first section").arg(key));
        Section& section = sections.last();
        // Anything other than [line] is a fixture section here, since the header check let no
        // other name through.
        const QStringList& known = section.name == QLatin1String("line") ? LineKeys : FixtureKeys;
        if (!known.contains(key))
            return wrong(number, section.name, key,
                         QStringLiteral("an unknown key (the keys of [%1] are %2)")
                             .arg(section.name.startsWith(QLatin1String("fixture"))
                                      ? QStringLiteral("fixtureN")
                                      : section.name,
                                  known.join(QStringLiteral(", "))));
        if (const auto earlier = section.keys.constFind(key); earlier != section.keys.cend())
            return wrong(number, section.name, key,
                         QStringLiteral("given twice (first at line %1)").arg(earlier->line));
        // The value is everything after the first '=', trimmed, and may be empty. For text
        // settings an empty value reads like a missing key. For numbers, presence decides, so
        // "baud=" with nothing after it is refused.
        section.keys.insert(key, Entry{line.mid(equals + 1).trimmed(), number});
    }

    // [line] may stand anywhere in the file, before or after the fixture sections.
    const auto lineSection = std::find_if(sections.cbegin(), sections.cend(),
                                          [](const Section& s) { return s.name == "line"; });
    if (lineSection == sections.cend()) return wrong(0, "line", {}, "the section is missing");
    const Section& head = *lineSection;
    // A missing key reads as an empty string, because QHash::value returns a default Entry.
    const auto value = [](const Section& section, const QString& key) {
        return section.keys.value(key).value;
    };
    // Where a key stands, or its section when the key is missing.
    const auto lineOf = [](const Section& section, const QString& key) {
        const int line = section.keys.value(key).line;
        return line > 0 ? line : section.line;
    };
    const auto wrongIn = [&](const Section& section, const QString& key, const QString& what) {
        return wrong(lineOf(section, key), section.name, key, what);
    };

    LineConfig config;
    config.file = path;
    config.name = value(head, "name");
    if (config.name.isEmpty()) return wrongIn(head, "name", "the line needs a name");
    config.image = value(head, "image");
    if (config.image.isEmpty()) return wrongIn(head, "image", "the image's path is missing");
    // A relative image path is taken from the line file's own directory: image=fw.bin in
    // /etc/x/line.ini becomes /etc/x/fw.bin.
    if (QDir::isRelativePath(config.image))
        config.image = QFileInfo(info.absolutePath() + '/' + config.image).absoluteFilePath();
    // Lower-cased before the check, so upper-case hex is accepted and stored in lower case.
    config.imageSha256 = value(head, "image_sha256").toLower();
    if (!config.imageSha256.isEmpty() &&
        !QRegularExpression("^[0-9a-f]{64}$").match(config.imageSha256).hasMatch())
        return wrongIn(head, "image_sha256", "not a SHA-256 (64 hex digits)");
    // A missing key gives `fallback` with ok true; a present key must parse whole as an int, so an
    // empty or non-numeric value sets ok false.
    const auto number = [&](const QString& key, int fallback, bool& ok) {
        ok = true;
        return head.keys.contains(key) ? value(head, key).toInt(&ok) : fallback;
    };
    bool ok = true;
    // The default rate must also be one of IspRates, like one written in the file.
    config.baud = number("baud", Lpc2103::HandOverRate, ok);
    if (!ok || !Lpc2103::IspRates().contains(config.baud))
        return wrongIn(head, "baud",
                       QStringLiteral("'%1': the unit's crystal allows %2 bit/s")
                           .arg(value(head, "baud"), numbers(Lpc2103::IspRates())));
    config.blockSize = number("block_size", Lpc2103::BlockSize, ok);
    if (!ok || !Lpc2103::BlockSizes().contains(config.blockSize))
        return wrongIn(head, "block_size",
                       QStringLiteral("'%1': the unit takes blocks of %2 bytes")
                           .arg(value(head, "block_size"), numbers(Lpc2103::BlockSizes())));
    // Defaults to 3; the file cannot set 0, since anything below 1 is refused.
    config.failuresInARow = number("failures_in_a_row", 3, ok);
    if (!ok || config.failuresInARow < 1)
        return wrongIn(
            head, "failures_in_a_row",
            QStringLiteral("'%1': a number of 1 or more").arg(value(head, "failures_in_a_row")));
    // Case-insensitive; a missing, empty or "none" value leaves serialsRequired false.
    const QString serials = value(head, "serials").toLower();
    if (serials == "required")
        config.serialsRequired = true;
    else if (!serials.isEmpty() && serials != "none")
        return wrongIn(head, "serials",
                       QStringLiteral("'%1': required or none").arg(value(head, "serials")));
    config.records = value(head, "records");
    if (!config.records.isEmpty()) {
        QString trouble;
        // The records string is parsed only to check it and to get describe's words;
        // config.records keeps it as written.
        const auto records = RecordsConfig::Parse(config.records, trouble);
        if (!records) return wrongIn(head, "records", trouble);
        config.recordsPlace = records->describe();
    }
    const QString releases = value(head, "releases").toLower();
    if (releases == "required")
        config.releasesRequired = true;
    else if (!releases.isEmpty() && releases != "none")
        return wrongIn(head, "releases",
                       QStringLiteral("'%1': required or none").arg(value(head, "releases")));
    // Checked after both keys are read, so their order in the file does not matter.
    if (config.releasesRequired && config.records.isEmpty())
        return wrongIn(head, "releases",
                       "releases are decided in the records database: the line needs records=");
    // Without this key, leaseHours keeps the struct's default.
    if (head.keys.contains("release_lease_hours")) {
        config.leaseHours = value(head, "release_lease_hours").toDouble(&ok);
        if (!ok || !std::isfinite(config.leaseHours) || config.leaseHours < 0 ||
            config.leaseHours > ReleaseLeases::MaxHours)
            return wrongIn(head, "release_lease_hours",
                           QStringLiteral("'%1': a number of hours from 0 to %2")
                               .arg(value(head, "release_lease_hours"))
                               .arg(ReleaseLeases::MaxHours));
    }
    // Case-insensitive; a missing or empty value means no read-back.
    const QString verify = value(head, "verify").toLower();
    if (verify.isEmpty() || verify == "false" || verify == "no" || verify == "0")
        config.verify = false;
    else if (verify == "true" || verify == "yes" || verify == "1")
        config.verify = true;
    else
        return wrongIn(head, "verify",
                       QStringLiteral("'%1': true or false").arg(value(head, "verify")));

    // The fixtures, in the order of their numbers: [fixture10] comes after [fixture2].
    QList<const Section*> fixtures;
    // Pointers into `sections`, which is not changed from here on, so they stay valid through the
    // loop below.
    for (const Section& section : sections)
        if (fixtureNumber(section.name) > 0) fixtures << &section;
    // Sorted by number, not text: fixture2 comes before fixture10, where string order would put
    // fixture10 first.
    std::sort(fixtures.begin(), fixtures.end(), [](const Section* a, const Section* b) {
        return fixtureNumber(a->name) < fixtureNumber(b->name);
    });
    // The message points at the [line] header, since no fixture line exists.
    if (fixtures.isEmpty())
        return wrong(head.line, "line", {}, "no [fixture1] section: the line has no fixture");
    for (const Section* section : fixtures) {
        // Aggregate order is section, name, port, barcode; comNumber stays 0 for a line file.
        Fixture fixture{section->name, value(*section, "name"), value(*section, "port"),
                        value(*section, "barcode")};
        if (fixture.name.isEmpty()) return wrongIn(*section, "name", "the fixture needs a name");
        if (fixture.port.isEmpty())
            return wrongIn(*section, "port", "the fixture's device is missing");
        const bool ownBarcode = section->keys.contains("barcode");
        // Without a barcode key the name serves as barcode. The checks below then test the name,
        // and any fault is reported at the name key.
        if (!ownBarcode) fixture.barcode = fixture.name;
        // A fixture's barcode is scanned as labels are: it must read as one.
        if (const QString trouble = FactoryRecords::SerialTrouble(fixture.barcode);
            !trouble.isEmpty())
            return wrongIn(*section, ownBarcode ? "barcode" : "name",
                           QStringLiteral("'%1' cannot be the fixture's barcode: %2")
                               .arg(fixture.barcode, trouble));
        // Each fixture is compared only with those already accepted, the lower numbers, so a
        // message names the earlier section.
        for (const Fixture& other : config.fixtures) {
            if (other.name == fixture.name)
                return wrongIn(*section, "name",
                               QStringLiteral("'%1' is the name of [%2] too")
                                   .arg(fixture.name, other.section));
            // The clash is found even when one barcode came from a name: fixture1 named "A"
            // without a barcode and fixture2 with barcode=A are refused.
            if (other.barcode == fixture.barcode)
                return wrongIn(*section, ownBarcode ? "barcode" : "name",
                               QStringLiteral("'%1' is the barcode of [%2] too")
                                   .arg(fixture.barcode, other.section));
        }
        config.fixtures << fixture;
    }
    return config;
}

QString LineConfig::describe() const {
    // The parts are joined with " · " into one line, always in the same order.
    QStringList settings{
        QStringLiteral("%1 bit/s").arg(baud),
        verify ? QStringLiteral("every unit read back") : QStringLiteral("no read-back"),
        QStringLiteral("blocks of %1 bytes").arg(blockSize),
        serialsRequired ? QStringLiteral("a label scanned for each unit")
                        : QStringLiteral("no labels"),
        failuresInARow > 0
            ? QStringLiteral("%1 failure(s) in a row stop a fixture").arg(failuresInARow)
            : QStringLiteral("no failures stop a fixture"),
        records.isEmpty() ? QStringLiteral("records in this computer's history only")
                          : QStringLiteral("records to %1").arg(recordsPlace)};
    // The lease is mentioned only when releases are required; 8 hours prints as "8".
    if (releasesRequired)
        settings << QStringLiteral("releases required (a lease of %1 h offline)").arg(leaseHours);
    return settings.join(QStringLiteral(" · "));
}
