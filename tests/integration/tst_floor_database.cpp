// The floor's side of the records database, on a real PostgreSQL of the test's own: fixtures'
// states reported by line computers (their SEMI E10 classes, announced, refused from another
// computer or role, silent after their time); the alarms' CUSUMs kept as records arrive,
// statistic for statistic the same as the reference in src/floor, raised at twice the
// baseline and not at it (seeded), on unit time too, the baseline learnt from the line's
// history; acknowledged by a person of the right role, written to the audit, said again while
// nobody does; and the floor's pages as the records say.
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

#include <cmath>
#include <random>

#include "chainedrecords.h"
#include "cusum.h"
#include "floorreader.h"
#include "pgconnection.h"
#include "pgserver.h"
#include "recorddatabase.h"
#include "recordsconfig.h"
#include "testenv.h"

namespace {

QDeadlineTimer Soon() { return QDeadlineTimer(20000); }

RecordsConfig As(const QString& role) {
    QString error;
    const auto config = RecordsConfig::Parse(g_server->connection(role), error);
    if (!config) qFatal("%s", qPrintable(error));
    return *config;
}

QString Sql(const QString& statement) { return g_server->sql(statement).value_or("(failed)"); }

// Calls a function as `role`; the database's words when it refuses, with its SQLSTATE.
struct Called {
    bool done;
    QByteArray state;
    QString message;
};
Called Call(const QString& role, const char* sql, const QList<PgParam>& params) {
    PgConnection connection(As(role));
    PgError error;
    const bool done = connection.Query(sql, params, Soon(), error).has_value();
    return {done, error.sqlState, error.message};
}

Called Report(const QString& role, const QString& computer, const QString& line,
              const QString& fixture, const QString& state, const QString& detail = {}) {
    return Call(role, "SELECT zidari.report_state($1, $2, $3, $4, $5)",
                {computer, line, fixture, state, PgParam::OrNull(detail)});
}

// A fixture's units, as its line computer sends them: each a new serial (a first attempt),
// failed or flashed, taking `seconds`, started a second apart from `from`.
struct Units {
    Computer pc{"pc1"};
    QDateTime from = QDateTime::currentDateTimeUtc().addSecs(-3 * 3600);
    int sent = 0;
    QList<QByteArray> pending;

    void add(const QString& fixture, bool failed, double seconds = 40,
             const QString& code = "no-answer", const QString& stage = "block") {
        ++sent;
        QJsonObject run = Run(QStringLiteral("U-%1").arg(sent), !failed,
                              from.addSecs(sent).toString(Qt::ISODateWithMs), fixture);
        if (seconds >= 0)
            run["duration_s"] = seconds;
        else
            run.remove("duration_s");
        if (failed) {
            run["code"] = code;
            run["stage"] = stage;
        }
        pending << pc.next(run);
    }
    bool send(QString& error) {
        RecordDatabase station(As(PgServer::Station));
        for (qsizetype at = 0; at < pending.size(); at += 250) {
            const auto outcomes = station.AddMany(pending.mid(at, 250), Soon(), error);
            if (!outcomes) return false;
            for (const auto& o : *outcomes)
                if (o.added != RecordDatabase::Added::New) {
                    error = "a record was not taken: " + o.why;
                    return false;
                }
        }
        pending.clear();
        return true;
    }
};

QString SetWatch(const QString& p0, const QString& more = {}) {
    const auto done = g_server->sqlAs(
        PgServer::Engineer,
        QStringLiteral("SELECT zidari.set_watch('Line 2', %1, NULL, NULL, NULL, NULL, %2, 'ann')")
            .arg(p0, more.isEmpty() ? "NULL, NULL" : more));
    return done ? QString() : QStringLiteral("set_watch failed");
}

double Statistic(const QString& fixture) {
    return Sql("SELECT s FROM zidari.watches WHERE line = 'Line 2' AND fixture = '" + fixture + "'")
        .toDouble();
}

QJsonObject FactoryPage() {
    FloorReader reader(As(PgServer::Reader));
    QString error;
    const auto json = reader.Factory(Soon(), error);
    if (!json) qWarning("%s", qPrintable(error));
    return json ? QJsonDocument::fromJson(*json).object() : QJsonObject();
}

QJsonObject PlaceOf(const QJsonObject& factory, const QString& fixture) {
    for (const QJsonValue& p : factory["places"].toArray())
        if (p["line"] == "Line 2" && p["fixture"] == fixture) return p.toObject();
    return {};
}

} // namespace

