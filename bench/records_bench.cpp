// The factory's records under load, against a real PostgreSQL server of the benchmark's own:
//   stations  eight zidari-flash stations recording into one database at once;
//   away      the same with the database away the whole time, and back at the end;
//   frozen    the same with the database frozen (SIGSTOP) the whole time: each unit's time
//             against a run with the database up, and every record in once after the thaw;
//   fill      a year of made-up records (10 million unless --records says) put in by the
//             database's owner in bulk, the counts, the interlock's table and the chains left
//             exactly as the insert function leaves them (checked on a sample first);
//   report    zidari-flash --report per day and per shift over all of them (and over 3 million
//             on the way there);
//   interlock the interlock's question asked as a station asks it;
//   writers   eight line computers adding records through the insert function at once (the
//             interlock asked meanwhile);
//   spool     a line computer's spool of 100 000 records replayed, as it sends it;
//   audit     the audit of every chain.
// Run in parts: `records_bench --parts report,audit --records 1000000`; `--seconds` is the
// length of each run of stations and of the writers. Prints the figures as Markdown, progress on
// standard error; the exit status says whether every figure is within its goal.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "factoryrecords.h"
#include "flashprocess.h"
#include "image.h"
#include "madeuprecords.h"
#include "pgconnection.h"
#include "pgserver.h"
#include "recorddatabase.h"
#include "recordsconfig.h"
#include "simprocess.h"
#include "testenv.h"

namespace {

constexpr int Stations = 8;
constexpr int Writers = 8;
constexpr qint64 MidwayRecords = 3000000;
constexpr int SpoolRecords = 100000;
constexpr int InterlockQuestions = 2000;
constexpr int FillBatch = 10000;
constexpr int CheckRecords = 20000;
// Line computers of 8 fixtures each: 40 fixtures make 10 million records a year.
constexpr int Computers = 5;
constexpr int TimeoutSeconds = 3; // the stations' connect_timeout, libpq's and ours

// Goals.
constexpr double ReportSeconds = 1.0;
constexpr double InterlockP99Ms = 20.0;
constexpr double WriterRecordsPerSecond = 1000.0;
constexpr double SpoolSeconds = 60.0;
constexpr double AuditSeconds = 120.0;
constexpr double ThawSeconds = 10.0;
constexpr double AwaySeconds = 60.0;

struct Figure {
    QString what, value, goal;
    bool within;
};
QList<Figure> g_figures;

void say(const QString& text) {
    std::fprintf(stderr, "records_bench: %s\n", qPrintable(text));
    std::fflush(stderr);
}

void figure(const QString& what, const QString& value, const QString& goal, bool within) {
    g_figures << Figure{what, value, goal, within};
    say(QStringLiteral("%1: %2 (%3)").arg(what, value, within ? "within the goal" : "OUTSIDE"));
}

QString number(qint64 n) { return QLocale(QLocale::English).toString(n); }

double seconds(const QElapsedTimer& clock) { return double(clock.nsecsElapsed()) / 1e9; }

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size())))];
}

RecordsConfig config(const QString& text) {
    QString error;
    const auto parsed = RecordsConfig::Parse(text, error);
    if (!parsed) qFatal("%s", qPrintable(error));
    return *parsed;
}

qint64 count(const PgServer& server, const QString& what = "count(*)") {
    return server.sql("SELECT " + what + " FROM zidari.records").value_or("-1").toLongLong();
}

