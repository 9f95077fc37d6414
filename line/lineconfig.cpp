/*
 * Reads and checks the line file, an INI file with one [line] section and numbered [fixtureN]
 * sections, into a LineConfig, stopping at the first thing wrong. Read() tells a missing file, an
 * unreadable one and one QSettings cannot parse apart before any key is looked at. After that,
 * each complaint goes through wrong(), which puts the path, a place found by whereIs(), the
 * section, the key and the reason into `error`. Unset numbers take the unit's defaults from
 * Lpc2103, and the fixtures come back sorted by their number rather than in the file's order.
 */
#include "lineconfig.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>

#include "lpc2103.h"
#include "recordsconfig.h"

namespace {

// Where `key` of `section` stands in the file, for the engineer who has to mend it: "line 7",
// or the section's own line when the key is missing.
QString whereIs(const QString& path, const QString& section, const QString& key) {
    // The file's text is scanned again because QSettings does not tell where a key stood. A
    // section matches whatever its case, a key only exactly, and the first matching key line wins.
    // A file that cannot be opened gives an empty place, which wrong() then leaves out.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return {};
    QString current;
    int sectionLine = 0;
    for (int number = 1; !file.atEnd(); ++number) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith('[') && line.endsWith(']')) {
            current = line.mid(1, line.size() - 2).trimmed();
            if (current.compare(section, Qt::CaseInsensitive) == 0) sectionLine = number;
            continue;
        }
        // The key is whatever stands before the first '='. A line without '=' is its own key, so a
        // bare word can match too.
        if (current.compare(section, Qt::CaseInsensitive) == 0 && !key.isEmpty() &&
            line.section('=', 0, 0).trimmed() == key)
            return QStringLiteral("line %1").arg(number);
    }
    // When the section is found but not the key, its header line is the place. When the section
    // never appears, the place is empty.
    return sectionLine > 0 ? QStringLiteral("line %1").arg(sectionLine) : QString();
}

// Joins the allowed values for a message: {9600, 19200} gives "9600, 19200".
QString numbers(const QList<int>& values) {
    QStringList names;
    for (int value : values)
        names << QString::number(value);
    return names.join(QStringLiteral(", "));
}

} // namespace

QString LineConfig::DefaultPath() {
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    // An empty or relative XDG_CONFIG_HOME is not used, as the XDG base directory rules ask, and
    // ~/.config stands in its place.
    if (config.isEmpty() || QDir::isRelativePath(config))
        config = QDir::homePath() + QStringLiteral("/.config");
    return config + QStringLiteral("/zidari-update/line.ini");
}

