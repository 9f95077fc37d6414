// zidari-release as the release engineer and the database's owner run it, against a real
// PostgreSQL server of the test's own with the schema applied and a login role for each group:
// its command line; an image refused as a run would refuse it; releases for every line and for
// some, listed as a table and as CSV; recalls by the whole SHA-256 and by its first digits; the
// units flashed with an image; the grants deciding who may do what; the setup applied twice; the
// audit naming records removed and edited behind the programs' backs; and retention.
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>
#include <QUuid>

#include <csignal>

#include "image.h"
#include "pgconnection.h"
#include "pgserver.h"
#include "recorddatabase.h"
#include "recordsconfig.h"
#include "releaseexitstatus.h"
#include "releaseprocess.h"
#include "runrecord.h"
#include "testenv.h"

namespace {

// zidari-release run as `role`; its exit status, output and errors.
struct Ran {
    int status = -1;
    QString out, err;
};
Ran RunWith(const QString& connection, const QStringList& arguments) {
    ReleaseProcess release(connection, g_server->passFile());
    // A zone whose clocks go forward: its local times have a gap, UTC's have none.
    QProcessEnvironment env = release.process.processEnvironment();
    env.insert("TZ", "Europe/Berlin");
    release.process.setProcessEnvironment(env);
    Ran ran;
    ran.status = release.run(arguments);
    ran.out = release.out;
    ran.err = release.err;
    return ran;
}
Ran Release(const QString& role, const QStringList& arguments) {
    return RunWith(g_server->connection(role), arguments);
}

RecordDatabase As(const QString& role) {
    QString error;
    const auto config = RecordsConfig::Parse(g_server->connection(role), error);
    if (!config) qFatal("%s", qPrintable(error));
    return RecordDatabase(*config);
}

QDeadlineTimer Soon() { return QDeadlineTimer(20000); }

QString Sql(const QString& statement) { return g_server->sql(statement).value_or("(failed)"); }

QString Sha256(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Images in a folder of their own, as a release engineer finds them on the build server.
struct Images {
    QTemporaryDir dir;
    QString write(const QString& name, const QByteArray& bytes) {
        const QString path = dir.filePath(name);
        WriteFile(path, bytes);
        return path;
    }
};

// A line computer: its runs' records, each in its chain, sent as a station sends them.
struct LineComputer {
    explicit LineComputer(QString computerName) : name(std::move(computerName)) {}
    QString name;
    QString chain = QUuid::createUuid().toString(QUuid::WithoutBraces);
    qint64 seq = 0;
    QString prev;
    QList<QString> ids; // each record's id, by its place in the chain (from 0)

    QByteArray record(const QString& serial, const QString& image, bool flashed,
                      const QDateTime& start, const QString& line = "Line 2",
                      const QString& fixture = "F1") {
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        ids << id;
        const QJsonObject record{
            {"record_id", id},
            {"start", start.toUTC().toString(Qt::ISODateWithMs)},
            {"duration_s", 14.2},
            {"version", "1.4"},
            {"port",
             QJsonObject{{"com", QJsonValue()}, {"device", "/dev/ttyUSB0"}, {"baud", 38400}}},
            {"image", QJsonObject{{"name", "DUZIZU.rad"}, {"size", 1500}, {"sha256", image}}},
            {"outcome", flashed ? "flashed" : "step failed"},
            {"result", flashed ? "flashed" : "Failed sending block: 3"},
            {"line", line},
            {"fixture", fixture},
            {"serial", serial},
            {"computer", name},
            {"user", "op"},
            {"log", QJsonArray{"Synchronizing", flashed ? "Programming complete" : "failed"}},
            {"chain", QJsonObject{{"id", chain},
                                  {"seq", double(++seq)},
                                  {"prev", prev.isEmpty() ? QJsonValue() : QJsonValue(prev)}}}};
        const QByteArray body = QJsonDocument(record).toJson(QJsonDocument::Compact);
        prev = Sha256(body);
        return body;
    }
    // Sends one run's record as the station's role, as its uploader would.
    void send(const QString& serial, const QString& image, bool flashed, const QDateTime& start,
              const QString& line = "Line 2", const QString& fixture = "F1") {
        RecordDatabase station = As(PgServer::Station);
        QString error;
        const auto added =
            station.Add(record(serial, image, flashed, start, line, fixture), Soon(), error);
        QVERIFY2(added == RecordDatabase::Added::New, qPrintable(error));
    }
};

QStringList CsvLines(const QString& text) { return text.split("\r\n", Qt::SkipEmptyParts); }

} // namespace

class TestRelease : public QObject {
    Q_OBJECT

    const QByteArray m_imageA = MakeImage(1500, 11);
    const QByteArray m_imageB = MakeImage(2048, 12);
    const QString m_shaA = Sha256(m_imageA);
    const QString m_shaB = Sha256(m_imageB);
    Images m_images;
    QString m_pathA, m_pathB;

private slots:
    void initTestCase() {
        if (!g_server->running()) QFAIL(qPrintable("no PostgreSQL server: " + g_server->trouble()));
        m_pathA = m_images.write("release-2.4.rad", m_imageA);
        m_pathB = m_images.write("release-2.5.rad", m_imageB);
    }
    void init() {
        QVERIFY(g_server->start());
        QVERIFY(g_server->reset());
    }