// Eight zidari-flash stations, each with an operator who swaps units at once and scans each
// unit's label; for each unit, the time from its label to its verdict.
class Line {
public:
    explicit Line(const PgServer& server) {
        const QByteArray image = MakeImage(2048, 2031);
        for (int i = 0; i < Stations; ++i) {
            auto s = std::make_unique<Station>();
            s->sim = std::make_unique<SimProcess>(QStringList{"--units", "100000"});
            s->flash = std::make_unique<FlashProcess>(image);
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert("ZIDARI_RECORDS", server.connection(PgServer::Station));
            env.insert("PGPASSFILE", server.passFile());
            env.insert("XDG_STATE_HOME", s->flash->folder() + "/state");
            s->flash->process.setProcessEnvironment(env);
            s->flash->process.setProcessChannelMode(QProcess::SeparateChannels);
            s->flash->start(
                {"--station", "--ask-serial", "--port", s->sim->link(), "--baud", "38400"});
            s->name = QStringLiteral("S%1").arg(i + 1);
            Station* station = s.get();
            QObject::connect(&s->flash->process, &QProcess::readyReadStandardOutput,
                             [this, station] { heard(*station); });
            scan(*station);
            m_stations.push_back(std::move(s));
        }
    }
    ~Line() { end(); }

    // Operators at work for `ms`, then gone: no unit is plugged in after.
    void work(int ms) {
        ServeEvents(ms);
        m_working = false;
    }
    void end() {
        if (std::exchange(m_ended, true)) return;
        for (auto& s : m_stations) {
            QObject::disconnect(&s->flash->process, nullptr, nullptr, nullptr);
            s->flash->process.terminate();
            s->flash->process.waitForFinished(15000);
        }
    }
    int units() const { return int(m_unitSeconds.size()); }
    const std::vector<double>& unitSeconds() const { return m_unitSeconds; }
    qint64 historyLines() const {
        qint64 lines = 0;
        for (const auto& s : m_stations)
            lines += s->flash->history().size();
        return lines;
    }

private:
    struct Station {
        QString name;
        std::unique_ptr<SimProcess> sim;
        std::unique_ptr<FlashProcess> flash;
        QByteArray out;
        int labels = 0;
        QElapsedTimer since; // the label of the unit in hand
    };

    void scan(Station& s) {
        s.flash->process.write(QStringLiteral("ZD-%1-%2-%3\n")
                                   .arg(s.name)
                                   .arg(QCoreApplication::applicationPid())
                                   .arg(++s.labels)
                                   .toLatin1());
        s.since.start();
    }
    void heard(Station& s) {
        s.out += s.flash->process.readAllStandardOutput();
        for (qsizetype at; (at = s.out.indexOf('\n')) >= 0;) {
            const bool verdict = s.out.startsWith("unit ");
            s.out.remove(0, at + 1);
            if (!verdict) continue;
            m_unitSeconds.push_back(seconds(s.since));
            s.sim->removeUnit();
            if (!m_working) continue;
            QTimer::singleShot(300, &s.flash->process, [this, &s] {
                if (!m_working) return;
                s.sim->plugNextUnit();
                scan(s);
            });
        }
    }

    std::vector<std::unique_ptr<Station>> m_stations;
    std::vector<double> m_unitSeconds;
    bool m_working = true;
    bool m_ended = false;
};

// Waits (serving events) until the database holds every line of the stations' histories, or
// `limitSeconds` pass; how long it took.
double catchUp(const PgServer& server, const Line& line, double limitSeconds) {
    QElapsedTimer clock;
    clock.start();
    while (count(server) < line.historyLines() && seconds(clock) < limitSeconds)
        ServeEvents(250);
    return seconds(clock);
}

void stations(PgServer& server, int runSeconds) {
    say("eight stations into one database");
    server.reset();
    Line line(server);
    line.work(runSeconds * 1000);
    ServeEvents(5000); // the units in hand finish
    const double took = catchUp(server, line, 60);
    const qint64 recorded = line.historyLines(), arrived = count(server),
                 distinct = count(server, "count(DISTINCT record_id)");
    figure(QStringLiteral("%1 stations scanning labels and recording into one database, %2 s")
               .arg(Stations)
               .arg(runSeconds),
           QStringLiteral("%1 units, %2 records in the histories, %3 in the database (%4 "
                          "distinct), all in %5 s after the last verdict")
               .arg(line.units())
               .arg(recorded)
               .arg(arrived)
               .arg(distinct)
               .arg(took, 0, 'f', 1),
           "every record once", recorded > 0 && arrived == recorded && distinct == recorded);
}