std::optional<LineConfig> LineConfig::Read(const QString& path, QString& error) {
    // Each complaint names the file, where in it, and what is wrong.
    const auto wrong = [&](const QString& section, const QString& key, const QString& what) {
        const QString where = whereIs(path, section, key);
        error = QStringLiteral("%1: %2[%3]%4: %5")
                    .arg(path, where.isEmpty() ? QString() : where + QStringLiteral(", "), section,
                         key.isEmpty() ? QString() : QStringLiteral(" ") + key, what);
        return std::nullopt;
    };
    const QFileInfo info(path);
    if (!info.exists()) {
        error = QStringLiteral("%1: there is no line file (write one: see the manual page of "
                               "zidari-board)")
                    .arg(path);
        return std::nullopt;
    }
    if (!info.isFile() || !info.isReadable()) {
        error = QStringLiteral("%1: not a readable file").arg(path);
        return std::nullopt;
    }
    QSettings ini(path, QSettings::IniFormat);
    if (ini.status() == QSettings::FormatError) {
        error = QStringLiteral("%1: not an INI file QSettings can read").arg(path);
        return std::nullopt;
    }

    LineConfig line;
    line.file = path;
    const QString section = QStringLiteral("line");
    // The section name is compared exactly here, so a [Line] header does not count as [line].
    if (!ini.childGroups().contains(section)) return wrong(section, {}, "the section is missing");
    ini.beginGroup(section);
    const auto text = [&](const QString& key) { return ini.value(key).toString().trimmed(); };
    // An absent key gives the fallback with ok true. A present key that is not an integer,
    // including an empty one, sets ok false and yields 0, which the caller refuses.
    const auto number = [&](const QString& key, int fallback, bool& ok) {
        ok = true;
        if (!ini.contains(key)) return fallback;
        return text(key).toInt(&ok);
    };
    line.name = text("name");
    if (line.name.isEmpty()) return wrong(section, "name", "the line needs a name");
    line.image = text("image");
    if (line.image.isEmpty()) return wrong(section, "image", "the image's path is missing");
    // A relative image path is taken from the line file's folder, not the working directory:
    // /srv/line.ini with image fw/app.bin gives /srv/fw/app.bin.
    if (QDir::isRelativePath(line.image))
        line.image = QFileInfo(info.absolutePath() + '/' + line.image).absoluteFilePath();
    // Lowered so that upper-case hex is taken as well. An empty value means no release is named
    // and is not checked.
    line.imageSha256 = text("image_sha256").toLower();
    if (!line.imageSha256.isEmpty() &&
        !QRegularExpression("^[0-9a-f]{64}$").match(line.imageSha256).hasMatch())
        return wrong(section, "image_sha256", "not a SHA-256 (64 hex digits)");
    bool ok = true;
    line.baud = number("baud", Lpc2103::HandOverRate, ok);
    if (!ok || !Lpc2103::IspRates().contains(line.baud))
        return wrong(section, "baud",
                     QStringLiteral("'%1': the unit's crystal allows %2 bit/s")
                         .arg(text("baud"), numbers(Lpc2103::IspRates())));
    line.blockSize = number("block_size", Lpc2103::BlockSize, ok);
    if (!ok || !Lpc2103::BlockSizes().contains(line.blockSize))
        return wrong(section, "block_size",
                     QStringLiteral("'%1': the unit takes blocks of %2 bytes")
                         .arg(text("block_size"), numbers(Lpc2103::BlockSizes())));
    line.failuresInARow = number("failures_in_a_row", 3, ok);
    if (!ok || line.failuresInARow < 1)
        return wrong(section, "failures_in_a_row",
                     QStringLiteral("'%1': a number of 1 or more").arg(text("failures_in_a_row")));
    // Compared after lowering, so "Required" counts. Empty and "none" both leave serialsRequired
    // at its default.
    const QString serials = text("serials").toLower();
    if (serials == "required")
        line.serialsRequired = true;
    else if (!serials.isEmpty() && serials != "none")
        return wrong(section, "serials", QStringLiteral("'%1': required or none").arg(serials));
    line.records = text("records");
    // The records string is only parsed here to refuse a bad one. Its text, not the parsed result,
    // is what the LineConfig keeps.
    if (!line.records.isEmpty()) {
        QString trouble;
        if (!RecordsConfig::Parse(line.records, trouble)) return wrong(section, "records", trouble);
    }
    const QString verify = text("verify").toLower();
    // An absent or empty verify key means false.
    if (verify.isEmpty() || verify == "false" || verify == "no" || verify == "0")
        line.verify = false;
    else if (verify == "true" || verify == "yes" || verify == "1")
        line.verify = true;
    else
        return wrong(section, "verify", QStringLiteral("'%1': true or false").arg(verify));
    ini.endGroup();

    // The fixtures, in the order of their numbers.
    QStringList groups = ini.childGroups().filter(QRegularExpression("^fixture\\d+$"));
    std::sort(groups.begin(), groups.end(), [](const QString& a, const QString& b) {
        return a.mid(7).toInt() < b.mid(7).toInt();
    });
    // Any other section is refused, such as [Fixture1] with a capital or [fixture] without a
    // number, so a misspelt fixture is not silently dropped.
    for (const QString& group : ini.childGroups())
        if (group != section && !groups.contains(group))
            return wrong(group, {}, "an unknown section: [line] and [fixture1], [fixture2] ...");
    if (groups.isEmpty())
        return wrong(section, {}, "no [fixture1] section: the line has no fixture");
    for (const QString& group : groups) {
        ini.beginGroup(group);
        Fixture fixture{group, text("name"), text("port")};
        ini.endGroup();
        if (fixture.name.isEmpty()) return wrong(group, "name", "the fixture needs a name");
        if (fixture.port.isEmpty()) return wrong(group, "port", "the fixture's device is missing");
        // Names must differ between fixtures. Ports are not compared with each other here.
        for (const Fixture& other : line.fixtures)
            if (other.name == fixture.name)
                return wrong(group, "name",
                             QStringLiteral("'%1' is the name of [%2] too")
                                 .arg(fixture.name, other.section));
        line.fixtures << fixture;
    }
    return line;
}