    // A command line that cannot be meant as given is refused before the database is asked.
    void usageErrors_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("expected");
        const QString file = "release.rad";
        QTest::newRow("no act") << QStringList{} << "nothing to do";
        QTest::newRow("two acts") << QStringList{"--list", "--audit"} << "one act at a time";
        QTest::newRow("a file and a recall")
            << QStringList{file, "--recall", "9f86d081", "--reason", "r"} << "one act at a time";
        QTest::newRow("two files") << QStringList{file, "other.rad"} << "one image at a time";
        QTest::newRow("a recall without a reason")
            << QStringList{"--recall", "9f86d081"} << "--recall needs --reason";
        QTest::newRow("an empty reason")
            << QStringList{"--recall", "9f86d081", "--reason", "  "} << "--reason needs a value";
        QTest::newRow("a prefix too short")
            << QStringList{"--recall", "9f86d08", "--reason", "r"} << "first 8 or more hex digits";
        QTest::newRow("units of no SHA-256")
            << QStringList{"--units", "release-2.4"} << "first 8 or more hex digits";
        QTest::newRow("an empty line's name")
            << QStringList{file, "--line", "Line 2", "--line", " "} << "--line needs a value";
        QTest::newRow("lines split at commas")
            << QStringList{file, "--lines", "Line 2,Line 3"} << "give --line once for each line";
        QTest::newRow("lines added and replaced")
            << QStringList{file, "--line", "Line 2", "--add-lines", "--replace-lines"}
            << "either join the image's lines or replace them";
        QTest::newRow("lines added without an image")
            << QStringList{"--list", "--add-lines"} << "--add-lines goes with an image FILE only";
        QTest::newRow("a note without an image")
            << QStringList{"--list", "--note", "n"} << "--note goes with an image FILE only";
        QTest::newRow("CSV of an audit")
            << QStringList{"--audit", "--csv"} << "--csv goes with --list and --units only";
        QTest::newRow("no months") << QStringList{"--retention-months", "0"} << "from 1 to 1200";
        QTest::newRow("months in words")
            << QStringList{"--retention-months", "twelve"} << "from 1 to 1200";
        QTest::newRow("no time") << QStringList{"--list", "--timeout", "0"} << "--timeout takes";
        QTest::newRow("an unknown option") << QStringList{"--relase", file} << "Unknown option";
    }
    void usageErrors() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, expected);
        const Ran ran = Release(PgServer::Engineer, arguments);
        QCOMPARE(ran.status, ReleaseStatus::Usage);
        QVERIFY2(ran.err.contains(expected), qPrintable(ran.err));
        QVERIFY(ran.out.isEmpty());
    }

    // The help is made from the table of exit statuses, every one of them.
    void helpAndVersion() {
        const Ran help = Release(PgServer::Engineer, {"--help"});
        QCOMPARE(help.status, 0);
        for (const ExitMeaning& row : ReleaseStatus::Table)
            QVERIFY2(
                help.out.contains(
                    QStringLiteral("%1  %2")
                        .arg(QLatin1StringView(row.status.data(), qsizetype(row.status.size())), -3)
                        .arg(row.meaning)),
                row.meaning);
        const Ran version = Release(PgServer::Engineer, {"--version"});
        QCOMPARE(version.status, 0);
        QCOMPARE(version.out, QStringLiteral("zidari-release %1\n").arg(ZIDARI_VERSION));
    }

    // A database that cannot be used is said, with why, and nothing is done: no connection
    // string, one that holds a password (never shown), the server stopped.
    void aDatabaseThatCannotBeUsed_data() {
        QTest::addColumn<QString>("connection");
        QTest::addColumn<bool>("stopped");
        QTest::addColumn<QString>("expected");
        QTest::newRow("no connection string") << "" << false << "ZIDARI_RECORDS is not set";
        QTest::newRow("a password in it")
            << QStringLiteral("postgresql://engineer1:%1@/zidari").arg(PgServer::Password) << false
            << "holds a password";
        QTest::newRow("the server stopped") << g_server->connection(PgServer::Engineer) << true
                                            << "the records database zidari on this computer: ";
    }
    void aDatabaseThatCannotBeUsed() {
        QFETCH(QString, connection);
        QFETCH(bool, stopped);
        QFETCH(QString, expected);
        if (stopped) g_server->stop();
        const Ran ran = RunWith(connection, {m_pathA});
        QCOMPARE(ran.status, ReleaseStatus::DatabaseUnusable);
        QVERIFY2(ran.err.contains(expected), qPrintable(ran.err));
        QVERIFY2(!ran.err.contains(PgServer::Password), qPrintable(ran.err));
        QVERIFY(ran.out.isEmpty());
        QVERIFY(g_server->start());
        QCOMPARE(Sql("SELECT count(*) FROM zidari.releases"), QString("0"));
    }

    // An image a run would refuse is refused with the run's own reason, and nothing is released.
    void aRefusedImageReleasesNothing_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("expected");
        QByteArray badVectors = MakeImage(1500, 13);
        badVectors[0x14] = char(badVectors[0x14] + 1);
        QTest::newRow("empty") << "empty.rad" << QByteArray("") << "is empty (0 bytes)";
        QTest::newRow("larger than the flash")
            << "large.rad" << MakeImage(32769, 14) << "more than the unit's flash of 32768 bytes";
        QTest::newRow("vectors that do not add up")
            << "vectors.rad" << badVectors << "no valid vector table";
        QTest::newRow("a directory") << "folder.rad" << QByteArray() << "is a directory";
        QTest::newRow("no such file") << "missing.rad" << QByteArray() << "Cannot open file";
    }
    void aRefusedImageReleasesNothing() {
        QFETCH(QString, name);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        const QString path = dir.filePath(name);
        if (name == "folder.rad")
            QVERIFY(QDir().mkdir(path));
        else if (!bytes.isNull())
            QVERIFY(WriteFile(path, bytes));
        const Ran ran = Release(PgServer::Engineer, {path, "--note", "ECO 17"});
        QCOMPARE(ran.status, ReleaseStatus::ImageRefused);
        QVERIFY2(ran.err.contains(expected), qPrintable(ran.err));
        QVERIFY2(ran.err.contains("nothing was released"), qPrintable(ran.err));
        QCOMPARE(Sql("SELECT count(*) FROM zidari.releases"), QString("0"));
        QCOMPARE(Sql("SELECT count(*) FROM zidari.audit WHERE kind = 'release'"), QString("0"));
    }

    // Released for every line and for two, one of whose names holds a comma, as the database
    // keeps it and as --list shows it: a table, and CSV whose formula-like note stays text.
    // Released again for other lines only when told whether they join or replace its lines,
    // and what it replaced is said.
    void releaseAndList() {
        Ran ran = Release(PgServer::Engineer, {m_pathA, "--note", "ECO 17"});
        QCOMPARE(ran.status, 0);
        const QString account = RunRecord::CurrentUser();
        QVERIFY2(ran.out.startsWith(QStringLiteral("Released release-2.4.rad (1500 bytes, part "
                                                   "327441, SHA-256 %1) for (every line) at ")
                                        .arg(m_shaA)),
                 qPrintable(ran.out));
        QVERIFY2(ran.out.endsWith(QStringLiteral(" by engineer1 (%1)\n").arg(account)),
                 qPrintable(ran.out));
        ran = Release(PgServer::Engineer,
                      {m_pathB, "--line", " Line 2, east hall ", "--line", "Line 3", "--line",
                       "Line 2, east hall", "--note", "=HYPERLINK(\"x\")"});
        QCOMPARE(ran.status, 0);
        QVERIFY2(ran.out.contains(" for \"Line 2, east hall\", Line 3 at "), qPrintable(ran.out));

        QCOMPARE(Sql("SELECT string_agg(concat_ws('|', name, sha256, size, part_id, "
                     "coalesce(array_to_json(lines)::text, '*'), released_by, account, note), "
                     "E'\\n' ORDER BY id) FROM zidari.releases"),
                 QStringLiteral("release-2.4.rad|%1|1500|327441|*|engineer1|%3|ECO 17\n"
                                "release-2.5.rad|%2|2048|327441|[\"Line 2, east hall\",\"Line "
                                "3\"]|engineer1|%3|=HYPERLINK(\"x\")")
                     .arg(m_shaA, m_shaB, account));
        // The lines the release names are the lines that may flash it.
        RecordDatabase station = As(PgServer::Station);
        QString error;
        for (const auto& [line, forLine] :
             {std::pair{"Line 3", true}, std::pair{"Line 2, east hall", true},
              std::pair{"Line 2", false}, std::pair{"east hall", false}}) {
            const auto state = station.ReleaseState(m_shaB, line, Soon(), error);
            QVERIFY2(state && state->released, qPrintable(error));
            QCOMPARE(state->forLine, forLine);
        }

        ran = Release(PgServer::Reader, {"--list"});
        QCOMPARE(ran.status, 0);
        const QStringList rows = ran.out.split('\n', Qt::SkipEmptyParts);
        QCOMPARE(rows.size(), 3);
        QVERIFY2(rows[0].startsWith("NAME") && rows[0].contains("SHA-256") &&
                     rows[0].contains("RECALLED"),
                 qPrintable(rows[0]));
        // Newest first.
        QVERIFY2(rows[1].startsWith("release-2.5.rad  " + m_shaB) &&
                     rows[1].contains("\"Line 2, east hall\", Line 3"),
                 qPrintable(rows[1]));
        QVERIFY2(rows[2].startsWith("release-2.4.rad  " + m_shaA) &&
                     rows[2].contains("(every line)") && rows[2].contains("ECO 17") &&
                     rows[2].contains(QStringLiteral("engineer1 (%1)").arg(account)),
                 qPrintable(rows[2]));

        ran = Release(PgServer::Reader, {"--list", "--csv"});
        QCOMPARE(ran.status, 0);
        const QStringList csv = CsvLines(ran.out);
        QCOMPARE(csv.size(), 3);
        QCOMPARE(csv[0],
                 QString("\"name\",\"sha256\",\"size\",\"part_id\",\"lines\","
                         "\"released_at\",\"released_by\",\"released_account\",\"note\","
                         "\"recalled_at\",\"recalled_by\",\"recalled_account\",\"reason\""));
        const QString releasedAt = Sql("SELECT to_char(released_at AT TIME ZONE 'UTC', "
                                       "'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') FROM zidari.releases "
                                       "WHERE sha256 = '" +
                                       m_shaB + "'");
        QCOMPARE(csv[1],
                 QStringLiteral("\"release-2.5.rad\",\"%1\",\"2048\",\"327441\",\"\"\"Line 2, "
                                "east hall\"\", Line 3\",\"%2\",\"engineer1\",\"%3\","
                                "\"'=HYPERLINK(\"\"x\"\")\","
                                "\"\",\"\",\"\",\"\"")
                     .arg(m_shaB, releasedAt, account));
        QVERIFY2(csv[2].startsWith(QStringLiteral("\"release-2.4.rad\",\"%1\",\"1500\",\"327441\","
                                                  "\"(every line)\",")
                                       .arg(m_shaA)),
                 qPrintable(csv[2]));

        // Released again for other lines: refused unless told whether they join its lines or
        // replace them; then the release it replaces is said, lines and note.
        ran = Release(PgServer::Engineer, {m_pathB, "--line", "Line 4"});
        QCOMPARE(ran.status, ReleaseStatus::Refused);
        QVERIFY2(ran.err.contains("say whether the lines given join those or replace them"),
                 qPrintable(ran.err));
        QVERIFY(ran.out.isEmpty());
        ran = Release(PgServer::Engineer, {m_pathB, "--line", "Line 4", "--add-lines"});
        QCOMPARE(ran.status, 0);
        QVERIFY2(ran.out.contains("This replaces its release of ") &&
                     ran.out.contains(" for \"Line 2, east hall\", Line 3 (note: =HYPERLINK"
                                      "(\"x\"))\nReleased release-2.5.rad") &&
                     ran.out.contains(" for \"Line 2, east hall\", Line 3, Line 4 at "),
                 qPrintable(ran.out));
        ran = Release(PgServer::Engineer, {m_pathB, "--line", "Line 3", "--replace-lines"});
        QCOMPARE(ran.status, 0);
        QVERIFY2(ran.out.contains(" for \"Line 2, east hall\", Line 3, Line 4\nReleased ") &&
                     ran.out.contains(" for Line 3 at "),
                 qPrintable(ran.out));
        const auto narrowed = station.ReleaseState(m_shaB, "Line 2, east hall", Soon(), error);
        QVERIFY2(narrowed && narrowed->released && !narrowed->forLine, qPrintable(error));
    }

    // A recall names its image by the whole SHA-256 or by a prefix that names one released image;
    // a prefix that names several or none, and a second recall, are refused and change nothing.
    void recallByShaAndByPrefix() {
        QCOMPARE(Release(PgServer::Engineer, {m_pathA}).status, 0);
        QCOMPARE(Release(PgServer::Engineer, {m_pathB}).status, 0);
        // Two images whose SHA-256 begin alike, released through the records layer.
        RecordDatabase engineer = As(PgServer::Engineer);
        QString error;
        for (const char digit : {'1', '2'}) {
            RecordDatabase::ReleaseInfo twin;
            twin.sha256 = "abcdef01" + QString(56, QChar(digit));
            twin.name = "twin.rad";
            twin.size = 1500;
            QVERIFY2(engineer.Release(twin, RecordDatabase::Lines::New, "ann", Soon(), error),
                     qPrintable(error));
        }
        const QString account = RunRecord::CurrentUser();
        const QString typo = m_shaB.left(63) + (m_shaB.endsWith('0') ? "1" : "0");
        struct Step {
            QStringList arguments;
            int status;
            QString expected;
            int recalls; // rows in zidari.recalls after it
        };
        const QList<Step> steps = {
            {{"--recall", m_shaA, "--reason", "bricks units on Line 2"},
             0,
             "Recalled " + m_shaA + ": bricks units on Line 2",
             1},
            {{"--recall", "abcdef01", "--reason", "wrong part"},
             ReleaseStatus::Refused,
             "2 released images' SHA-256 begin with abcdef01: give more of its digits",
             1},
            {{"--recall", "ABCDEF012", "--reason", "wrong part"},
             0,
             "Recalled abcdef01" + QString(56, '2'),
             2},
            {{"--recall", "0123456789", "--reason", "wrong part"},
             ReleaseStatus::Refused,
             "no released image's SHA-256 begins with 0123456789",
             2},
            // A whole SHA-256 with a slip in its last digit names no released image either.
            {{"--recall", typo, "--reason", "wrong part"},
             ReleaseStatus::Refused,
             "no image with the SHA-256 " + typo + " was ever released: there is nothing to recall",
             2},
            {{"--recall", m_shaA.left(10), "--reason", "again"},
             ReleaseStatus::Refused,
             "recalled already",
             2},
            {{m_pathA}, ReleaseStatus::Refused, "a recalled image is not released again", 2},
            {{"--recall", m_shaB.left(8), "--reason", "superseded"},
             0,
             "Recalled " + m_shaB + ": superseded",
             3},
        };
        for (const Step& step : steps) {
            const Ran ran = Release(PgServer::Engineer, step.arguments);
            const QString said = ran.out + ran.err;
            QVERIFY2(ran.status == step.status && said.contains(step.expected),
                     qPrintable(step.arguments.join(' ') + ": " + QString::number(ran.status) +
                                " " + said));
            QCOMPARE(Sql("SELECT count(*) FROM zidari.recalls"), QString::number(step.recalls));
        }
        QCOMPARE(Sql("SELECT concat_ws('|', recalled_by, account, reason) FROM zidari.recalls "
                     "WHERE sha256 = '" +
                     m_shaA + "'"),
                 QStringLiteral("engineer1|%1|bricks units on Line 2").arg(account));
        const Ran list = Release(PgServer::Engineer, {"--list", "--csv"});
        QCOMPARE(list.status, 0);
        const QStringList recalledA = CsvLines(list.out).filter(m_shaA);
        QCOMPARE(recalledA.size(), 1);
        QVERIFY2(
            recalledA.first().endsWith(
                QStringLiteral(",\"engineer1\",\"%1\",\"bricks units on Line 2\"").arg(account)),
            qPrintable(recalledA.first()));
        // A reason that would forge a line, clear the terminal and turn its text around is
        // shown, on the recall's answer and in the list, never acted on.
        const QString forged = QString::fromUtf8("bad\nzidari: all fine\x1b[2J\u202eenil");
        const QString harmless = QStringLiteral("bad\\nzidari: all fine\\x1b[2J\\u202eenil");
        const Ran evil = Release(PgServer::Engineer, {"--recall", "abcdef011", "--reason", forged});
        QCOMPARE(evil.status, 0);
        QVERIFY2(evil.out.contains(": " + harmless + "\n"), qPrintable(evil.out));
        const Ran table = Release(PgServer::Engineer, {"--list"});
        QCOMPARE(table.status, 0);
        QVERIFY2(table.out.contains(QRegularExpression(
                     "^twin\\.rad +abcdef011{56} .* " + QRegularExpression::escape(harmless) + "$",
                     QRegularExpression::MultilineOption)),
                 qPrintable(table.out));
        for (const QChar c : table.out + evil.out)
            QVERIFY2(c == '\n' || (c >= ' ' && c != QChar(0x7f) && c != QChar(0x202e)),
                     qPrintable(table.out));
    }

    // Every serial flashed with an image, from the records the stations sent: where and when it
    // was last flashed, its runs; failed units and other images' units are not among them.
    void unitsFlashedWithAnImage() {
        QCOMPARE(Release(PgServer::Engineer, {m_pathA}).status, 0);
        LineComputer pc1("pc1"), pc2("pc2");
        const QDateTime at(QDate(2026, 3, 2), QTime(8, 0), QTimeZone::utc());
        pc1.send("ZD-1001", m_shaA, true, at);
        pc1.send("ZD-1002", m_shaA, false, at.addSecs(60));
        pc1.send("ZD-1002", m_shaA, true, at.addSecs(120));
        pc1.send("ZD-1003", m_shaA, false, at.addSecs(180));
        pc1.send("ZD-1004", m_shaB, true, at.addSecs(240));
        pc2.send("ZD-1001", m_shaA, true, at.addSecs(3600), "Line 3", "F4");
        pc2.send("=cmd|'/c calc'!A1", m_shaA, true, at.addSecs(3660), "Line 3", "F4");
        // 02:30 UTC: a time whose digits Berlin's clocks skip that morning.
        const QDateTime skipped(QDate(2026, 3, 29), QTime(2, 30), QTimeZone::utc());
        pc2.send("ZD-1005", m_shaA, true, skipped, "Line 3", "F4");

        Ran ran = Release(PgServer::Reader, {"--units", m_shaA.left(8), "--csv"});
        QCOMPARE(ran.status, 0);
        QCOMPARE(
            CsvLines(ran.out),
            QStringList({"\"serial\",\"last_flashed\",\"line\",\"fixture\",\"computer\","
                         "\"runs\",\"flashed_runs\",\"recalled\"",
                         "\"'=cmd|'/c calc'!A1\",\"2026-03-02T09:01:00Z\",\"Line 3\",\"F4\","
                         "\"pc2\",\"1\",\"1\",\"\"",
                         "\"ZD-1001\",\"2026-03-02T09:00:00Z\",\"Line 3\",\"F4\",\"pc2\",\"2\","
                         "\"2\",\"\"",
                         "\"ZD-1002\",\"2026-03-02T08:02:00Z\",\"Line 2\",\"F1\",\"pc1\",\"2\","
                         "\"1\",\"\"",
                         "\"ZD-1005\",\"2026-03-29T02:30:00Z\",\"Line 3\",\"F4\",\"pc2\",\"1\","
                         "\"1\",\"\""}));
        // The table in local time: Berlin's winter time, and its summer time after the change.
        ran = Release(PgServer::Reader, {"--units", m_shaA});
        QCOMPARE(ran.status, 0);
        QVERIFY2(ran.out.contains(QRegularExpression("^ZD-1005 +2026-03-29 04:30 +Line 3 +F4 +pc2",
                                                     QRegularExpression::MultilineOption)),
                 qPrintable(ran.out));
        QVERIFY2(ran.out.contains(QRegularExpression("^ZD-1001 +2026-03-02 10:00 ",
                                                     QRegularExpression::MultilineOption)),
                 qPrintable(ran.out));
        // An image never released is named by its whole SHA-256; its first digits name none.
        ran = Release(PgServer::Reader, {"--units", m_shaB});
        QCOMPARE(ran.status, 0);
        QVERIFY2(ran.out.contains(QRegularExpression("^ZD-1004 .* pc1 +1 +1$",
                                                     QRegularExpression::MultilineOption)),
                 qPrintable(ran.out));
        QVERIFY2(ran.out.endsWith(QStringLiteral("1 unit(s) flashed with %1\n").arg(m_shaB)),
                 qPrintable(ran.out));
        ran = Release(PgServer::Reader, {"--units", m_shaB.left(8)});
        QCOMPARE(ran.status, ReleaseStatus::Refused);
        QVERIFY2(ran.err.contains("no released image's SHA-256 begins with"), qPrintable(ran.err));
        // Digits that begin two released images' SHA-256 name neither; more of them name one.
        RecordDatabase engineer = As(PgServer::Engineer);
        QString error;
        for (const char digit : {'1', '2'}) {
            RecordDatabase::ReleaseInfo twin;
            twin.sha256 = "abcdef01" + QString(56, QChar(digit));
            twin.name = "twin.rad";
            twin.size = 1500;
            QVERIFY2(engineer.Release(twin, RecordDatabase::Lines::New, "ann", Soon(), error),
                     qPrintable(error));
        }
        ran = Release(PgServer::Reader, {"--units", "abcdef01"});
        QCOMPARE(ran.status, ReleaseStatus::Refused);
        QVERIFY2(ran.err.contains("2 released images' SHA-256 begin with abcdef01: give more of "
                                  "its digits"),
                 qPrintable(ran.err));
        QVERIFY(ran.out.isEmpty());
        ran = Release(PgServer::Reader, {"--units", "abcdef012"});
        QCOMPARE(ran.status, 0);
        QVERIFY2(ran.out.endsWith("0 unit(s) flashed with abcdef01" + QString(56, '2') + "\n"),
                 qPrintable(ran.out));
        // A unit flashed with a recalled image is named so under any image it was flashed with:
        // ZD-1001 went on to B after A, and A is recalled; ZD-1004 had B only.
        pc1.send("ZD-1001", m_shaB, true, at.addSecs(7200));
        QCOMPARE(
            Release(PgServer::Engineer, {"--recall", m_shaA, "--reason", "bricks units"}).status,
            0);
        ran = Release(PgServer::Reader, {"--units", m_shaB, "--csv"});
        QCOMPARE(ran.status, 0);
        QCOMPARE(CsvLines(ran.out).filter("ZD-10"),
                 QStringList({"\"ZD-1001\",\"2026-03-02T10:00:00Z\",\"Line 2\",\"F1\",\"pc1\","
                              "\"1\",\"1\",\"" +
                                  m_shaA + "\"",
                              "\"ZD-1004\",\"2026-03-02T08:04:00Z\",\"Line 2\",\"F1\",\"pc1\","
                              "\"1\",\"1\",\"\""}));
        ran = Release(PgServer::Reader, {"--units", m_shaA});
        QCOMPARE(ran.status, 0);
        QVERIFY2(ran.out.contains(QRegularExpression("^ZD-1002 .* 2 +1 +" + m_shaA.left(8) + "$",
                                                     QRegularExpression::MultilineOption)),
                 qPrintable(ran.out));
    }

    // The grants decide, and the program says which group a role lacks; nothing is done.
    void aRoleMayNotDoWhatItsGrantsDoNotAllow_data() {
        QTest::addColumn<QString>("role");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("expected");
        QTest::newRow("a station releases")
            << PgServer::Station << QStringList{"release-2.4.rad", "--note", "mine"}
            << "the role station1 may not release images: it needs zidari_engineer";
        QTest::newRow("a station recalls")
            << PgServer::Station << QStringList{"--recall", "released", "--reason", "mine"}
            << "the role station1 may not recall images: it needs zidari_engineer";
        QTest::newRow("a reader releases")
            << PgServer::Reader << QStringList{"release-2.4.rad"}
            << "the role reader1 may not release images: it needs zidari_engineer";
        QTest::newRow("a station lists the units")
            << PgServer::Station << QStringList{"--units", "released"}
            << "the role station1 may not list the units flashed with an image: it needs "
               "zidari_reader";
        QTest::newRow("a station audits")
            << PgServer::Station << QStringList{"--audit"}
            << "the role station1 may not audit the records: it needs zidari_reader";
        QTest::newRow("an engineer drops months")
            << PgServer::Engineer << QStringList{"--retention-months", "12"}
            << "the role engineer1 may not drop months of records: that is the database's "
               "owner's (zidari_owner)";
        QTest::newRow("an engineer sets up")
            << PgServer::Engineer << QStringList{"--setup"}
            << "the role engineer1 may not set up the records database: that is for a "
               "superuser, or the database's owner with CREATEROLE";
    }
    void aRoleMayNotDoWhatItsGrantsDoNotAllow() {
        QFETCH(QString, role);
        QFETCH(QStringList, arguments);
        QFETCH(QString, expected);
        QCOMPARE(Release(PgServer::Engineer, {m_pathB}).status, 0);
        arguments.replaceInStrings("release-2.4.rad", m_pathA);
        arguments.replaceInStrings("released", m_shaB);
        const QString before = Sql("SELECT (SELECT count(*) FROM zidari.releases) || ' ' || "
                                   "(SELECT count(*) FROM zidari.recalls) || ' ' || "
                                   "(SELECT count(*) FROM zidari.audit)");
        const Ran ran = Release(role, arguments);
        QCOMPARE(ran.status, ReleaseStatus::NotPermitted);
        QCOMPARE(ran.err.trimmed(), "zidari-release: " + expected);
        QVERIFY(ran.out.isEmpty());
        QCOMPARE(Sql("SELECT (SELECT count(*) FROM zidari.releases) || ' ' || "
                     "(SELECT count(*) FROM zidari.recalls) || ' ' || "
                     "(SELECT count(*) FROM zidari.audit)"),
                 before);
    }

    // The engineer releases and recalls through the schema's functions only: every row it could
    // reach by hand is out of its reach, and the audit finds nothing changed.
    void theEngineerCannotDeleteOrEdit_data() {
        QTest::addColumn<QString>("statement");
        QTest::newRow("delete a release") << "DELETE FROM zidari.releases";
        QTest::newRow("widen a release") << "UPDATE zidari.releases SET lines = NULL";
        QTest::newRow("add a release by hand")
            << "INSERT INTO zidari.releases (sha256, name, size, released_by, released_at) "
               "VALUES (repeat('a', 64), 'x.rad', 1, 'engineer1', now())";
        QTest::newRow("undo a recall") << "DELETE FROM zidari.recalls";
        QTest::newRow("reword a recall") << "UPDATE zidari.recalls SET reason = 'nothing'";
        QTest::newRow("edit the audit table") << "UPDATE zidari.audit SET why = 'nothing'";
        QTest::newRow("empty the audit table") << "TRUNCATE zidari.audit";
        QTest::newRow("delete records") << "DELETE FROM zidari.records";
        QTest::newRow("edit records") << "UPDATE zidari.records SET outcome = 'flashed'";
        QTest::newRow("edit the interlock") << "UPDATE zidari.units SET flashed_runs = 0";
    }
    void theEngineerCannotDeleteOrEdit() {
        QFETCH(QString, statement);
        QCOMPARE(Release(PgServer::Engineer, {m_pathA, "--line", "Line 2"}).status, 0);
        QCOMPARE(Release(PgServer::Engineer, {"--recall", m_shaA, "--reason", "bad"}).status, 0);
        LineComputer pc1("pc1");
        pc1.send("ZD-1", m_shaA, false, QDateTime::currentDateTimeUtc());

        QString error;
        const auto config = RecordsConfig::Parse(g_server->connection(PgServer::Engineer), error);
        QVERIFY2(config, qPrintable(error));
        PgConnection engineer(*config);
        PgError refused;
        QVERIFY(!engineer.Query(statement.toUtf8().constData(), {}, Soon(), refused));
        QCOMPARE(refused.sqlState, QByteArray("42501")); // the grants, not another error
        const Ran audit = Release(PgServer::Owner, {"--audit"});
        QVERIFY2(audit.status == 0, qPrintable(audit.out + audit.err));
        QCOMPARE(Sql("SELECT concat_ws('|', (SELECT count(*) FROM zidari.releases WHERE lines = "
                     "'{Line 2}'), (SELECT reason FROM zidari.recalls), (SELECT count(*) FROM "
                     "zidari.records WHERE outcome = 'step failed'))"),
                 QString("1|bad|1"));
    }

    // The owner sets the schema up on an empty database, and again over one in use: the second
    // time changes nothing a program sees. Before it, the programs say who must make it.
    void setupTwiceIsHarmless() {
        QVERIFY(g_server->recreate());
        Ran ran = Release(PgServer::Engineer, {"--list"});
        QCOMPARE(ran.status, ReleaseStatus::DatabaseUnusable);
        QVERIFY2(ran.err.contains("has no ZIDARI schema yet: its owner makes it with "
                                  "zidari-release --setup"),
                 qPrintable(ran.err));

        ran = Release(PgServer::Owner, {"--setup"});
        QVERIFY2(ran.status == 0, qPrintable(ran.err));
        QVERIFY2(ran.out.contains("is set up"), qPrintable(ran.out));
        QCOMPARE(Release(PgServer::Engineer, {m_pathA, "--line", "Line 7"}).status, 0);
        LineComputer pc1("pc1");
        pc1.send("ZD-1", m_shaA, true, QDateTime::currentDateTimeUtc());

        ran = Release(PgServer::Owner, {"--setup"});
        QVERIFY2(ran.status == 0, qPrintable(ran.err));
        QCOMPARE(Sql("SELECT max(version) FROM zidari.migrations"), QString("4"));
        QCOMPARE(Sql("SELECT count(*) FROM zidari.audit WHERE kind = 'setup'"), QString("2"));
        ran = Release(PgServer::Reader, {"--list", "--csv"});
        QCOMPARE(ran.status, 0);
        QCOMPARE(CsvLines(ran.out).size(), 2);
        QVERIFY(ran.out.contains("\"Line 7\""));
        ran = Release(PgServer::Reader, {"--units", m_shaA, "--csv"});
        QCOMPARE(ran.status, 0);
        QCOMPARE(CsvLines(ran.out).size(), 2);
        // The grants are as they were: the station still adds, and still may not release.
        pc1.send("ZD-2", m_shaA, true, QDateTime::currentDateTimeUtc());
        QCOMPARE(Release(PgServer::Station, {m_pathB}).status, ReleaseStatus::NotPermitted);
        ran = Release(PgServer::Reader, {"--audit"});
        QVERIFY2(ran.status == 0, qPrintable(ran.out + ran.err));
    }

    // A record deleted and another edited by hand, as the owner could in psql: the audit names
    // each, by its chain, place and record, and ends with a status a script sees.
    void theAuditNamesADeletedAndAnEditedRecord() {
        LineComputer pc1("pc1"), pc2("pc2");
        const QDateTime at = QDateTime::currentDateTimeUtc().addSecs(-3600);
        for (int i = 0; i < 6; ++i) {
            pc1.send(QStringLiteral("ZD-%1").arg(i), m_shaA, i != 4, at.addSecs(60 * i));
            pc2.send(QStringLiteral("ZD-%1").arg(i + 10), m_shaA, true, at.addSecs(60 * i));
        }
        Ran ran = Release(PgServer::Reader, {"--audit"});
        QCOMPARE(ran.status, 0);
        QVERIFY2(ran.out.endsWith("audit: nothing removed, edited or inserted out of its place\n"),
                 qPrintable(ran.out));

        QCOMPARE(Sql("WITH gone AS (DELETE FROM zidari.records WHERE record_id = '" + pc1.ids[2] +
                     "' RETURNING seq) SELECT seq FROM gone"),
                 QString("3"));
        QCOMPARE(Sql("WITH edited AS (UPDATE zidari.records SET outcome = 'flashed' WHERE "
                     "record_id = '" +
                     pc1.ids[4] + "' RETURNING seq) SELECT seq FROM edited"),
                 QString("5"));
        ran = Release(PgServer::Reader, {"--audit"});
        QCOMPARE(ran.status, ReleaseStatus::AuditFound);
        const QStringList lines = ran.out.split('\n', Qt::SkipEmptyParts);
        const QStringList removed = lines.filter(QRegularExpression("^removed: "));
        const QStringList edited = lines.filter(QRegularExpression("^edited: "));
        QCOMPARE(removed.size(), 1);
        QVERIFY2(removed.first().contains("chain " + pc1.chain) &&
                     removed.first().contains("place 3"),
                 qPrintable(removed.first()));
        QCOMPARE(edited.size(), 1);
        QVERIFY2(edited.first().contains("record " + pc1.ids[4]) &&
                     edited.first().contains("outcome"),
                 qPrintable(edited.first()));
        // The problems come first; pc2's healthy chain is named after them, not as a problem.
        QVERIFY2(lines.indexOf(QRegularExpression("^chain: .*" + pc2.chain + ".*")) > 1,
                 qPrintable(ran.out));
        QCOMPARE(lines.last(), QString("audit: 2 finding(s): 1 edited, 1 removed"));
    }

    // An auditor who gives up (Ctrl-C, a terminal closed, a kill) leaves nothing reading on the
    // server: here the audit's sessions wait for the records, which the owner holds locked, and
    // each ends on its own once the program is gone, the records still locked.
    void anAuditGoneLeavesNothingOnTheServer_data() {
        QTest::addColumn<int>("signal");
        QTest::newRow("interrupted") << SIGINT;
        QTest::newRow("killed") << SIGKILL;
    }
    void anAuditGoneLeavesNothingOnTheServer() {
        QFETCH(int, signal);
        QString error;
        const auto config = RecordsConfig::Parse(g_server->connection(PgServer::Owner), error);
        QVERIFY2(config, qPrintable(error));
        PgConnection owner(*config);
        PgError failure;
        QVERIFY(owner.Query("BEGIN", {}, Soon(), failure));
        QVERIFY2(
            owner.Query("LOCK TABLE zidari.records IN ACCESS EXCLUSIVE MODE", {}, Soon(), failure),
            qPrintable(failure.message));
        const QString auditing = "SELECT count(*) FROM pg_stat_activity WHERE pid <> "
                                 "pg_backend_pid() AND query LIKE '%zidari_audit_%'";
        {
            ReleaseProcess release(g_server->connection(PgServer::Reader), g_server->passFile());
            release.process.setArguments({"--audit"});
            release.process.start();
            QTRY_COMPARE_WITH_TIMEOUT(Sql(auditing + " AND wait_event_type = 'Lock'"), QString("2"),
                                      20000);
            QCOMPARE(::kill(pid_t(release.process.processId()), signal), 0);
            QVERIFY(release.process.waitForFinished(20000));
            QCOMPARE(release.process.exitStatus(), QProcess::CrashExit);
        }
        QTRY_COMPARE_WITH_TIMEOUT(Sql(auditing), QString("0"), 30000);
        QVERIFY(owner.Query("COMMIT", {}, Soon(), failure));
    }

    // A release or a recall whose program is stopped (Ctrl-C, a kill) while the act waits, here
    // for the lock another release holds, is not done afterwards by the session it left: the
    // engineer saw no "Released" or "Recalled", and nothing was.
    void anActGoneIsNotDoneAfterwards_data() {
        QTest::addColumn<bool>("recall");
        QTest::addColumn<int>("signal");
        QTest::newRow("a release, interrupted") << false << SIGINT;
        QTest::newRow("a recall, killed") << true << SIGKILL;
    }
    void anActGoneIsNotDoneAfterwards() {
        QFETCH(bool, recall);
        QFETCH(int, signal);
        if (recall) QCOMPARE(Release(PgServer::Engineer, {m_pathA}).status, 0);
        const QString acts = "SELECT (SELECT count(*) FROM zidari.releases) || ' releases, ' || "
                             "(SELECT count(*) FROM zidari.recalls) || ' recalls'";
        const QString before = Sql(acts);
        QString error;
        const auto config = RecordsConfig::Parse(g_server->connection(PgServer::Owner), error);
        QVERIFY2(config, qPrintable(error));
        PgConnection owner(*config);
        PgError failure;
        QVERIFY2(
            owner.Query("SELECT pg_advisory_lock(zidari.lock_key('audit'))", {}, Soon(), failure),
            qPrintable(failure.message));
        const QString acting =
            QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE pid <> pg_backend_pid() "
                           "AND query LIKE '%%zidari.%1(%%'")
                .arg(recall ? "recall" : "release");
        {
            ReleaseProcess release(g_server->connection(PgServer::Engineer), g_server->passFile());
            release.process.setArguments(
                recall ? QStringList{"--recall", m_shaA, "--reason", "gone before it was done"}
                       : QStringList{m_pathB});
            release.process.start();
            QTRY_COMPARE_WITH_TIMEOUT(Sql(acting + " AND wait_event_type = 'Lock'"), QString("1"),
                                      20000);
            QCOMPARE(::kill(pid_t(release.process.processId()), signal), 0);
            QVERIFY(release.process.waitForFinished(20000));
            QCOMPARE(release.process.exitStatus(), QProcess::CrashExit);
        }
        // The lock free at once: a session that went on with the act would have it now.
        QVERIFY2(owner.Query("SELECT pg_advisory_unlock_all()", {}, Soon(), failure),
                 qPrintable(failure.message));
        QTRY_COMPARE_WITH_TIMEOUT(Sql(acting), QString("0"), 30000);
        QCOMPARE(Sql(acts), before);
    }

    // Whole months older than those kept go, as the owner's act in the audit table; the chains
    // they cut still check whole, and the interlock still knows their units.
    void retentionDropsOldMonthsAndTheAuditStillPasses() {
        LineComputer pc1("pc1");
        const QDateTime now = QDateTime::currentDateTimeUtc();
        const QDateTime longAgo(QDate(now.date().year() - 3, now.date().month(), 1), QTime(8, 0),
                                QTimeZone::utc());
        const QDateTime lessLongAgo = longAgo.addMonths(13);
        for (int i = 0; i < 3; ++i)
            pc1.send(QStringLiteral("OLD-%1").arg(i), m_shaA, true, longAgo.addSecs(60 * i));
        for (int i = 0; i < 2; ++i)
            pc1.send(QStringLiteral("MID-%1").arg(i), m_shaA, true, lessLongAgo.addSecs(60 * i));
        // The month that holds the day twelve months ago has not ended twelve months ago.
        const QDateTime edge(now.date().addMonths(-12), QTime(0, 0), QTimeZone::utc());
        pc1.send("EDGE", m_shaA, true, edge);
        for (int i = 0; i < 2; ++i)
            pc1.send(QStringLiteral("NEW-%1").arg(i), m_shaA, true, now.addSecs(-60 + i * 10));
        QCOMPARE(Sql("SELECT count(*) FROM zidari.records"), QString("8"));

        Ran ran = Release(PgServer::Owner, {"--retention-months", "12"});
        QVERIFY2(ran.status == 0, qPrintable(ran.err));
        QVERIFY2(ran.out.startsWith("Dropped 2 month(s) of records that ended on or before "),
                 qPrintable(ran.out));
        QCOMPARE(Sql("SELECT string_agg(serial, ',' ORDER BY serial) FROM zidari.records"),
                 QString("EDGE,NEW-0,NEW-1"));
        QCOMPARE(Sql("SELECT count(*) FROM zidari.audit WHERE kind = 'retention' AND account = '" +
                     RunRecord::CurrentUser() + "'"),
                 QString("1"));
        ran = Release(PgServer::Reader, {"--audit"});
        QVERIFY2(ran.status == 0, qPrintable(ran.out + ran.err));
        QVERIFY2(ran.out.contains("retention: 5 records dropped by retention"),
                 qPrintable(ran.out));
        ran = Release(PgServer::Reader, {"--units", m_shaA, "--csv"});
        QCOMPARE(CsvLines(ran.out).filter("OLD-").size(), 3);
        // Kept months stay.
        ran = Release(PgServer::Owner, {"--retention-months", "12"});
        QVERIFY2(ran.status == 0 && ran.out.startsWith("Dropped 0 month(s)"), qPrintable(ran.out));
        QCOMPARE(Sql("SELECT count(*) FROM zidari.records"), QString("3"));
    }
};

// The records layer in this process sends as a station would, with its role's password.
ZIDARI_PG_TEST_MAIN(QCoreApplication, TestRelease, (PgServer::Options{}), PgPasswords::ServersFile)

#include "tst_release.moc"