void away(PgServer& server, int runSeconds) {
    say("eight stations with the database away");
    server.reset();
    server.stop();
    Line line(server);
    line.work(runSeconds * 1000);
    ServeEvents(5000);
    server.start();
    const double took = catchUp(server, line, AwaySeconds + 30);
    const qint64 recorded = line.historyLines(), arrived = count(server),
                 distinct = count(server, "count(DISTINCT record_id)");
    figure("the same, the database away the whole time",
           QStringLiteral("%1 records waited; %2 s after it was back all %3 were in (%4 distinct)")
               .arg(recorded)
               .arg(took, 0, 'f', 1)
               .arg(arrived)
               .arg(distinct),
           QStringLiteral("every record once, within %1 s").arg(AwaySeconds),
           recorded > 0 && arrived == recorded && distinct == recorded && took <= AwaySeconds);
}

void frozen(PgServer& server, int runSeconds) {
    say("eight stations with the database up, then frozen");
    server.reset();
    std::vector<double> up;
    {
        Line line(server);
        line.work(runSeconds * 1000);
        ServeEvents(5000);
        up = line.unitSeconds();
    }
    server.reset();
    if (!server.freeze()) {
        figure("the database frozen", "could not be frozen", "", false);
        return;
    }
    Line line(server);
    line.work(runSeconds * 1000);
    ServeEvents(5000);
    const std::vector<double> cold = line.unitSeconds();
    QElapsedTimer thawed;
    thawed.start();
    server.thaw();
    const double took = catchUp(server, line, 120);
    const qint64 recorded = line.historyLines(), arrived = count(server),
                 distinct = count(server, "count(DISTINCT record_id)");
    // A label is checked against the database before its unit is flashed, every time (a unit
    // must not be flashed twice because the database was away a moment ago): frozen, each
    // check waits out the time-out, and no longer.
    const double slowestUp = percentile(up, 1), slowestCold = percentile(cold, 1);
    figure(QStringLiteral("a unit's time, label to verdict, %1 stations for %2 s: the database up "
                          "against frozen the whole time")
               .arg(Stations)
               .arg(runSeconds),
           QStringLiteral("up: %1 units, median %2 s, slowest %3 s; frozen: %4 units, median %5 "
                          "s, slowest %6 s")
               .arg(up.size())
               .arg(percentile(up, 0.5), 0, 'f', 2)
               .arg(slowestUp, 0, 'f', 2)
               .arg(cold.size())
               .arg(percentile(cold, 0.5), 0, 'f', 2)
               .arg(slowestCold, 0, 'f', 2),
           QStringLiteral("no unit waits past the time-out (%1 s)").arg(TimeoutSeconds),
           !cold.empty() && slowestCold <= slowestUp + TimeoutSeconds);
    figure("the same frozen run, thawed",
           QStringLiteral("%1 records waited; all %2 in %3 s after the thaw (%4 distinct)")
               .arg(recorded)
               .arg(arrived)
               .arg(took, 0, 'f', 1)
               .arg(distinct),
           QStringLiteral("every record once, within %1 s").arg(ThawSeconds),
           recorded > 0 && arrived == recorded && distinct == recorded && took <= ThawSeconds);
}

// The rows the insert function makes, put in by the database's owner in bulk: each body read by
// the schema's own reader, as zidari.add_record reads it, and sent in the stations' name.
const char* const BulkInsert =
    "INSERT INTO zidari.records SELECT c.* FROM string_to_table($1::text, E'\\n') AS b CROSS "
    "JOIN LATERAL zidari.record_of_lenient(b, now(), encode(sha256(convert_to(b, 'UTF8')), "
    "'hex'), $2::text) AS c WHERE b <> ''";
