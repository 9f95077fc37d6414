// The floor view under a factory's load: zidari-floor on a PostgreSQL of its own holding the
// counts a year of 64 fixtures leaves, while 8 line computers of 8 fixtures each flash (their
// states changing and records arriving), seen by Debian's Chromium and 50 more browsers at
// once. Measured in the browser: the first page, and how long a fixture's change takes to show
// on the page (p50, p99, worst); zidari-floor's CPU while the floor stands still; and the
// alarms' CUSUM simulated on fixtures at the baseline and at twice it. Prints its table in
// markdown for bench/RESULTS.md.
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTimer>
#include <QWebSocket>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <unistd.h>

#include "chainedrecords.h"
#include "chromium.h"
#include "cusum.h"
#include "pgconnection.h"
#include "pgserver.h"
#include "recorddatabase.h"
#include "testenv.h"

namespace {

// Sixty-four fixtures in all, eight per line computer; the page in Chromium and these fifty
// sockets make the 51 watchers of the idle CPU figure.
constexpr int Computers = 8;
constexpr int FixturesEach = 8;
constexpr int Browsers = 50;
// How long the fixtures' timers run before they are stopped and the latencies are read.
constexpr int LiveSeconds = 90;
// A fixture's unit every 10 s (a unit of 32 KiB takes about 40 s at 38400 bit/s): four times
// a real line's pace, so that the changes come thick.
constexpr int UnitEveryMs = 10000;

// Takes the list by value, so sorting leaves the caller's list alone. The index is p times the
// count, truncated and clamped to the last element. With 5 first-page loads, p 0.5 gives index 2,
// the median, and p 1.0 gives 5, clamped to 4, the worst. An empty list gives 0.
double Percentile(QList<double> values, double p) {
    if (values.isEmpty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min<qsizetype>(values.size() - 1, qsizetype(p * values.size()))];
}

// The CPU seconds a process has used, from /proc.
double CpuSeconds(qint64 pid) {
    // A process that cannot be read, for example one that has ended, counts as 0 CPU seconds.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return 0;
    // The text after the last ')' skips the process name, which may itself hold spaces or
    // parentheses. That text starts with a space, so field 0 is empty. A missing field reads as 0
    // through value().
    const QList<QByteArray> fields = stat.readAll().split(')').last().split(' ');
    // After the name: state is field 1; utime and stime are 12 and 13.
    return (fields.value(12).toDouble() + fields.value(13).toDouble()) / sysconf(_SC_CLK_TCK);
}

// The counts a year of 64 fixtures on 8 lines leaves (about 10 million records: a unit every
// 3 s on each line), written straight into the tables the floor reads; the floor never reads
// the records themselves.
bool FillAYear(PgServer& server) {
    // Each hour of the last 365 days gets a row for each of 8 lines and each f from 0 to 8. f = 0
    // is the line's own row with an empty fixture, holding eight times a fixture's counts: 1200 =
    // 8 × 150 runs, 1176 = 8 × 147 flashed. unit_seconds is 40 s per flashed unit, so 147 × 40 =
    // 5880. The shift comes from the hour: before 8 night, before 16 day, else late. The state log
    // cycles four states every 15 minutes, 365 × 96 steps per fixture. ANALYZE gives the planner
    // statistics before the floor starts querying.
    const QString sql = QStringLiteral(R"(
SET ROLE zidari_owner;
INSERT INTO zidari.hourly (hour, line, fixture, shift, runs, flashed, failed, first_runs,
                           first_flashed, unit_seconds, timed_units, cusum, cusum_peak)
SELECT h, 'Line ' || l, CASE WHEN f = 0 THEN '' ELSE 'F' || f END,
       to_char(h, 'YYYY-MM-DD') || CASE WHEN extract(hour FROM h) < 8 THEN ' night'
                                        WHEN extract(hour FROM h) < 16 THEN ' day'
                                        ELSE ' late' END,
       CASE WHEN f = 0 THEN 1200 ELSE 150 END, CASE WHEN f = 0 THEN 1176 ELSE 147 END,
       CASE WHEN f = 0 THEN 24 ELSE 3 END, CASE WHEN f = 0 THEN 1190 ELSE 149 END,
       CASE WHEN f = 0 THEN 1166 ELSE 146 END, CASE WHEN f = 0 THEN 47040 ELSE 5880 END,
       CASE WHEN f = 0 THEN 1176 ELSE 147 END, 0.4, 1.2
FROM generate_series(date_trunc('hour', now()) - interval '365 days',
                     date_trunc('hour', now()) - interval '1 hour', interval '1 hour') AS h,
     generate_series(1, 8) AS l, generate_series(0, 8) AS f;
INSERT INTO zidari.failures (day, line, fixture, stage, code, runs)
SELECT d::date, 'Line ' || l, CASE WHEN f = 0 THEN '' ELSE 'F' || f END, s.stage, s.code,
       CASE WHEN f = 0 THEN 8 * s.n ELSE s.n END
FROM generate_series(now() - interval '365 days', now() - interval '1 day', interval '1 day') AS d,
     generate_series(1, 8) AS l, generate_series(0, 8) AS f,
     (VALUES ('synchronisation', 'no-answer', 40), ('block', 'no-answer', 20),
             ('read-back', 'read-back-differs', 8), ('part', 'wrong-part', 3),
             ('erase', 'other', 1)) AS s (stage, code, n);
INSERT INTO zidari.fixture_state_log (line, fixture, computer, state, detail, since, sender)
SELECT 'Line ' || l, 'F' || f, 'pc' || l,
       (ARRAY['flashing', 'pass', 'take the unit out', 'waiting for a unit'])[1 + i % 4], NULL,
       now() - interval '365 days' + i * interval '15 minutes', 'station1'
FROM generate_series(1, 8) AS l, generate_series(1, 8) AS f,
     generate_series(0, 365 * 96 - 1) AS i;
RESET ROLE;
ANALYZE zidari.hourly, zidari.failures, zidari.fixture_state_log;
SELECT count(*) FROM zidari.hourly;
)");
    // The fill counts as done only when the whole script returned a value.
    return server.sql(sql).has_value();
}

} // namespace

