// The factory's records under load, against a real PostgreSQL server of the benchmark's own:
// eight zidari-flash stations recording into one database at once; the same with the database
// away the whole time and back at the end (every record in within a minute, none twice); and a
// shift's worth of records (100 000) reported. Prints the figures as Markdown; the exit status
// says whether every record arrived exactly once and the report took under a second.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <vector>

#include "flashprocess.h"
#include "image.h"
#include "pgserver.h"
#include "simprocess.h"
#include "testenv.h"

namespace {

constexpr int Stations = 8;
constexpr int ShiftRecords = 100000;
constexpr double AllowedReportSeconds = 1.0;
constexpr int AllowedCatchUpSeconds = 60;

int count(const PgServer& server, const QString& what = "count(*)") {
    return server.sql("SELECT " + what + " FROM zidari_records").value_or("-1").toInt();
}

struct Station {
    std::unique_ptr<SimProcess> sim;
    std::unique_ptr<FlashProcess> flash;
    QByteArray out;
};

// Eight stations for `seconds`, each with an operator who swaps units at once; returns the
// stations, still running.
std::vector<std::unique_ptr<Station>> line(const PgServer& server, int seconds, int& units) {
    std::vector<std::unique_ptr<Station>> stations;
    const QByteArray image = MakeImage(2048, 2031);
    for (int i = 0; i < Stations; ++i) {
        auto s = std::make_unique<Station>();
        s->sim = std::make_unique<SimProcess>(QStringList{"--units", "100000"});
        s->flash = std::make_unique<FlashProcess>(image);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("ZIDARI_RECORDS", server.connection());
        env.insert("PGPASSFILE", server.passFile());
        env.insert("XDG_STATE_HOME", s->flash->folder() + "/state");
        s->flash->process.setProcessEnvironment(env);
        s->flash->start({"--station", "--port", s->sim->link(), "--baud", "38400"});
        Station* station = s.get();
        QObject::connect(&s->flash->process, &QProcess::readyReadStandardOutput, [station, &units] {
            station->out += station->flash->process.readAllStandardOutput();
            for (qsizetype at; (at = station->out.indexOf('\n')) >= 0;) {
                const bool verdict = station->out.startsWith("unit ");
                station->out.remove(0, at + 1);
                if (!verdict) continue;
                ++units;
                station->sim->removeUnit();
                QTimer::singleShot(300, &station->flash->process,
                                   [station] { station->sim->plugNextUnit(); });
            }
        });
        stations.push_back(std::move(s));
    }
    ServeEvents(seconds * 1000);
    for (auto& s : stations)
        QObject::disconnect(&s->flash->process, nullptr, nullptr, nullptr);
    return stations;
}

void end(std::vector<std::unique_ptr<Station>>& stations) {
    for (auto& s : stations) {
        s->flash->process.terminate();
        s->flash->process.waitForFinished(10000);
    }
}

int historyLines(const std::vector<std::unique_ptr<Station>>& stations) {
    int lines = 0;
    for (const auto& s : stations)
        lines += int(s->flash->history().size());
    return lines;
}

} // namespace

int main(int argc, char* argv[]) {
    IsolatedHome home;
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? QString(argv[1]).toInt() : 60;
    PgServer server;
    if (!server.running() || !server.setup()) {
        std::printf("No PostgreSQL server: %s\n", qPrintable(server.trouble()));
        return 1;
    }

    // Eight stations into one database.
    int units = 0;
    auto stations = line(server, seconds, units);
    end(stations);
    const int recorded = historyLines(stations);
    const int arrived = count(server), distinct = count(server, "count(DISTINCT record_id)");
    const bool allOnce = arrived == recorded && distinct == recorded && recorded > 0;
    stations.clear();
    server.sql("TRUNCATE zidari_records");

    // The database away the whole time, then back: the stations' uploaders catch up.
    server.stop();
    int awayUnits = 0;
    auto away = line(server, seconds, awayUnits);
    server.start();
    QElapsedTimer catchUp;
    catchUp.start();
    // A unit under way when the operators stopped may still add its record meanwhile.
    while (count(server) < historyLines(away) &&
           catchUp.elapsed() < (AllowedCatchUpSeconds + 30) * 1000)
        ServeEvents(500);
    const double caughtUp = double(catchUp.elapsed()) / 1000;
    end(away);
    const int awayRecorded = historyLines(away);
    const int awayArrived = count(server),
              awayDistinct = count(server, "count(DISTINCT record_id)");
    const bool awayOnce = awayArrived == awayRecorded && awayDistinct == awayRecorded &&
                          awayRecorded > 0 && caughtUp <= AllowedCatchUpSeconds;

    // A shift's worth of records, reported.
    server.sql(QStringLiteral(
                   "INSERT INTO zidari_records (record_id, start_utc, outcome, line, fixture, "
                   "computer, image_name, image_sha256, serial) SELECT gen_random_uuid(), "
                   "'2026-12-01T06:00:00Z'::timestamptz + n * interval '0.3 s', CASE WHEN n % 50 "
                   "= 0 THEN 'step failed' ELSE 'flashed' END, 'Line ' || (n % 3), 'Fixture ' || "
                   "(n % 8), 'pc' || (n % 3), 'r.rad', 'abcdef', 'ZD-' || (n / 2) FROM "
                   "generate_series(1, %1) AS n")
                   .arg(ShiftRecords));
    // Rows put in by hand, not through zidari_add_record: the report's counts worked out anew.
    server.sql("SELECT zidari_count_all()");
    FlashProcess report(QByteArray{});
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("ZIDARI_RECORDS", server.connection());
    env.insert("PGPASSFILE", server.passFile());
    report.process.setProcessEnvironment(env);
    QElapsedTimer clock;
    clock.start();
    const int status = report.run({"--report"});
    const double reportSeconds = double(clock.elapsed()) / 1000;
    const int reportRows = int(report.lines().size()) - 2; // the head and the last line end
    const int total = count(server);

    std::printf("| figure | value |\n|---|---|\n");
    std::printf("| %d stations recording into one database, %d s | %d units, %d records in the "
                "histories, %d in the database (%d distinct) |\n",
                Stations, seconds, units, recorded, arrived, distinct);
    std::printf("| the same, the database away the whole time | %d records waited; %.1f s after "
                "it was back all %d were in (%d distinct; at most %d s) |\n",
                awayRecorded, caughtUp, awayArrived, awayDistinct, AllowedCatchUpSeconds);
    std::printf("| `zidari-flash --report` of %d records from the database | %.2f s (under "
                "%.0f s), %d rows, status %d |\n",
                total, reportSeconds, AllowedReportSeconds, reportRows, status);
    const bool ok = allOnce && awayOnce && status == 0 && reportSeconds < AllowedReportSeconds;
    std::printf("\n%s\n", ok ? "Within the goal." : "OUTSIDE THE GOAL.");
    std::printf("\nStations flash 2 KiB units at 38400 bit/s with an operator who swaps them at "
                "once; their uploaders send what waits at every record and every minute.\n");
    return ok ? 0 : 1;
}