// What the stations' first records and anchors would have left: each computer and chain bound
// to their role, and each chain's head anchored.
const char* const BindAndAnchor =
    "INSERT INTO zidari.computers (computer, sender, since) SELECT DISTINCT r.computer, "
    "r.sender, '-infinity'::timestamptz FROM zidari.records AS r WHERE r.computer IS NOT NULL ON "
    "CONFLICT DO NOTHING; "
    "INSERT INTO zidari.chains (chain_id, sender, since, computer) SELECT DISTINCT ON "
    "(r.chain_id) r.chain_id, r.sender, '-infinity'::timestamptz, r.computer FROM zidari.records "
    "AS r WHERE r.chain_id IS NOT NULL ORDER BY r.chain_id ON CONFLICT DO NOTHING; "
    "INSERT INTO zidari.anchors (chain_id, seq, record_id, record_sha256, sender, anchored_at) "
    "SELECT DISTINCT ON (r.chain_id) r.chain_id, r.seq, r.record_id, r.record_sha256, r.sender, "
    "now() FROM zidari.records AS r WHERE r.chain_id IS NOT NULL ORDER BY r.chain_id, r.seq DESC "
    "ON CONFLICT (chain_id) DO UPDATE SET seq = excluded.seq, record_id = excluded.record_id, "
    "record_sha256 = excluded.record_sha256, anchored_at = excluded.anchored_at";

// Puts the next records of `made` in until it holds `upTo` in all; the counts and the
// interlock's table are worked out afresh at the end (zidari.count_all, as the owner would
// after a bulk load).
bool fill(PgServer& server, MadeUpRecords& made, qint64 upTo) {
    // The cluster's superuser, as a DBA loads in bulk: the checkpoint at the end is its own.
    PgConnection owner(config(server.connection(PgServer::Superuser)));
    PgError error;
    const auto run = [&](const char* sql, const QList<PgParam>& params = {}) {
        if (owner.Query(sql, params, QDeadlineTimer(3600 * 1000), error)) return true;
        say(QStringLiteral("the fill failed: %1").arg(error.message));
        return false;
    };
    if (!run("SET synchronous_commit = off")) return false;
    for (const QString& month : made.months())
        if (!run("SELECT zidari.month($1::timestamptz)", {month + "T00:00:00Z"})) return false;
    QElapsedTimer clock;
    clock.start();
    const qint64 first = made.made();
    while (made.made() < upTo && !made.atEnd()) {
        if (!run(BulkInsert, {made.batch(int(std::min<qint64>(FillBatch, upTo - made.made()))),
                              PgServer::Station}))
            return false;
        if (made.made() % 500000 == 0)
            say(QStringLiteral("%1 records in, %2 records/s")
                    .arg(number(made.made()))
                    .arg(double(made.made() - first) / seconds(clock), 0, 'f', 0));
    }
    // As the DBA would after a bulk load, and as autovacuum would over the months the records
    // took to arrive: the figures are those of a settled database.
    say("the counts worked out anew, the tables vacuumed");
    if (!owner.Execute(BindAndAnchor, QDeadlineTimer(3600 * 1000), error)) {
        say(QStringLiteral("the fill failed: %1").arg(error.message));
        return false;
    }
    return run("SELECT zidari.count_all()") && run("VACUUM (ANALYZE)") && run("CHECKPOINT");
}

// What the insert function keeps, as one digest a table: every column of every row but when
// it arrived and who sent it.
QStringList digests(const PgServer& server) {
    QStringList found;
    for (const char* table :
         {"SELECT md5(string_agg((to_jsonb(r) - 'received_utc' - 'sender')::text, '|' ORDER BY "
          "r.record_id)) FROM zidari.records AS r",
          "SELECT md5(string_agg(to_jsonb(c)::text, '|' ORDER BY c.group_key)) FROM zidari.counts "
          "AS c",
          "SELECT md5(string_agg(to_jsonb(u)::text, '|' ORDER BY u.group_key, u.serial)) FROM "
          "zidari.unit_periods AS u",
          "SELECT md5(string_agg(to_jsonb(u)::text, '|' ORDER BY u.serial, u.image_sha256)) FROM "
          "zidari.units AS u"})
        found << server.sql(table).value_or("(failed)");
    return found;
}

