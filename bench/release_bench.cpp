// Which units got an image, over a year of a factory's records: a million records from forty line
// computers, each in its computer's chain, four images a quarter apart, a run in twelve failing
// and flashed again; then `zidari-release --units` of one image, as a table and as CSV, against a
// real PostgreSQL server of the benchmark's own. Prints the figures as Markdown; the exit status
// says whether the slowest answer took under two seconds.
//
// The records go in as the schema puts them in, set-based: each record's columns are read from
// its JSON line by the schema's own zidari.record_of_lenient, as zidari.add_record reads them, and
// the interlock's table and the report's counts are then worked out from the records by the
// schema's own zidari.count_all, as zidari.add_record keeps them one at a time. The figures are
// checked against the records themselves before anything is timed.
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QUuid>

#include <algorithm>
#include <cstdio>

#include "image.h"
#include "pgconnection.h"
#include "pgserver.h"
#include "releaseprocess.h"
#include "testenv.h"

namespace {

constexpr int Records = 1000000;
constexpr int Computers = 40;
constexpr int Images = 4;
constexpr int Batch = 20000;
constexpr int Rounds = 5;
constexpr double AllowedSeconds = 2.0;

QString Sha256Hex(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// A line computer's chain, as RecordChain keeps it.
struct Chain {
    QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    qint64 seq = 0;
    QString prev;
};

// The year's records, a batch at a time, as their line computers wrote them.
class Year {
public:
    explicit Year(QStringList images) : m_images(std::move(images)) {}

    bool done() const { return m_made >= Records; }

    // The next batch as a JSON array of the records' lines.
    QByteArray next() {
        QJsonArray lines;
        while (lines.size() < Batch && m_made < Records) {
            const qint64 unit = m_unit++;
            const int runs = m_random.bounded(12) == 0 ? 2 : 1;
            for (int run = 0; run < runs && m_made < Records; ++run)
                lines.append(QString::fromUtf8(record(unit, run + 1 == runs)));
        }
        return QJsonDocument(lines).toJson(QJsonDocument::Compact);
    }

private:
    QByteArray record(qint64 unit, bool flashed) {
        const int computer = int(unit % Computers);
        Chain& chain = m_chains[computer];
        // The year evenly, an image a quarter.
        const qint64 made = m_made++;
        const QDateTime start = m_begin.addMSecs(made * (365LL * 24 * 3600 * 1000 / Records));
        const QString image = m_images[int(made * Images / Records)];
        const QJsonObject record{
            {"record_id", QUuid::createUuid().toString(QUuid::WithoutBraces)},
            {"start", start.toString(Qt::ISODateWithMs)},
            {"duration_s", 14.2},
            {"version", "1.4"},
            {"port",
             QJsonObject{{"com", QJsonValue()}, {"device", "/dev/ttyUSB0"}, {"baud", 38400}}},
            {"image", QJsonObject{{"name", "DUZIZU.rad"}, {"size", 32768}, {"sha256", image}}},
            {"outcome", flashed ? "flashed" : "step failed"},
            {"result", flashed ? "flashed" : "Failed sending block: 3"},
            {"block_size", 4096},
            {"line", QStringLiteral("Line %1").arg(computer / 8 + 1)},
            {"fixture", QStringLiteral("Fixture %1").arg(computer % 8 + 1)},
            {"shift", QStringLiteral("%1 %2").arg(start.date().toString(Qt::ISODate),
                                                  start.time().hour() < 14 ? "A" : "B")},
            {"serial", QStringLiteral("ZD-%1").arg(unit, 8, 10, QChar('0'))},
            {"attempt", flashed && m_failedBefore.remove(unit) ? 2 : 1},
            {"computer", QStringLiteral("line%1-pc").arg(computer + 1)},
            {"user", "operator"},
            {"log", QJsonArray{"Synchronizing", flashed ? "Programming complete" : "Failed"}},
            {"chain",
             QJsonObject{{"id", chain.id},
                         {"seq", double(++chain.seq)},
                         {"prev", chain.prev.isEmpty() ? QJsonValue() : QJsonValue(chain.prev)}}}};
        if (!flashed) m_failedBefore.insert(unit);
        const QByteArray line = QJsonDocument(record).toJson(QJsonDocument::Compact);
        chain.prev = Sha256Hex(line);
        return line;
    }

    const QStringList m_images;
    const QDateTime m_begin{QDate(2025, 1, 1), QTime(6, 0), QTimeZone::utc()};
    QRandomGenerator m_random{2029};
    Chain m_chains[Computers];
    QSet<qint64> m_failedBefore;
    qint64 m_unit = 0;
    qint64 m_made = 0;
};

std::optional<QString> Ask(PgConnection& owner, const char* sql) {
    PgError error;
    const auto result = owner.Query(sql, {}, QDeadlineTimer(QDeadlineTimer::Forever), error);
    if (!result) {
        std::printf("%s: %s\n", sql, qPrintable(error.message));
        return std::nullopt;
    }
    return result->rows() > 0 ? result->text(0, 0) : QString();
}

struct Timing {
    double median = 0, worst = 0;
    int lines = 0;
    bool ok = true;
};

Timing Time(ReleaseProcess& release, const QStringList& arguments) {
    Timing timing;
    QList<double> seconds;
    for (int round = 0; round < Rounds; ++round) {
        QElapsedTimer clock;
        clock.start();
        const int status = release.run(arguments);
        seconds << double(clock.nsecsElapsed()) / 1e9;
        timing.ok &= status == 0;
        timing.lines = int(release.out.count('\n'));
    }
    std::sort(seconds.begin(), seconds.end());
    timing.median = seconds[Rounds / 2];
    timing.worst = seconds.last();
    return timing;
}

} // namespace

int main(int argc, char* argv[]) {
    IsolatedHome home;
    QCoreApplication app(argc, argv);
    PgServer server;
    if (!server.running() || !server.reset()) {
        std::printf("No PostgreSQL server: %s\n", qPrintable(server.trouble()));
        return 1;
    }
    // The owner's own connection, from this process.
    EnvGuard passwords("PGPASSFILE", server.passFile());
    QString error;
    const auto config = RecordsConfig::Parse(server.connection(), error);
    if (!config) {
        std::printf("%s\n", qPrintable(error));
        return 1;
    }

    // The images, the one asked about released as the release engineer releases it.
    QTemporaryDir dir;
    QStringList images;
    for (int i = 0; i < Images; ++i) {
        const QByteArray image = MakeImage(32768, 500 + i);
        images << Sha256Hex(image);
        WriteFile(dir.filePath(QStringLiteral("release-3.%1.rad").arg(i)), image);
    }
    const QString asked = images[1];
    ReleaseProcess engineer(server.connection(PgServer::Engineer), server.passFile());
    if (engineer.run({dir.filePath("release-3.1.rad"), "--note", "the second quarter"}) != 0) {
        std::printf("zidari-release could not release the image: %s\n", qPrintable(engineer.err));
        return 1;
    }

    // The year's records, as the owner fills them in.
    PgConnection owner(*config);
    QElapsedTimer filling;
    filling.start();
    if (!Ask(owner, "SELECT zidari.month(m) FROM generate_series('2025-01-01'::timestamptz, "
                    "'2026-01-31', '1 month') AS m"))
        return 1;
    Year year(images);
    while (!year.done()) {
        PgError failure;
        if (!owner.Query(
                "INSERT INTO zidari.records SELECT c.* FROM json_array_elements_text($1::json) "
                "AS b (body) CROSS JOIN LATERAL zidari.record_of_lenient(b.body, now(), "
                "encode(sha256(convert_to(b.body, 'UTF8')), 'hex'), 'station1') AS c",
                {year.next()}, QDeadlineTimer(QDeadlineTimer::Forever), failure)) {
            std::printf("The records could not be filled in: %s\n", qPrintable(failure.message));
            return 1;
        }
    }
    // What autovacuum does after a load: the questions then read settled pages.
    if (!Ask(owner, "SELECT zidari.count_all()") || !Ask(owner, "VACUUM (ANALYZE)")) return 1;
    const double fillSeconds = double(filling.elapsed()) / 1000;

    // The interlock's table against the records it was worked out from.
    const QString total = Ask(owner, "SELECT count(*) FROM zidari.records").value_or("?");
    const QString fromRecords =
        server
            .sql("SELECT count(DISTINCT serial) FROM zidari.records WHERE outcome = 'flashed' "
                 "AND image_sha256 = '" +
                 asked + "'")
            .value_or("?");
    const QString fromUnits = server
                                  .sql("SELECT count(*) FROM zidari.units WHERE flashed_runs > 0 "
                                       "AND image_sha256 = '" +
                                       asked + "'")
                                  .value_or("!");
    const bool consistent = fromRecords == fromUnits && total == QString::number(Records);

    ReleaseProcess reader(server.connection(PgServer::Reader), server.passFile());
    const Timing csv = Time(reader, {"--units", asked.left(8), "--csv"});
    const Timing table = Time(reader, {"--units", asked});
    const int units = fromUnits.toInt();
    const bool ok = consistent && csv.ok && table.ok && csv.lines == units + 1 &&
                    table.lines == units + 2 && csv.worst < AllowedSeconds &&
                    table.worst < AllowedSeconds;

    std::printf("| figure | value |\n|---|---|\n");
    std::printf("| records in the database | %s from %d line computers, %d images, filled in "
                "%.0f s |\n",
                qPrintable(total), Computers, Images, fillSeconds);
    std::printf("| units flashed with the image asked about | %s (%s in the records) |\n",
                qPrintable(fromUnits), qPrintable(fromRecords));
    std::printf(
        "| `zidari-release --units SHA256-PREFIX --csv` | median %.2f s, worst %.2f s of %d "
        "(under %.0f s) |\n",
        csv.median, csv.worst, Rounds, AllowedSeconds);
    std::printf("| `zidari-release --units SHA256`, a table | median %.2f s, worst %.2f s of %d "
                "(under %.0f s) |\n",
                table.median, table.worst, Rounds, AllowedSeconds);
    std::printf("\n%s\n", ok ? "Within the goal." : "OUTSIDE THE GOAL.");
    std::printf("\nA whole run of the program each time, as the reader role over the server's "
                "Unix socket: start, connect, the question, every unit printed to a pipe. The "
                "records went in set-based through the schema's own zidari.record_of_lenient and "
                "zidari.count_all.\n");
    return ok ? 0 : 1;
}