int main(int argc, char* argv[]) {
    IsolatedHome home;
    QCoreApplication app(argc, argv);
    PgServer server;
    // Without a running, resettable server the bench cannot measure anything and exits with status
    // 1.
    if (!server.running() || !server.reset()) {
        std::printf("No PostgreSQL server: %s\n", qPrintable(server.trouble()));
        return 1;
    }
    // The guard sets PGPASSFILE for this process, whose station connections below authenticate
    // through it.
    const EnvGuard passFile("PGPASSFILE", server.passFile());
    QElapsedTimer filling;
    filling.start();
    if (!FillAYear(server)) {
        std::printf("Could not fill the database.\n");
        return 1;
    }
    // Only the fill is timed, not the server's start.
    const double filledS = filling.elapsed() / 1000.0;
    // A count that fails prints "?" instead of stopping the bench.
    const QString hourlyRows = server.sql("SELECT count(*) FROM zidari.hourly").value_or("?");
    const QString logRows =
        server.sql("SELECT count(*) FROM zidari.fixture_state_log").value_or("?");

    // zidari-floor as its service runs it.
    QProcess floor;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The floor connects with the reader role, while the simulated line computers below use the
    // station role.
    env.insert("ZIDARI_RECORDS", server.connection(PgServer::Reader));
    env.insert("PGPASSFILE", server.passFile());
    floor.setProcessEnvironment(env);
    // Port 0 leaves the choice of port to the system; the port actually used is read back from the
    // floor's "serving" line on stderr.
    floor.start(QStringLiteral(ZIDARI_FLOOR_PATH), {"--port", "0"});
    int port = 0;
    QString said;
    static const QRegularExpression serving(QStringLiteral("serving http://[^:]+:(\\d+)/"));
    // Polls stderr every 100 ms for up to 60 s. The text is accumulated in `said`, because the
    // serving line can arrive split across reads.
    for (QDeadlineTimer d(60000); port == 0 && !d.hasExpired();) {
        floor.waitForReadyRead(100);
        said += QString::fromUtf8(floor.readAllStandardError());
        const auto match = serving.match(said);
        if (match.hasMatch()) port = match.captured(1).toInt();
    }
    if (port == 0) {
        std::printf("zidari-floor did not start: %s\n", qPrintable(said));
        return 1;
    }
    const QString url = QStringLiteral("http://127.0.0.1:%1/").arg(port);

    Chromium browser;
    if (!browser.start(1920, 1080)) {
        std::printf("Chromium: %s\n", qPrintable(browser.trouble()));
        return 1;
    }
    // The first page: from the browser's navigation to the page drawn with its data.
    QList<double> firstPage;
    // Five loads, each waiting until the page marks itself ready. Each load's time runs from the
    // navigation's time origin to when the page received its data. A failed evaluate counts as 0
    // ms.
    for (int i = 0; i < 5; ++i) {
        if (!browser.open(url) || !browser.waitFor("document.body.dataset.ready === 'yes'")) {
            std::printf("The page did not come: %s\n", qPrintable(browser.trouble()));
            return 1;
        }
        const auto ms = browser.evaluate("window.floor.receivedAt - performance.timeOrigin");
        firstPage << (ms ? ms->toDouble() : 0);
    }
    // Each change's time on the page: a state's detail carries when it was sent ("t=<ms>").
    browser.evaluate(R"(
        window.latencies = []; window.seenDetails = new Set();
        const original = window.receive;
        window.receive = message => {
            original(message);
            const now = Date.now();
            for (const p of (message.factory ? message.factory.places : [])) {
                if (!p.detail || !p.detail.startsWith('t=') || window.seenDetails.has(p.detail)) continue;
                window.seenDetails.add(p.detail);
                window.latencies.push(now - Number(p.detail.slice(2).split(' ')[0]));
            }
        };
        true)");

    // 50 more browsers, each on its socket.
    std::vector<std::unique_ptr<QWebSocket>> others;
    // One message count per socket, written through a reference captured by the lambdas. The goal
    // needs every socket to have heard at least one message.
    std::vector<int> heard(Browsers, 0);
    for (int i = 0; i < Browsers; ++i) {
        others.push_back(std::make_unique<QWebSocket>());
        QObject::connect(others.back().get(), &QWebSocket::textMessageReceived,
                         [&heard, i](const QString&) { ++heard[i]; });
        others.back()->open(QUrl(QStringLiteral("ws://127.0.0.1:%1/live").arg(port)));
    }
    // Gives the sockets time to connect before the load begins.
    ServeEvents(2000);

    // 8 line computers of 8 fixtures: each fixture's unit every UnitEveryMs, its states as a
    // board reports them, its record as it ends (2 % fail).
    struct Pc {
        // Sends each state change through zidari.report_state.
        std::unique_ptr<PgConnection> pg;
        // Adds each finished unit's record.
        std::unique_ptr<RecordDatabase> records;
        // The computer's record chain; each run passes through next() before it is added.
        Computer chain{"pc"};
    };
    // One connection pair and one chain per line computer, so each computer has its own sessions.
    std::vector<Pc> pcs(Computers);
    for (int c = 0; c < Computers; ++c) {
        QString error;
        const auto config = RecordsConfig::Parse(server.connection(PgServer::Station), error);
        pcs[c].pg = std::make_unique<PgConnection>(*config);
        pcs[c].records = std::make_unique<RecordDatabase>(*config);
        pcs[c].chain = Computer(QStringLiteral("pc%1").arg(c + 1));
    }
    // Seeded, so the pattern of failures is the same on every run.
    std::mt19937_64 random(2026);
    std::bernoulli_distribution fails(0.02);
    // changes also numbers each detail, so two reports within the same millisecond still have
    // distinct details, which the page counts separately.
    int changes = 0, records = 0, serial = 0;
    // The detail is "t=<ms since epoch> <number>". The page script takes the part before the space
    // as the send time and subtracts it from its own Date.now().
    const auto report = [&](int c, int f, const QString& state) {
        PgError error;
        const QString detail =
            QStringLiteral("t=%1 %2").arg(QDateTime::currentMSecsSinceEpoch()).arg(++changes);
        pcs[c].pg->Query("SELECT zidari.report_state($1, $2, $3, $4, $5)",
                         {QStringLiteral("pc%1").arg(c + 1), QStringLiteral("Line %1").arg(c + 1),
                          QStringLiteral("F%1").arg(f + 1), state, detail},
                         QDeadlineTimer(10000), error);
    };
    // Parented to the app, so the timers live until the end of main.
    QList<QTimer*> timers;
    for (int c = 0; c < Computers; ++c)
        for (int f = 0; f < FixturesEach; ++f) {
            auto* timer = new QTimer(&app);
            // A tick every 2500 ms and four states per unit make one unit per fixture every 10 s.
            timer->setInterval(UnitEveryMs / 4);
            // Shared, so each timer's copied lambda keeps its own position in the four-state
            // cycle.
            auto step = std::make_shared<int>(0);
            QObject::connect(timer, &QTimer::timeout, [&, c, f, step] {
                switch ((*step)++ % 4) {
                case 0: report(c, f, "flashing"); break;
                case 1: {
                    // A draw with probability 0.02 decides whether this unit fails.
                    const bool failed = fails(random);
                    QJsonObject run =
                        Run(QStringLiteral("B-%1").arg(++serial), !failed,
                            QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs),
                            QStringLiteral("F%1").arg(f + 1));
                    run["line"] = QStringLiteral("Line %1").arg(c + 1);
                    QString error;
                    // The record is added before the pass or fail state is reported, as a board
                    // ends a unit.
                    pcs[c].records->Add(pcs[c].chain.next(run), QDeadlineTimer(10000), error);
                    ++records;
                    report(c, f, failed ? "fail" : "pass");
                    break;
                }
                case 2: report(c, f, "take the unit out"); break;
                default: report(c, f, "waiting for a unit"); break;
                }
            });
            // Spread over the first period, as fixtures are never in step.
            QTimer::singleShot(
                int((c * FixturesEach + f) * (UnitEveryMs / 4.0) / (Computers * FixturesEach)),
                timer, [timer] { timer->start(); });
            timers << timer;
        }
    // Over 90 s each fixture ticks about 36 times, so 64 fixtures send about 2300 state changes.
    ServeEvents(LiveSeconds * 1000);
    for (QTimer* t : timers)
        t->stop();
    // Three quiet seconds let the last changes reach the page before its latencies are read.
    ServeEvents(3000);
    QList<double> latencies;
    if (const auto values = browser.evaluate("window.latencies"))
        for (const QJsonValue& v : values->toArray())
            latencies << v.toDouble();
    const int fewest = *std::min_element(heard.cbegin(), heard.cend());
    const int most = *std::max_element(heard.cbegin(), heard.cend());

    // The floor standing still, 51 browsers watching: its CPU over 60 s.
    ServeEvents(5000);
    // Five seconds after the load stopped, the CPU difference over 60 s of wall time, times 100,
    // gives a percentage of one core.
    const double cpuBefore = CpuSeconds(floor.processId());
    QElapsedTimer idle;
    idle.start();
    ServeEvents(60000);
    const double idleCore =
        100 * (CpuSeconds(floor.processId()) - cpuBefore) / (idle.elapsed() / 1000.0);

    // The alarms, simulated: units to find a doubled rate, and false alarms at the baseline,
    // at the defaults (p0 2 %, p1 4 %, h 3.5).
    std::mt19937_64 cusumRandom(7);
    // Each of the 2000 runs feeds 4 % failures into a fresh CUSUM and counts units up to and
    // including the first alarm; found is the mean of these counts.
    double foundSum = 0;
    const int findRuns = 2000;
    for (int r = 0; r < findRuns; ++r) {
        BernoulliCusum cusum({0.02, 0.04, 3.5});
        std::bernoulli_distribution doubled(0.04);
        int n = 1;
        while (!cusum.take(doubled(cusumRandom)))
            ++n;
        foundSum += n;
    }
    // 64 fixtures of 100 000 baseline units each: 6 400 000 units. Every true from take counts as
    // a false alarm.
    const qint64 baselineUnits = 64 * 100000;
    int falseAlarms = 0;
    for (int f = 0; f < 64; ++f) {
        BernoulliCusum cusum({0.02, 0.04, 3.5});
        std::bernoulli_distribution baseline(0.02);
        for (int i = 0; i < 100000; ++i)
            falseAlarms += cusum.take(baseline(cusumRandom));
    }
    const double found = foundSum / findRuns;
    // Scales the alarms to a rate per 4000 units: for example, 32 alarms give 4000 × 32 / 6 400
    // 000 = 0.02.
    const double perFourThousand = 4000.0 * falseAlarms / double(baselineUnits);

    // Stops the floor gracefully, giving it up to 30 s to end.
    floor.terminate();
    floor.waitForFinished(30000);

    // Every goal must hold together: p99 change time and worst first page under 1000 ms, every
    // socket served, idle CPU under 1 % of a core, a doubled rate found within 400 units, and at
    // most one false alarm per 4000 units.
    const bool ok = Percentile(latencies, 0.99) < 1000 && Percentile(firstPage, 1.0) < 1000 &&
                    fewest > 0 && idleCore < 1 && found <= 400 && perFourThousand <= 1;
    std::printf("| figure | value | goal |\n|---|---|---|\n");
    std::printf("| the database: the counts of a year of 64 fixtures on 8 lines | %s hourly "
                "rows, %s state changes, filled in %.0f s | |\n",
                qPrintable(hourlyRows), qPrintable(logRows), filledS);
    std::printf("| the first page in Chromium, from navigation to drawn with its data (5 loads) "
                "| median %.0f ms, worst %.0f ms | under 1 s |\n",
                Percentile(firstPage, 0.5), Percentile(firstPage, 1.0));
    std::printf("| a fixture's change on the page, from its report, while %d fixtures on %d line "
                "computers flash (%d changes, %d records in %d s) | p50 %.0f ms, p99 %.0f ms, "
                "worst %.0f ms (%lld seen) | p99 under 1 s |\n",
                Computers * FixturesEach, Computers, changes, records, LiveSeconds,
                Percentile(latencies, 0.5), Percentile(latencies, 0.99), Percentile(latencies, 1.0),
                qlonglong(latencies.size()));
    std::printf("| %d more browsers on their sockets meanwhile | each sent %d to %d pages | every "
                "one served |\n",
                Browsers, fewest, most);
    std::printf("| zidari-floor's CPU while nothing changes, %d browsers watching (60 s) | %.2f "
                "%% of a core | under 1 %% |\n",
                Browsers + 1, idleCore);
    std::printf("| units to find a doubled failure rate (2 %% to 4 %%, h 3.5; %d runs) | %.0f on "
                "average | within 400 |\n",
                findRuns, found);
    std::printf("| false alarms at the baseline (64 fixtures, 100 000 units each) | %d, %.2f per "
                "4 000 units | at most 1 |\n",
                falseAlarms, perFourThousand);
    std::printf("\n%s\n", ok ? "Within the goal." : "OUTSIDE THE GOAL.");
    std::printf(
        "\nzidari-floor as the reader role over the server's Unix socket, seen by Debian's "
        "Chromium 1920x1080 over its DevTools protocol. The database holds the counts that a year "
        "of 64 fixtures on 8 lines leaves (about 10 million records; the floor's pages read these "
        "tables, never the records, so the records themselves are not made): an hour of each "
        "fixture and line, the failures by day, stage and code, and a state change of each "
        "fixture every 15 minutes. The first page is timed in the browser from its navigation to "
        "the page drawn with its data. Then each of the 64 fixtures flashes a unit every %d s "
        "(four times a real line's pace): its board's states (flashing, pass or fail, take the "
        "unit out, waiting for a unit) reported through zidari.report_state, its record sent as "
        "it ends (2 %% fail); each state's detail carries the time it was sent, and the page "
        "notes when it shows it. %d more WebSocket clients are connected throughout. "
        "zidari-floor's CPU is read from /proc while nothing changes. The CUSUM figures are "
        "simulations of the statistic (src/floor/cusum.h) at the defaults; its Markov chain "
        "gives 350 and 5 896 units (tests/tst_floor_cusum.cpp).\n",
        UnitEveryMs / 1000, Browsers);
    // The exit status repeats the verdict: 0 when within the goal, 1 otherwise.
    return ok ? 0 : 1;
}