MadeUpRecords year(qint64 records) {
    const QDateTime now = QDateTime::currentDateTimeUtc();
    return MadeUpRecords(records, Computers, now.addDays(-365), now.addSecs(-3600));
}

// The bulk fill against the insert function, on a sample: the same records put in by both
// (through zidari.add_record in a shuffled order, so that many arrive late) leave the same rows,
// counts and interlock's table, and the audit finds them sound.
bool checkFill(PgServer& server) {
    say("the fill checked against the insert function");
    const QString what = QStringLiteral("the bulk fill against the insert function, %1 records of "
                                        "6 computers sent in a shuffled order")
                             .arg(number(CheckRecords));
    const QDateTime now = QDateTime::currentDateTimeUtc();
    MadeUpRecords bulk(CheckRecords, 6, now.addDays(-90), now.addSecs(-3600));
    server.reset();
    if (!fill(server, bulk, CheckRecords)) {
        // Nothing on the records can be measured: the run fails here, loudly.
        figure(what, "the fill failed (see standard error)", "the same, none", false);
        return false;
    }
    const QStringList filled = digests(server);

    MadeUpRecords again(CheckRecords, 6, now.addDays(-90), now.addSecs(-3600));
    QList<QByteArray> lines;
    while (!again.atEnd())
        lines << again.next();
    std::shuffle(lines.begin(), lines.end(), *QRandomGenerator::global());
    server.reset();
    RecordDatabase station(config(server.connection(PgServer::Station)));
    int added = 0;
    for (const QByteArray& line : lines) {
        QString error;
        if (station.Add(line, QDeadlineTimer(30000), error) == RecordDatabase::Added::New)
            ++added;
        else
            say("the insert function refused a made-up record: " + error);
    }
    const QStringList inserted = digests(server);
    RecordDatabase engineer(config(server.connection(PgServer::Engineer)));
    QString error;
    const auto findings = engineer.Audit(QDeadlineTimer(600000), error);
    int problems = findings ? 0 : -1;
    for (const auto& finding : findings.value_or(QList<RecordDatabase::Finding>{}))
        problems += finding.problem();
    const bool same = added == CheckRecords && filled == inserted && problems == 0;
    figure(what,
           QStringLiteral("records, counts, units' periods and the interlock's table %1; the "
                          "audit found %2 problems")
               .arg(filled == inserted ? "the same" : "DIFFER")
               .arg(problems),
           "the same, none", same);
    return same;
}

// zidari-flash --report of all the records, as a quality engineer runs it; its seconds.
double report(const PgServer& server, bool byShift, int& rows, int& status) {
    FlashProcess flash(QByteArray{});
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("ZIDARI_RECORDS", server.connection(PgServer::Reader));
    env.insert("PGPASSFILE", server.passFile());
    flash.process.setProcessEnvironment(env);
    QElapsedTimer clock;
    clock.start();
    status = flash.run(byShift ? QStringList{"--report", "--csv", "--by", "shift"}
                               : QStringList{"--report", "--csv"});
    const double took = seconds(clock);
    rows = int(flash.out.count("\r\n")) - 1;
    return took;
}

void reports(const PgServer& server, qint64 records, const QString& goal, double limit) {
    for (const bool byShift : {false, true}) {
        int rows = 0, status = 0;
        report(server, byShift, rows, status); // the server's caches warm, as on a working day
        const double took = report(server, byShift, rows, status);
        figure(
            QStringLiteral("`zidari-flash --report%1` over %2 records")
                .arg(byShift ? " --by shift" : "")
                .arg(number(records)),
            QStringLiteral("%1 s, %2 rows, status %3").arg(took, 0, 'f', 2).arg(rows).arg(status),
            goal, status == 0 && rows > 0 && took < limit);
    }
}