class TestFloorDatabase : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        if (!g_server->running()) QFAIL(qPrintable("no PostgreSQL server: " + g_server->trouble()));
    }
    void init() { QVERIFY(g_server->reset()); }

    // Every state a line computer reports has its SEMI E10 class; a word that is no state is
    // refused, and so is a fixture without a name.
    void statesMapToE10Classes_data() {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("e10");
        const QList<std::pair<const char*, const char*>> table = {
            {"flashing", "productive"},
            {"reading back", "productive"},
            {"waiting for a unit", "standby"},
            {"waiting for a label", "standby"},
            {"flash again?", "standby"},
            {"pass", "standby"},
            {"fail", "standby"},
            {"take the unit out", "standby"},
            {"not released", "engineering"},
            {"not started", "scheduled down"},
            {"no adapter", "unscheduled down"},
            {"port will not open", "unscheduled down"},
            {"fixture check", "unscheduled down"},
            {"not recorded", "unscheduled down"},
            {"recalled", "unscheduled down"},
            {"stopped", "non-scheduled"},
            {"FLASHING", ""},
            {"dancing", ""},
        };
        for (const auto& [state, e10] : table)
            QTest::newRow(state) << state << e10;
    }
    void statesMapToE10Classes() {
        QFETCH(QString, state);
        QFETCH(QString, e10);
        const Called called = Report(PgServer::Station, "pc1", "Line 2", "F1", state, "why");
        QCOMPARE(called.done, !e10.isEmpty());
        if (e10.isEmpty()) {
            QCOMPARE(called.state, QByteArray("22023"));
            QCOMPARE(Sql("SELECT count(*) FROM zidari.fixture_states"), QString("0"));
            return;
        }
        const QJsonObject place = PlaceOf(FactoryPage(), "F1");
        QCOMPARE(place["state"].toString(), state);
        QCOMPARE(place["e10"].toString(), e10);
        QCOMPARE(place["detail"].toString(), QString("why"));
        QCOMPARE(place["silent"].toBool(), false);
        QCOMPARE(Report(PgServer::Station, "pc1", "Line 2", "", state).state, QByteArray("22023"));
    }

    // A change is kept and announced, once; the same state said again only says the computer is
    // alive (its since stays). A fixture another computer reports is refused while that one is
    // heard, and taken over once it is silent; a computer that sends as another role is refused.
    void aChangeIsKeptAnnouncedAndGuarded() {
        PgConnection listener(As(PgServer::Reader));
        PgError error;
        QVERIFY(listener.Listen("zidari_floor", Soon(), error));
        QVERIFY(Report(PgServer::Station, "pc1", "Line 2", "F1", "waiting for a unit").done);
        const QString since = Sql("SELECT since FROM zidari.fixture_states");
        QVERIFY(Report(PgServer::Station, "pc1", "Line 2", "F1", "waiting for a unit").done);
        QCOMPARE(Sql("SELECT since FROM zidari.fixture_states"), since);
        QVERIFY(Report(PgServer::Station, "pc1", "Line 2", "F1", "flashing").done);
        QCOMPARE(Sql("SELECT string_agg(state, ',' ORDER BY id) FROM zidari.fixture_state_log"),
                 QString("waiting for a unit,flashing"));
        QList<PgConnection::Notification> heard;
        QTRY_VERIFY((heard << listener.TakeNotifications(), heard.size() >= 2));
        QCOMPARE(heard.size(), 2);
        QCOMPARE(QJsonDocument::fromJson(heard[0].payload.toUtf8())["what"].toString(),
                 QString("state"));

        // Another computer, another role: neither may take F1 while pc1 is heard.
        const Called other = Report(PgServer::OtherStation, "pc2", "Line 2", "F1", "no adapter");
        QCOMPARE(other.state, QByteArray("23Z01"));
        QVERIFY2(other.message.contains("reported by the computer pc1, not by pc2"),
                 qPrintable(other.message));
        QCOMPARE(Report(PgServer::OtherStation, "pc1", "Line 2", "F1", "no adapter").state,
                 QByteArray("23Z01"));
        QCOMPARE(Report(PgServer::Reader, "pc1", "Line 2", "F1", "no adapter").state,
                 QByteArray("42501"));
        QCOMPARE(Sql("SELECT state FROM zidari.fixture_states"), QString("flashing"));

        // pc1 falls silent (its line's silent_after of a second passes): the page says so, and
        // pc2 may take the fixture over.
        QVERIFY(SetWatch("NULL", "interval '1 second', NULL").isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(PlaceOf(FactoryPage(), "F1")["silent"].toBool(), 10000);
        QVERIFY(Report(PgServer::OtherStation, "pc2", "Line 2", "F1", "no adapter").done);
        QCOMPARE(PlaceOf(FactoryPage(), "F1")["silent"].toBool(), false);
        QCOMPARE(Sql("SELECT computer || ' ' || sender FROM zidari.fixture_states"),
                 QString("pc2 station2"));
    }

    // The database's CUSUM is the reference's, unit for unit: fixtures whose units fail at a
    // known rate (seeded) are fed to both, and after every batch their statistics agree and so
    // do their alarms. At twice the baseline the alarm comes; at the baseline, over as many
    // units, it does not.
    void theDatabasesCusumIsTheReferences_data() {
        QTest::addColumn<double>("rate");
        QTest::addColumn<int>("units");
        QTest::addColumn<unsigned>("seed");
        QTest::addColumn<bool>("alarmed");
        QTest::newRow("twice the baseline") << 0.04 << 800 << 30u << true;
        QTest::newRow("the baseline") << 0.02 << 800 << 30u << false;
        QTest::newRow("a dead fixture") << 1.0 << 10 << 1u << true;
    }
    void theDatabasesCusumIsTheReferences() {
        QFETCH(double, rate);
        QFETCH(int, units);
        QFETCH(unsigned, seed);
        QFETCH(bool, alarmed);
        QCOMPARE(SetWatch("0.02"), QString());
        BernoulliCusum reference({0.02, 0.04, 3.5});
        std::mt19937_64 random(seed);
        std::bernoulli_distribution fails(rate);
        Units sender;
        int alarms = 0;
        QString error;
        for (int i = 1; i <= units; ++i) {
            const bool failed = fails(random);
            alarms += reference.take(failed);
            sender.add("F1", failed);
            if (i % 200 == 0 || i == units) {
                QVERIFY2(sender.send(error), qPrintable(error));
                QVERIFY2(std::abs(Statistic("F1") - reference.statistic()) < 1e-9,
                         qPrintable(QStringLiteral("database %1, reference %2 after %3 units")
                                        .arg(Statistic("F1"))
                                        .arg(reference.statistic())
                                        .arg(i)));
            }
        }
        QCOMPARE(alarms > 0, alarmed);
        // Every alarm is one row, said again with new evidence while nobody acknowledges it.
        QCOMPARE(Sql("SELECT count(*) > 0 FROM zidari.alarms WHERE fixture = 'F1' AND kind = "
                     "'failures'"),
                 QString(alarmed ? "t" : "f"));
        QCOMPARE(Sql("SELECT coalesce(sum(times_said), 0) FROM zidari.alarms WHERE fixture = "
                     "'F1'"),
                 QString::number(alarms));
        QCOMPARE(Sql("SELECT count(*) FROM zidari.audit WHERE kind = 'alarm' AND fixture = 'F1'"),
                 QString::number(alarms));
        // The line as a whole has the same units, and so the same statistic.
        QVERIFY(std::abs(Statistic("") - reference.statistic()) < 1e-9);
    }

    // A fixture whose units begin to take longer (a pin that needs a second try, a cable that
    // drops bytes) is found by its unit time: its first 100 flashed units set its baseline,
    // 200 more like them raise nothing, and units 3 deviations slower raise the alarm within a
    // few units. Failed runs' times count for nothing.
    void aSlowerFixtureIsFound() {
        QCOMPARE(SetWatch("0.02"), QString());
        std::mt19937_64 random(5);
        std::normal_distribution<double> usual(40, 2), slow(46, 2);
        Units sender;
        QString error;
        for (int i = 0; i < 300; ++i)
            sender.add("F1", false, usual(random));
        sender.add("F1", true, 400);
        QVERIFY2(sender.send(error), qPrintable(error));
        QCOMPARE(Sql("SELECT count(*) FROM zidari.alarms"), QString("0"));
        QCOMPARE(Sql("SELECT time_n FROM zidari.watches WHERE fixture = 'F1'"), QString("100"));
        int slowUnits = 0;
        while (Sql("SELECT count(*) FROM zidari.alarms WHERE kind = 'unit time'") == "0" &&
               slowUnits < 30) {
            sender.add("F1", false, slow(random));
            QVERIFY2(sender.send(error), qPrintable(error));
            ++slowUnits;
        }
        QVERIFY2(slowUnits <= 10, qPrintable(QString::number(slowUnits)));
        static const QRegularExpression said(
            QStringLiteral("^F1 on Line 2 takes longer for a unit than its usual 39\\.\\d s \\(± "
                           "[12]\\.\\d s\\)"));
        const QString what = Sql("SELECT what FROM zidari.alarms");
        QVERIFY2(said.match(what).hasMatch(), qPrintable(what));
    }

    // Without a baseline set, the line's own history decides it, once it has 1 000 first runs
    // in its last 30 days: before, the watch learns and raises nothing, however bad.
    void theBaselineIsLearntFromTheLinesHistory() {
        Units sender;
        QString error;
        for (int i = 0; i < 940; ++i)
            sender.add("F1", i % 20 == 0); // 5 %
        for (int i = 0; i < 50; ++i)
            sender.add("F2", true);
        QVERIFY2(sender.send(error), qPrintable(error));
        QCOMPARE(Sql("SELECT count(*) FROM zidari.alarms"), QString("0"));
        QCOMPARE(Sql("SELECT coalesce(baseline, 'learning') FROM zidari.watches WHERE fixture = "
                     "''"),
                 QString("learning"));
        // Enough history at the line's 1 001st unit: its baseline is then the line's (1 000
        // first runs, 107 failed), and F2 fails far more often than that.
        for (int i = 0; i < 110; ++i)
            sender.add("F2", true);
        QVERIFY2(sender.send(error), qPrintable(error));
        QCOMPARE(Sql("SELECT baseline FROM zidari.watches WHERE fixture = ''"), QString("history"));
        const double p0 = Sql("SELECT p0 FROM zidari.watches WHERE fixture = ''").toDouble();
        QVERIFY2(p0 > 0.09 && p0 < 0.11, qPrintable(QString::number(p0)));
        QVERIFY(Sql("SELECT count(*) FROM zidari.alarms WHERE fixture = 'F2'").toInt() > 0);
    }

    // An alarm is acknowledged by a person who says why: a line computer's role for the lines
    // it reports, an engineer for any, nobody twice; each act is a row of the audit table, and
    // the audit finds the table whole.
    void anAlarmIsAcknowledgedAndAudited() {
        QCOMPARE(SetWatch("0.02"), QString());
        QVERIFY(Report(PgServer::Station, "pc1", "Line 2", "F1", "fixture check").done);
        Units sender;
        QString error;
        for (int i = 0; i < 6; ++i)
            sender.add("F1", true);
        QVERIFY2(sender.send(error), qPrintable(error));
        const QString id = Sql("SELECT id FROM zidari.alarms WHERE fixture = 'F1'");
        QVERIFY(id.toInt() > 0);
        const char* ack = "SELECT zidari.acknowledge_alarm($1::bigint, $2, $3)";
        QCOMPARE(Call(PgServer::OtherStation, ack, {id, "eve", "not mine"}).state,
                 QByteArray("42501"));
        QCOMPARE(Call(PgServer::Reader, ack, {id, "rita", "seen"}).state, QByteArray("42501"));
        QCOMPARE(Call(PgServer::Station, ack, {id, "bob", "  "}).state, QByteArray("22023"));
        QCOMPARE(Call(PgServer::Station, ack, {id, "", "why"}).state, QByteArray("22023"));
        QCOMPARE(Call(PgServer::Station, ack, {"999999", "bob", "why"}).state, QByteArray("P0002"));
        QVERIFY(Call(PgServer::Station, ack, {id, "bob", "pins cleaned, fixture checked"}).done);
        const Called twice = Call(PgServer::Engineer, ack, {id, "ann", "again"});
        QCOMPARE(twice.state, QByteArray("55000"));
        QVERIFY2(twice.message.contains("by bob (pins cleaned, fixture checked)"),
                 qPrintable(twice.message));
        QCOMPARE(Sql("SELECT acknowledged_by || ' ' || account || ' ' || why FROM zidari.alarms "
                     "WHERE id = " +
                     id),
                 QString("station1 bob pins cleaned, fixture checked"));
        QCOMPARE(Sql("SELECT string_agg(kind || ' ' || role || ' ' || coalesce(account, '-') || "
                     "' ' || ref, ',' ORDER BY id) FROM zidari.audit WHERE kind IN ('alarm', "
                     "'acknowledgement') AND fixture = 'F1'"),
                 QString("alarm station1 - %1,acknowledgement station1 bob %1").arg(id));
        // The engineer acknowledges any line's alarm.
        for (int i = 0; i < 6; ++i)
            sender.add("F1", true);
        QVERIFY2(sender.send(error), qPrintable(error));
        const QString next = Sql("SELECT max(id) FROM zidari.alarms WHERE fixture = 'F1'");
        QVERIFY(next != id);
        QVERIFY(Call(PgServer::Engineer, ack, {next, "ann", "ECO 120 under way"}).done);

        RecordDatabase reader(As(PgServer::Reader));
        const auto findings = reader.Audit(Soon(), error);
        QVERIFY2(findings, qPrintable(error));
        for (const auto& f : *findings)
            QVERIFY2(!f.problem(), qPrintable(f.what));
    }

    // An alarm nobody acknowledges is said again once its line's say_again_after has passed,
    // at the next report of any line computer: on the page, and in the audit table.
    void anAlarmNobodyAcknowledgesIsSaidAgain() {
        QCOMPARE(SetWatch("0.02", "NULL, interval '1 second'"), QString());
        Units sender;
        QString error;
        for (int i = 0; i < 6; ++i)
            sender.add("F1", true);
        QVERIFY2(sender.send(error), qPrintable(error));
        QCOMPARE(Sql("SELECT times_said FROM zidari.alarms WHERE fixture = 'F1'"), QString("1"));
        QVERIFY(Report(PgServer::Station, "pc1", "Line 2", "F1", "fixture check").done);
        QTRY_VERIFY_WITH_TIMEOUT(
            (Report(PgServer::OtherStation, "pc9", "Line 9", "F1", "flashing").done &&
             Sql("SELECT times_said FROM zidari.alarms WHERE fixture = 'F1'") == "2"),
            10000);
        QVERIFY(Sql("SELECT why FROM zidari.audit WHERE kind = 'alarm' ORDER BY id DESC LIMIT 1")
                    .startsWith("not acknowledged since "));
        QCOMPARE(FactoryPage()["alarms"].toArray().at(0)["timesSaid"].toInt(), 2);
    }

    // The factory's page as the records say: units, first-pass yield of the shift, unit time
    // (of the records that say it), the Pareto by stage and code, the open alarm.
    void theFactoryPageIsWhatTheRecordsSay() {
        QCOMPARE(SetWatch("0.02"), QString());
        Units sender;
        // This hour's units (a few seconds ahead of the clock at worst), all of them counted in
        // its units per hour.
        const QDateTime now = QDateTime::currentDateTimeUtc();
        sender.from = QDateTime(now.date(), QTime(now.time().hour(), 0), Qt::UTC);
        for (int i = 0; i < 40; ++i)
            sender.add("F1", false, 30);
        sender.add("F1", false, -1); // a record that does not say how long it took
        for (int i = 0; i < 7; ++i)
            sender.add("F2", true, 5, "no-answer", "synchronisation");
        for (int i = 0; i < 3; ++i)
            sender.add("F2", true, 5, "read-back-differs", "read-back");
        sender.add("F2", false, 50);
        QString error;
        QVERIFY2(sender.send(error), qPrintable(error));
        QVERIFY(Report(PgServer::Station, "pc1", "Line 2", "F1", "flashing").done);
        const QJsonObject page = FactoryPage();
        const QJsonObject f1 = PlaceOf(page, "F1"), f2 = PlaceOf(page, "F2"),
                          line = PlaceOf(page, "");
        QCOMPARE(f1["state"].toString(), QString("flashing"));
        QVERIFY(f2.value("state").isNull());
        QCOMPARE(f1["fpyShift"].toDouble(), 1.0);
        QCOMPARE(f2["fpyShift"].toDouble(), 1.0 / 11);
        QCOMPARE(line["fpyShift"].toDouble(), 42.0 / 52);
        QCOMPARE(line["shift"].toString(), QString("A"));
        QCOMPARE(f1["unitTime"].toDouble(), 30.0);
        QCOMPARE(f2["unitTime"].toDouble(), 50.0);
        QCOMPARE(line["unitsPerHour"].toInt(), 52);
        QCOMPARE(
            QJsonDocument(page["pareto"].toArray()).toJson(QJsonDocument::Compact),
            QByteArray("[{\"code\":\"no-answer\",\"runs\":7,\"stage\":\"synchronisation\"},"
                       "{\"code\":\"read-back-differs\",\"runs\":3,\"stage\":\"read-back\"}]"));
        QCOMPARE(page["alarms"].toArray().size(), 2); // F2 and the line as a whole
        QCOMPARE(f2["alarms"].toInt(), 1);
    }
};

ZIDARI_PG_TEST_MAIN(QCoreApplication, TestFloorDatabase, (PgServer::Options{}),
                    PgPasswords::ServersFile)

#include "tst_floor_database.moc"