// The interlock's question of `questions` serials (some never seen), asked as a station asks
// it, on one connection; each answer's milliseconds. With `until`, a question every 10 ms (the
// labels of a busy factory) until it is set.
std::vector<double> askInterlock(const PgServer& server, const MadeUpRecords& made, int questions,
                                 const std::atomic<bool>* until = nullptr) {
    RecordDatabase station(config(server.connection(PgServer::Station)));
    std::vector<double> ms;
    QString error;
    station.Open(QDeadlineTimer(30000), error);
    const QString image = QString(64, 'a');
    for (int n = 0; until ? !*until : n < questions; ++n) {
        const QString serial = n % 10 == 9
                                   ? QStringLiteral("ZD-none-%1").arg(n)
                                   : made.someSerial(QRandomGenerator::global()->generate64());
        QElapsedTimer clock;
        clock.start();
        if (!station.SerialHistory(serial, image, QDeadlineTimer(10000), error)) {
            say("the interlock did not answer: " + error);
            ms.push_back(1e9);
            continue;
        }
        ms.push_back(double(clock.nsecsElapsed()) / 1e6);
        if (until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ms;
}

QString latencies(const std::vector<double>& ms) {
    return QStringLiteral("%1 questions: median %2 ms, p99 %3 ms, slowest %4 ms")
        .arg(ms.size())
        .arg(percentile(ms, 0.5), 0, 'f', 2)
        .arg(percentile(ms, 0.99), 0, 'f', 2)
        .arg(percentile(ms, 1), 0, 'f', 2);
}

void interlock(const PgServer& server, const MadeUpRecords& made, qint64 records) {
    const std::vector<double> ms = askInterlock(server, made, InterlockQuestions);
    figure(QStringLiteral("the interlock's question over %1 records").arg(number(records)),
           latencies(ms), QStringLiteral("p99 under %1 ms").arg(InterlockP99Ms),
           percentile(ms, 0.99) < InterlockP99Ms);
}

// Eight line computers add records through the insert function, each as fast as the database
// takes them, for `runSeconds`; the interlock is asked meanwhile.
void writers(const PgServer& server, const MadeUpRecords& made, int runSeconds) {
    say("eight writers");
    std::atomic<bool> stop{false};
    std::atomic<qint64> added{0}, failed{0};
    std::vector<std::thread> threads;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QElapsedTimer clock;
    clock.start();
    for (int w = 1; w <= Writers; ++w)
        threads.emplace_back([&, w] {
            MadeUpRecords mine(1000000, 1, now.addSecs(-3600), now,
                               QStringLiteral("writer%1-pc").arg(w));
            RecordDatabase station(config(server.connection(PgServer::Station)));
            QString error;
            while (!stop && !mine.atEnd()) {
                if (station.Add(mine.next(), QDeadlineTimer(30000), error) ==
                    RecordDatabase::Added::New)
                    ++added;
                else
                    ++failed;
            }
        });
    std::vector<double> ms;
    std::thread asker([&] { ms = askInterlock(server, made, 0, &stop); });
    QThread::sleep(runSeconds);
    stop = true;
    for (auto& t : threads)
        t.join();
    asker.join();
    const double took = seconds(clock);
    const double rate = double(added) / took;
    figure(QStringLiteral("%1 line computers adding records through the insert function at once, "
                          "%2 s")
               .arg(Writers)
               .arg(runSeconds),
           QStringLiteral("%1 records, %2 records/s, %3 failed")
               .arg(number(added))
               .arg(rate, 0, 'f', 0)
               .arg(failed.load()),
           QStringLiteral("at least %1 records/s").arg(WriterRecordsPerSecond),
           rate >= WriterRecordsPerSecond && failed == 0);
    figure("the interlock's question meanwhile", latencies(ms),
           QStringLiteral("p99 under %1 ms").arg(InterlockP99Ms),
           percentile(ms, 0.99) < InterlockP99Ms);
}

// A line computer back after a week away: its spool of 100 000 records, sent as it sends it.
void spool(const PgServer& server) {
    say("a spool of 100 000 records");
    QTemporaryDir state;
    const EnvGuard home("XDG_STATE_HOME", state.path());
    const QDateTime now = QDateTime::currentDateTimeUtc();
    MadeUpRecords week(SpoolRecords, 1, now.addDays(-8), now.addDays(-7),
                       QStringLiteral("spool-pc"));
    const QString folder = state.path() + "/zidari-update/unsent";
    QDir().mkpath(folder);
    while (!week.atEnd()) {
        const QByteArray line = week.next();
        const int at = int(line.indexOf("\"record_id\":\"")) + 13;
        WriteFile(folder + "/" + QString::fromLatin1(line.mid(at, 36)) + ".json", line);
    }
    const qint64 before = count(server);
    FactoryRecords records(state.path() + "/history.jsonl", server.connection(PgServer::Station));
    QElapsedTimer clock;
    clock.start();
    const FactoryRecords::Sending sent = records.SendPending(QDeadlineTimer(3600 * 1000), 30000);
    const double took = seconds(clock);
    const qint64 arrived = count(server) - before;
    figure(QStringLiteral("a line computer's spool of %1 records, a week late, replayed by "
                          "FactoryRecords::SendPending")
               .arg(number(SpoolRecords)),
           QStringLiteral("%1 s (%2 records/s), %3 sent, %4 in the database, %5 waiting")
               .arg(took, 0, 'f', 1)
               .arg(double(sent.sent) / took, 0, 'f', 0)
               .arg(sent.sent)
               .arg(arrived)
               .arg(sent.waiting),
           QStringLiteral("under %1 s, every record in").arg(SpoolSeconds),
           took < SpoolSeconds && sent.sent == SpoolRecords && arrived == SpoolRecords);
}

void audit(const PgServer& server) {
    say("the audit");
    RecordDatabase engineer(config(server.connection(PgServer::Engineer)));
    QString error;
    QElapsedTimer clock;
    clock.start();
    const auto findings = engineer.Audit(QDeadlineTimer(3600 * 1000), error);
    const double took = seconds(clock);
    int problems = 0, chains = 0;
    for (const auto& finding : findings.value_or(QList<RecordDatabase::Finding>{})) {
        problems += finding.problem();
        chains += finding.kind == QLatin1String("chain");
    }
    figure(QStringLiteral("the audit of every chain over %1 records").arg(number(count(server))),
           findings ? QStringLiteral("%1 s, %2 chains, %3 problems")
                          .arg(took, 0, 'f', 1)
                          .arg(chains)
                          .arg(problems)
                    : "failed: " + error,
           QStringLiteral("under %1 s, no problem").arg(AuditSeconds),
           findings && problems == 0 && took < AuditSeconds);
}

} // namespace

int main(int argc, char* argv[]) {
    IsolatedHome home;
    QCoreApplication app(argc, argv);
    QStringList parts = {"stations",  "away",    "frozen", "fill", "report",
                         "interlock", "writers", "spool",  "audit"};
    qint64 records = 10000000;
    int runSeconds = 60;
    QStringList arguments = app.arguments().mid(1);
    // --hold: the server is kept until standard input ends, for a look at it with psql.
    const bool hold = arguments.removeAll("--hold") > 0;
    for (int i = 0; i + 1 < arguments.size(); i += 2) {
        if (arguments[i] == "--parts") parts = arguments[i + 1].split(',');
        if (arguments[i] == "--records") records = arguments[i + 1].toLongLong();
        if (arguments[i] == "--seconds") runSeconds = arguments[i + 1].toInt();
    }
    if (arguments.size() % 2 != 0 || records < MidwayRecords / 100 || runSeconds < 5) {
        std::printf("usage: records_bench [--parts stations,away,frozen,fill,report,interlock,"
                    "writers,spool,audit] [--records N] [--seconds S] [--hold]\n");
        return 2;
    }
    // A database server tuned as a factory's DBA would for a database of this size.
    PgServer server(PgServer::Options{
        .settings = {"shared_buffers=1GB", "max_wal_size=4GB", "checkpoint_timeout=30min",
                     "maintenance_work_mem=512MB", "effective_cache_size=8GB"}});
    if (!server.running() || !server.setup()) {
        std::printf("No PostgreSQL server: %s\n", qPrintable(server.trouble()));
        return 1;
    }
    const EnvGuard passFile("PGPASSFILE", server.passFile());

    if (parts.contains("stations")) stations(server, runSeconds);
    if (parts.contains("away")) away(server, runSeconds);
    if (parts.contains("frozen")) frozen(server, runSeconds);

    const QStringList onRecords = {"fill", "report", "interlock", "writers", "spool", "audit"};
    if (std::any_of(onRecords.begin(), onRecords.end(),
                    [&](const QString& p) { return parts.contains(p); }) &&
        checkFill(server)) {
        say(QStringLiteral("filling %1 records").arg(number(records)));
        server.reset();
        MadeUpRecords made = year(records);
        QElapsedTimer clock;
        clock.start();
        bool filled = true;
        if (records > MidwayRecords && parts.contains("report")) {
            filled = fill(server, made, MidwayRecords);
            if (filled) reports(server, MidwayRecords, "within the report's time-out (60 s)", 60);
        }
        filled = filled && fill(server, made, records);
        figure(QStringLiteral("the owner's bulk fill of %1 records of %2 line computers over a "
                              "year (short logs)")
                   .arg(number(records))
                   .arg(Computers),
               filled ? QStringLiteral("%1 min, %2 on disk")
                            .arg(seconds(clock) / 60, 0, 'f', 1)
                            .arg(server.sql("SELECT pg_size_pretty(pg_database_size('zidari'))")
                                     .value_or("?"))
                      : "failed",
               "", filled);
        if (filled) {
            if (parts.contains("report"))
                reports(server, records, QStringLiteral("under %1 s").arg(ReportSeconds),
                        ReportSeconds);
            if (parts.contains("interlock")) interlock(server, made, records);
            if (parts.contains("writers")) writers(server, made, runSeconds);
            if (parts.contains("spool")) spool(server);
            if (parts.contains("audit")) audit(server);
        }
    }

    if (hold) {
        say("the database is held: psql '" + server.connection() +
            "' with PGPASSFILE=" + server.passFile() + "; end standard input to let it go");
        char line[256];
        while (std::fgets(line, sizeof line, stdin)) {
        }
    }

    std::printf("| figure | value | goal |\n|---|---|---|\n");
    bool ok = true;
    for (const Figure& f : g_figures) {
        std::printf("| %s | %s | %s%s |\n", qPrintable(f.what), qPrintable(f.value),
                    qPrintable(f.goal), f.within ? "" : " **(missed)**");
        ok = ok && f.within;
    }
    std::printf("\n%s\n", ok ? "Within the goal." : "OUTSIDE THE GOAL.");
    std::printf(
        "\nStations flash 2 KiB units at 38400 bit/s with an operator who scans each "
        "unit's label and swaps units at once; their uploaders send what waits at every "
        "record, every few seconds while records wait, and every minute. The made-up "
        "records are a year of %d line computers of 8 fixtures each, a run every %.0f s "
        "on each fixture, 3 %% of units failing once, 0.5 %% of runs without a label, a "
        "new image every two months, about %d bytes a record. The server: Debian's "
        "PostgreSQL %s with shared_buffers 1GB, max_wal_size 4GB, "
        "maintenance_work_mem 512MB.\n",
        Computers, 365.0 * 86400 / (double(records) / (Computers * MadeUpRecords::Fixtures)),
        int(year(1).next().size()), qPrintable(server.sql("SHOW server_version").value_or("?")));
    return ok ? 0 : 1;
}
