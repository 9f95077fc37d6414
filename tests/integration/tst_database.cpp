// The records database layer against a real PostgreSQL server of the test's own, with the
// schema applied as its owner would and a login role for each group: a connection string read
// whole; a database stopped, frozen and thawed; records refused by the database itself; what each
// role may and may not do; schema versions; the report's counts and the interlock kept as
// records arrive; releases, recalls and their notification; retention; and the audit naming
// rows removed, edited and inserted behind the programs' backs.
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QSocketNotifier>
#include <QTest>
#include <QUuid>

#include <atomic>
#include <thread>

#include <libpq-fe.h>

#include "chainedrecords.h"
#include "factoryrecords.h"
#include "image.h"
#include "pgconnection.h"
#include "pgserver.h"
#include "recorddatabase.h"
#include "recordsconfig.h"
#include "recordspool.h"
#include "report.h"
#include "runrecord.h"
#include "testenv.h"
#include "uploader.h"

Q_DECLARE_METATYPE(RecordDatabase::Lines)

namespace {

QDeadlineTimer Soon() { return QDeadlineTimer(10000); }

RecordsConfig Config(const QString& text) {
    QString error;
    const auto config = RecordsConfig::Parse(text, error);
    if (!config) qFatal("%s", qPrintable(error));
    return *config;
}

RecordsConfig As(const QString& role) { return Config(g_server->connection(role)); }

int Rows(const QString& where = "true") {
    return g_server->sql("SELECT count(*) FROM zidari.records WHERE " + where)
        .value_or("-1")
        .toInt();
}

QStringList CsvLines(const QList<Report::Row>& rows) {
    return Report::Csv(rows).split("\r\n", Qt::SkipEmptyParts);
}

} // namespace

class TestDatabase : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        if (!g_server->running()) QFAIL(qPrintable("no PostgreSQL server: " + g_server->trouble()));
    }
    void init() {
        QVERIFY(g_server->start());
        QVERIFY(g_server->reset());
    }

    // Every parameter of a connection string is passed on or refused by its name; a password,
    // in any form, is refused and never shown, nor is any value of a parameter refused.
    void aConnectionStringIsReadWhole_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("taken");
        QTest::addColumn<QString>("expected"); // taken: "keyword=value"; refused: in the error
        const QString host = "postgresql://flasher@records.factory/zidari";
        QTest::newRow("a socket's folder")
            << "postgresql://flasher@/zidari?host=%2Fvar%2Frun%2Fpostgresql" << true
            << "host=/var/run/postgresql";
        QTest::newRow("TLS verified, a client certificate")
            << host + "?sslmode=verify-full&sslrootcert=/etc/zidari/ca.pem&sslcert=/etc/zidari/"
                      "line7.crt&sslkey=/etc/zidari/line7.key"
            << true << "sslkey=/etc/zidari/line7.key";
        QTest::newRow("sslmode") << host + "?sslmode=verify-full" << true << "sslmode=verify-full";
        QTest::newRow("postgres:// and a port")
            << "postgres://flasher@records.factory:6543/zidari" << true << "port=6543";
        QTest::newRow("an IPv6 address")
            << "postgresql://flasher@[::1]:5433/zidari" << true << "host=::1";
        QTest::newRow("connect_timeout")
            << host + "?connect_timeout=7" << true << "connect_timeout=7";
        QTest::newRow("application_name and keep-alives")
            << host + "?application_name=line7&keepalives_idle=20" << true
            << "application_name=line7";
        QTest::newRow("a user in the query")
            << "postgresql://records.factory/zidari?user=line7" << true << "user=line7";
        QTest::newRow("?password=") << host + "?password=s3cret" << false << "holds a password";
        QTest::newRow("user:password@")
            << "postgresql://flasher:s3cret@records.factory/zidari" << false << "holds a password";
        QTest::newRow("user:@ (an empty password)")
            << "postgresql://flasher:@records.factory/zidari" << false << "holds a password";
        QTest::newRow("sslpassword") << host + "?sslpassword=s3cret" << false << "sslpassword";
        QTest::newRow("service") << host + "?service=s3cret" << false << "(service)";
        QTest::newRow("servicefile")
            << host + "?servicefile=/etc/s3cret" << false << "(servicefile)";
        QTest::newRow("options") << host + "?options=-c%20role%3Ds3cret" << false << "sets options";
        QTest::newRow("client_encoding")
            << host + "?client_encoding=LATIN1" << false << "client_encoding";
        QTest::newRow("replication") << host + "?replication=database" << false << "replication";
        QTest::newRow("an unknown parameter")
            << host + "?passwrd=s3cret" << false << "does not take: passwrd";
        QTest::newRow("a parameter without a value")
            << host + "?s3cret" << false << "without a name and a value";
        QTest::newRow("an sslmode that is none")
            << host + "?sslmode=verify_full" << false << "an sslmode that is not one of";
        QTest::newRow("connect_timeout 0")
            << host + "?connect_timeout=0" << false << "connect_timeout";
        QTest::newRow("a parameter given twice")
            << host + "?sslmode=require&sslmode=disable" << false << "gives sslmode twice";
        QTest::newRow("several hosts")
            << "postgresql://flasher@a,b/zidari" << false << "several hosts";
        QTest::newRow("no database")
            << "postgresql://flasher@records.factory" << false << "names no database";
        QTest::newRow("not a URL")
            << "host=records.factory password=s3cret" << false << "must read postgresql://";
        QTest::newRow("bad percent-encoding")
            << host + "?sslkey=%zz" << false << "not valid percent-encoding";
    }
    void aConnectionStringIsReadWhole() {
        QFETCH(QString, text);
        QFETCH(bool, taken);
        QFETCH(QString, expected);
        QString error;
        const auto config = RecordsConfig::Parse(text, error);
        QCOMPARE(config.has_value(), taken);
        QVERIFY2(!error.contains("s3cret"), qPrintable(error));
        if (!taken) {
            QVERIFY2(error.contains(expected), qPrintable(error));
            return;
        }
        const QString keyword = expected.section('=', 0, 0), value = expected.section('=', 1);
        const QMap<QString, QString> own = {
            {"host", config->host},
            {"user", config->user},
            {"port", QString::number(config->port)},
            {"connect_timeout", QString::number(config->timeoutSeconds)}};
        QCOMPARE(own.value(keyword, QString::fromUtf8(config->parameter(keyword.toUtf8()))), value);
        QCOMPARE(config->database, QString("zidari"));
        QVERIFY(!config->describe().contains("flasher"));
    }

    // The database stopped: every call fails by its deadline and says where; started again,
    // the same object works at once (its dead connection is noticed and made anew).
    void aStoppedDatabaseFailsAndComesBack() {
        RecordDatabase database(As(PgServer::Station));
        Computer pc("pc1");
        QString error;
        QCOMPARE(database.Add(pc.next(Run("S-1", true, Start(1, 0))), Soon(), error),
                 RecordDatabase::Added::New);
        g_server->stop();
        const QByteArray waiting = pc.next(Run("S-2", true, Start(1, 1)));
        QCOMPARE(database.Add(waiting, QDeadlineTimer(2000), error), RecordDatabase::Added::Failed);
        QVERIFY2(error.startsWith("the records database zidari on this computer: "),
                 qPrintable(error));
        QVERIFY(!database.SerialHistory("S-1", ImageA, QDeadlineTimer(2000), error));
        QVERIFY(g_server->start());
        QCOMPARE(database.Add(waiting, Soon(), error), RecordDatabase::Added::New);
        const auto history = database.SerialHistory("S-1", ImageA, Soon(), error);
        QVERIFY2(history && history->flashed, qPrintable(error));
        QCOMPARE(Rows(), 2);
    }

    // Frozen with SIGSTOP (a silent network partition): every call, on a connection made before
    // and on a new one, returns by its deadline; thawed, the records that failed go in, none
    // lost and none twice (one may have gone in while its caller had given up).
    void aFrozenDatabaseHoldsNoCall() {
        RecordDatabase writer(As(PgServer::Station)), reader(As(PgServer::Reader));
        Computer pc("pc1");
        QString error;
        QCOMPARE(writer.Add(pc.next(Run("F-0", true, Start(1, 0))), Soon(), error),
                 RecordDatabase::Added::New);
        QVERIFY2(reader.ReportCounts(false, Soon(), error), qPrintable(error));
        QVERIFY(g_server->freeze());
        QList<QByteArray> failed;
        for (int n = 1; n <= 3; ++n) {
            const QByteArray line = pc.next(Run(QString("F-%1").arg(n), true, Start(1, n)));
            QCOMPARE(writer.Add(line, QDeadlineTimer(1500), error), RecordDatabase::Added::Failed);
            QVERIFY2(error.contains("no answer within") || error.contains("no connection within"),
                     qPrintable(error));
            failed << line;
        }
        QVERIFY(!writer.SerialHistory("F-0", ImageA, QDeadlineTimer(1500), error));
        QVERIFY(!reader.ReportCounts(false, QDeadlineTimer(1500), error));
        QVERIFY2(error.contains("no answer within"), qPrintable(error));
        QVERIFY(!reader.ReleaseState(ImageA, "Line 2", QDeadlineTimer(1500), error));
        RecordDatabase fresh(As(PgServer::Station));
        QVERIFY(!fresh.Open(QDeadlineTimer(1500), error));
        QVERIFY2(error.contains("no connection within"), qPrintable(error));
        QVERIFY(g_server->thaw());
        for (const QByteArray& line : failed) {
            const auto added = writer.Add(line, Soon(), error);
            QVERIFY2(added == RecordDatabase::Added::New || added == RecordDatabase::Added::Known,
                     qPrintable(error));
        }
        QCOMPARE(Rows(), 4);
        QCOMPARE(g_server->sql("SELECT count(DISTINCT record_id) FROM zidari.records").value_or(""),
                 QString("4"));
        const auto counts = reader.ReportCounts(false, Soon(), error);
        QVERIFY2(counts && counts->size() == 1, qPrintable(error));
        QCOMPARE(counts->first().units, 4);
    }

    // A role that may only read gets its report, and cannot add a record: that is no refusal of
    // the record (it waits for a role that may). A line computer's role may add, and is told
    // which group the report needs.
    void aReaderReportsButCannotAdd() {
        RecordDatabase reader(As(PgServer::Reader)), station(As(PgServer::Station));
        QString error;
        QCOMPARE(station.Add(Line(Run("R-1", true, Start(1, 0))), Soon(), error),
                 RecordDatabase::Added::New);
        const auto counts = reader.ReportCounts(false, Soon(), error);
        QVERIFY2(counts && counts->size() == 1 && counts->first().flashed == 1, qPrintable(error));
        QCOMPARE(reader.Add(Line(Run("R-2", true, Start(1, 1))), Soon(), error),
                 RecordDatabase::Added::Failed);
        QVERIFY2(error.contains("permission denied for function add_record"), qPrintable(error));
        QVERIFY(!station.ReportCounts(false, Soon(), error));
        QVERIFY2(error.startsWith("the records database zidari on this computer: the role station1 "
                                  "may not read the report: it needs zidari_reader (permission "
                                  "denied for table counts)"),
                 qPrintable(error));
    }

    // A record the database refuses itself is Refused, with its own words; the next goes in.
    void theDatabaseRefusesARecord_data() {
        QTest::addColumn<QString>("dba");
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QString>("reason");
        QJsonObject notATime = Run("N-1", true, Start(1, 0));
        notATime["start"] = "not a time";
        QJsonObject ahead = Run("N-4", true, Start(1, 0));
        ahead["start"] = QDateTime::currentDateTimeUtc().addDays(3).toString(Qt::ISODateWithMs);
        QJsonObject noId = Run("N-2", true, Start(1, 0));
        noId.remove("record_id");
        QJsonObject elsewhere = Run("N-6", true, Start(1, 0));
        elsewhere["computer"] = "pc9";
        QJsonObject wrongType = Run("N-3", true, Start(1, 0));
        wrongType["port"] = QJsonObject{{"com", "three"}};
        QTest::newRow("a CHECK constraint the DBA added")
            << "ALTER TABLE zidari.records ADD CONSTRAINT no_bad_serial CHECK (serial <> 'BAD-1')"
            << Line(Run("BAD-1", true, Start(1, 0))) << "no_bad_serial";
        QTest::newRow("a start that is not a time") << "" << Line(notATime) << "\"not a time\"";
        QTest::newRow("a start days ahead of the database's clock")
            << "" << Line(ahead) << "more than a day ahead";
        QTest::newRow("no record_id") << "" << Line(noId) << "has no record_id";
        QTest::newRow("a value of the wrong type") << "" << Line(wrongType) << "\"three\"";
        QTest::newRow("not JSON") << "" << QByteArray("{\"record_id\": ") << "json";
        QTest::newRow("a NUL byte") << "" << QByteArray("{\"a\":1}\0", 8) << "NUL";
        // A serial longer than an index row may be (SQLSTATE 54000).
        QString huge;
        for (int i = 0; huge.size() < 4000; ++i)
            huge += Hex(QByteArray::number(i));
        QTest::newRow("a value beyond a limit")
            << "" << Line(Run(huge, true, Start(1, 0))) << "index row size";
        QTest::newRow("a rule the DBA raises in a trigger (P0001)")
            << "CREATE FUNCTION public.no_night() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF "
               "NEW.serial = 'N-5' THEN RAISE EXCEPTION 'no runs at night'; END IF; RETURN NEW; "
               "END $$; CREATE TRIGGER no_night BEFORE INSERT ON zidari.records FOR EACH ROW "
               "EXECUTE FUNCTION public.no_night()"
            << Line(Run("N-5", true, Start(1, 0))) << "no runs at night";
        QTest::newRow("a computer that sends as another role (23Z01)")
            << "SELECT zidari.bind_computer('pc9', 'station2')" << Line(elsewhere)
            << "names the computer pc9, which sends as the role station2, not "
               "as station1";
    }
    void theDatabaseRefusesARecord() {
        QFETCH(QString, dba);
        QFETCH(QByteArray, line);
        QFETCH(QString, reason);
        if (!dba.isEmpty()) QVERIFY(g_server->sql(dba));
        RecordDatabase database(As(PgServer::Station));
        QString error;
        QCOMPARE(database.Add(line, Soon(), error), RecordDatabase::Added::Refused);
        QVERIFY2(
            error.startsWith("the records database zidari on this computer refuses the record: "),
            qPrintable(error));
        QVERIFY2(error.contains(reason), qPrintable(error));
        QCOMPARE(database.Add(Line(Run("GOOD-1", true, Start(1, 1))), Soon(), error),
                 RecordDatabase::Added::New);
        QCOMPARE(Rows(), 1);
    }

    // Trouble of the session, not of the record, is no refusal: the record waits and goes in
    // once the trouble is gone, whatever the first digit of its SQLSTATE (a role made read-only
    // 25006, a session the DBA ended 57P01, a statement or a lock that timed out on the server
    // 57014 and 55P03, each while the owner holds the records).
    void aRecordWaitsOutTheSessionsTrouble_data() {
        QTest::addColumn<QString>("role");    // ALTER ROLE station1 SET this, for the while
        QTest::addColumn<bool>("held");       // the owner holds the records meanwhile
        QTest::addColumn<bool>("terminated"); // the DBA ends the session while it waits
        QTest::newRow("a read-only role") << "default_transaction_read_only = on" << false << false;
        QTest::newRow("a session ended by the DBA") << "" << true << true;
        QTest::newRow("a statement timed out on the server")
            << "statement_timeout = '300ms'" << true << false;
        QTest::newRow("a lock not had in time") << "lock_timeout = '300ms'" << true << false;
    }
    void aRecordWaitsOutTheSessionsTrouble() {
        QFETCH(QString, role);
        QFETCH(bool, held);
        QFETCH(bool, terminated);
        const auto reset = qScopeGuard(
            [] { g_server->sql(QString("ALTER ROLE %1 RESET ALL").arg(PgServer::Station)); });
        if (!role.isEmpty())
            QVERIFY(g_server->sql(QString("ALTER ROLE %1 SET %2").arg(PgServer::Station, role)));
        PgConnection owner(As(PgServer::Owner));
        PgError failure;
        if (held) {
            QVERIFY(owner.Query("BEGIN", {}, Soon(), failure));
            QVERIFY2(owner.Query("LOCK TABLE zidari.records IN ACCESS EXCLUSIVE MODE", {}, Soon(),
                                 failure),
                     qPrintable(failure.message));
        }
        const QByteArray line = Line(Run("W-1", true, Start(1, 0)));
        std::optional<RecordDatabase::Added> added;
        QString error;
        std::thread add([&] {
            RecordDatabase station(As(PgServer::Station));
            added = station.Add(line, QDeadlineTimer(60000), error);
        });
        const auto join = qScopeGuard([&] {
            owner.Close();
            if (add.joinable()) add.join();
        });
        if (terminated) {
            const QString waiting = "FROM pg_stat_activity WHERE usename = 'station1' AND query "
                                    "LIKE '%add_record%' AND wait_event_type = 'Lock'";
            QTRY_COMPARE_WITH_TIMEOUT(g_server->sql("SELECT count(*) " + waiting).value_or(""),
                                      QString("1"), 20000);
            QVERIFY(g_server->sql("SELECT pg_terminate_backend(pid) " + waiting));
        }
        add.join();
        QCOMPARE(added, RecordDatabase::Added::Failed);
        QVERIFY2(!error.contains("refuses") && !error.contains("no answer within"),
                 qPrintable(error));
        owner.Close();
        g_server->sql(QString("ALTER ROLE %1 RESET ALL").arg(PgServer::Station));
        RecordDatabase station(As(PgServer::Station));
        QCOMPARE(station.Add(line, Soon(), error), RecordDatabase::Added::New);
    }

    // A query past its deadline is stopped on the server too, not left running there: the
    // deadline's cancel reaches it.
    void aQueryPastItsDeadlineIsCancelledOnTheServer() {
        PgConnection station(As(PgServer::Station));
        PgError failure;
        QVERIFY(!station.Query("SELECT pg_sleep(600)", {}, QDeadlineTimer(1000), failure));
        QVERIFY2(failure.message.contains("no answer within"), qPrintable(failure.message));
        QTRY_COMPARE_WITH_TIMEOUT(
            g_server
                ->sql("SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(600)' "
                      "AND state = 'active'")
                .value_or(""),
            QString("0"), 60000);
    }

    // A record comes from the computer it names: a computer's records, and its chain's, come
    // from the login role of its first record; another role's record in its name or its chain is
    // refused, as are its override, its lease's event and its anchor, saying whose they are; the
    // database's owner binds a computer that has a new role to it from then on, and the audit
    // finds nothing amiss with its records from before.
    void aRecordComesFromTheComputerItNames() {
        RecordDatabase line7(As(PgServer::Station)), line8(As(PgServer::OtherStation));
        Computer pc1("pc1"), pc2("pc2");
        QString error;
        QCOMPARE(line7.Add(pc1.next(Run("S-1", true, Start(1, 0))), Soon(), error),
                 RecordDatabase::Added::New);
        QCOMPARE(line8.Add(pc2.next(Run("S-2", true, Start(1, 1), "F2")), Soon(), error),
                 RecordDatabase::Added::New);
        // In pc1's name, under a chain of its own.
        Computer posing("pc1");
        QCOMPARE(line8.Add(posing.next(Run("S-3", true, Start(1, 2))), Soon(), error),
                 RecordDatabase::Added::Refused);
        QVERIFY2(error.endsWith("names the computer pc1, which sends as the role station1, not as "
                                "station2"),
                 qPrintable(error));
        // In pc1's chain, in its own name.
        Computer slipping = pc1;
        slipping.name = "pc2";
        QCOMPARE(line8.Add(slipping.next(Run("S-4", true, Start(1, 3))), Soon(), error),
                 RecordDatabase::Added::Refused);
        QVERIFY2(error.contains("continues the chain " + pc1.chain +
                                ", whose records come from the role station1, not from station2"),
                 qPrintable(error));
        // Many at once: only those are refused.
        const auto outcomes = line8.AddMany(
            {pc2.next(Run("S-5", true, Start(1, 4), "F2")), posing.lines.first()}, Soon(), error);
        QVERIFY2(outcomes, qPrintable(error));
        QCOMPARE(outcomes->at(0).added, RecordDatabase::Added::New);
        QCOMPARE(outcomes->at(1).added, RecordDatabase::Added::Refused);
        QVERIFY(
            !line8.Override({ImageA, "S-1", "Line 2", "F1", "pc1", "again"}, "op", Soon(), error));
        QVERIFY2(error.contains("the override names the computer pc1"), qPrintable(error));
        QCOMPARE(line8.AddLeaseEvent({ImageA, "Line 2", "pc1", "op", "flashed under the lease",
                                      QDateTime::currentDateTimeUtc()},
                                     Soon(), error),
                 RecordDatabase::Added::Refused);
        QVERIFY(!line8.Anchor(pc1.head(), Soon(), error));
        QVERIFY2(error.contains("continues the chain " + pc1.chain), qPrintable(error));
        QCOMPARE(Rows("computer = 'pc1'"), 1);
        QCOMPARE(Rows("sender = 'station2'"), 2);

        // pc1 goes on as itself; bound by the owner to another role from now on, it sends as
        // that one only, its chain with it, and its records from before stay station1's.
        QCOMPARE(line7.Add(pc1.next(Run("S-6", true, Start(1, 5))), Soon(), error),
                 RecordDatabase::Added::New);
        QCOMPARE(g_server->sqlAs(PgServer::Owner, "SELECT zidari.bind_computer('pc1', 'station2')")
                     .value_or(""),
                 QString("1"));
        QCOMPARE(line8.Add(posing.lines.first(), Soon(), error), RecordDatabase::Added::New);
        QCOMPARE(line8.Add(pc1.next(Run("S-7", true, Start(1, 6))), Soon(), error),
                 RecordDatabase::Added::New);
        QCOMPARE(line7.Add(pc1.next(Run("S-8", true, Start(1, 7))), Soon(), error),
                 RecordDatabase::Added::Refused);
        QCOMPARE(g_server->sql("SELECT why FROM zidari.audit WHERE kind = 'binding'").value_or(""),
                 QString("the computer pc1 sends as the role station2 from now on, and 1 chain(s) "
                         "of it"));
        RecordDatabase reader(As(PgServer::Reader));
        const auto findings = reader.Audit(Soon(), error);
        QVERIFY2(findings, qPrintable(error));
        for (const auto& finding : *findings)
            QVERIFY2(!finding.problem(), qPrintable(finding.what));
    }

    // The owner binds a computer to a login role named as it is spelled, as the session's role
    // is compared with it: a name with capitals and a hyphen (a certificate's common name) is
    // bound and that role sends; a name that is no login role's as spelled (quoted as an SQL
    // identifier, or in other case) or a group's is refused, and binds nothing that would refuse
    // every record of that computer.
    void aComputerIsBoundToItsRoleAsSpelled_data() {
        QTest::addColumn<QString>("role");
        QTest::addColumn<QString>("refused");
        QTest::newRow("capitals and a hyphen") << "Line-9"
                                               << "";
        QTest::newRow("quoted as an identifier") << "\"Line-9\""
                                                 << "a login role that exists";
        QTest::newRow("in capitals") << "STATION1"
                                     << "a login role that exists";
        QTest::newRow("a group role") << "zidari_station"
                                      << "cannot log in";
    }
    void aComputerIsBoundToItsRoleAsSpelled() {
        QFETCH(QString, role);
        QFETCH(QString, refused);
        QVERIFY(g_server->sql(QStringLiteral("DO $$ BEGIN IF NOT EXISTS (SELECT FROM pg_roles "
                                             "WHERE rolname = 'Line-9') THEN CREATE ROLE "
                                             "\"Line-9\" LOGIN PASSWORD '%1'; END IF; END $$; "
                                             "GRANT zidari_station TO \"Line-9\"")
                                  .arg(PgServer::Password)));
        QString error;
        const auto bound = g_server->sqlAs(
            PgServer::Owner, QStringLiteral("SELECT zidari.bind_computer('pc9', '%1')").arg(role),
            &error);
        RecordDatabase line9(As("Line-9")), line7(As(PgServer::Station));
        Computer pc9("pc9");
        if (refused.isEmpty()) {
            QVERIFY2(bound, qPrintable(error));
            QCOMPARE(line9.Add(pc9.next(Run("S-1", true, Start(1, 0))), Soon(), error),
                     RecordDatabase::Added::New);
            QCOMPARE(line7.Add(Computer("pc9").next(Run("S-2", true, Start(1, 1))), Soon(), error),
                     RecordDatabase::Added::Refused);
            QVERIFY2(error.contains("sends as the role Line-9, not as station1"),
                     qPrintable(error));
        } else {
            QVERIFY(!bound);
            QVERIFY2(error.contains(refused), qPrintable(error));
            QCOMPARE(g_server->sql("SELECT count(*) FROM zidari.computers").value_or(""),
                     QString("0"));
            // Unbound, it is its first record's.
            QCOMPARE(line7.Add(pc9.next(Run("S-1", true, Start(1, 0))), Soon(), error),
                     RecordDatabase::Added::New);
        }
    }

    // A line computer vouches for its chain's head as it sends, and again every few minutes
    // while it runs: a newest record removed afterwards, with its anchor rolled back to cover it,
    // is named once the computer vouches again. An anchor never moves back.
    void aLineComputerVouchesForItsChainsHead() {
        Computer pc1("pc1");
        RecordSpool spool;
        for (int n = 1; n <= 3; ++n) {
            const QByteArray line = pc1.next(Run(QString("H-%1").arg(n), true, Start(1, n)));
            QString why;
            QVERIFY2(spool.Add(QJsonDocument::fromJson(line)["record_id"].toString().toLatin1(),
                               line, why),
                     qPrintable(why));
        }
        FactoryRecords records(RunHistory::DefaultPath(), g_server->connection(PgServer::Station));
        FactoryRecords::Sending sent = records.SendPending(Soon(), 5000);
        QCOMPARE(sent.sent, 3);
        const QString anchor = "SELECT seq || ' ' || record_id || ' ' || record_sha256 FROM "
                               "zidari.anchors WHERE chain_id = '" +
                               pc1.chain + "'";
        const QString head = QStringLiteral("3 %1 %2").arg(pc1.ids().last(), Hex(pc1.lines.last()));
        QCOMPARE(g_server->sql(anchor).value_or(""), head);

        const auto problems = [] {
            RecordDatabase reader(As(PgServer::Reader));
            QString error;
            QStringList found;
            for (const auto& f :
                 reader.Audit(Soon(), error).value_or(QList<RecordDatabase::Finding>{}))
                if (f.problem())
                    found << QStringLiteral("%1 %2 %3").arg(f.kind).arg(f.seq).arg(f.recordId);
            return found;
        };
        QCOMPARE(problems(), QStringList{});
        // The owner removes the newest record and rolls its anchor back: the database alone
        // cannot tell.
        QVERIFY(g_server->sql("DELETE FROM zidari.records WHERE seq = 3; UPDATE zidari.anchors SET "
                              "seq = 2, record_id = '" +
                              pc1.ids()[1] + "', record_sha256 = '" + Hex(pc1.lines[1]) + "'"));
        QCOMPARE(problems(), QStringList{});
        // Within minutes the computer vouches again, with nothing new to send.
        records.setAnchorEveryMs(0);
        sent = records.SendPending(Soon(), 5000);
        QCOMPARE(sent.sent, 0);
        QCOMPARE(g_server->sql(anchor).value_or(""), head);
        QCOMPARE(problems(), QStringList{"removed 3 " + pc1.ids().last()});
        // An anchor of an earlier place changes nothing.
        RecordDatabase station(As(PgServer::Station));
        QString error;
        Computer earlier = pc1;
        earlier.seq = 1;
        earlier.lines = pc1.lines.mid(0, 1);
        QVERIFY2(station.Anchor(earlier.head(), Soon(), error), qPrintable(error));
        QCOMPARE(g_server->sql(anchor).value_or(""), head);
    }

    // A spool sent with no end in sight (an uploader sends until the database has it all) gives
    // each batch the database's time-out and no more: with the database frozen the send comes
    // back, saying why its records wait, and they go in once it moves again.
    void aBatchWaitsNoLongerThanItsOwnDeadline() {
        QDir(RecordSpool::DefaultFolder()).removeRecursively();
        Computer pc1("pc1");
        RecordSpool spool;
        for (int n = 1; n <= 3; ++n) {
            const QByteArray line = pc1.next(Run(QString("B-%1").arg(n), true, Start(1, n)));
            QString why;
            QVERIFY(spool.Add(QJsonDocument::fromJson(line)["record_id"].toString().toLatin1(),
                              line, why));
        }
        FactoryRecords records(RunHistory::DefaultPath(), g_server->connection(PgServer::Station));
        QString error;
        QVERIFY2(records.database()->Open(Soon(), error), qPrintable(error));
        QVERIFY(g_server->freeze());
        std::atomic<bool> done = false;
        FactoryRecords::Sending sent;
        std::thread send([&] {
            sent = records.SendPending(QDeadlineTimer::Forever, 1000);
            done = true;
        });
        const auto thaw = qScopeGuard([&] {
            g_server->thaw();
            send.join();
        });
        QTRY_VERIFY_WITH_TIMEOUT(done, 60000);
        QVERIFY2(sent.why.contains("no answer within 1 s"), qPrintable(sent.why));
        QCOMPARE(sent.waiting, 3);
        QVERIFY(g_server->thaw());
        sent = records.SendPending(Soon(), 5000);
        QCOMPARE(sent.sent, 3);
        QCOMPARE(Rows(), 3);
    }

    // What waits for a database that is away is tried again within seconds, not at the next
    // minute's send: from the spool, and from memory when the spool cannot take the record
    // (what is in memory alone is kept for the next try, whatever the last one met). The try
    // planned is read off the sender's own timer, not off the clock, which a loaded machine
    // stretches; the record then arrives by that try.
    void theUploaderSendsWhatWaitsWithinSeconds_data() {
        QTest::addColumn<bool>("spoolable");
        QTest::newRow("from the spool") << true;
        QTest::newRow("from memory, the spool unusable") << false;
    }
    void theUploaderSendsWhatWaitsWithinSeconds() {
        QFETCH(bool, spoolable);
        const QString spool = RecordSpool::DefaultFolder();
        QDir(spool).removeRecursively();
        QFile::remove(spool);
        const auto mend = qScopeGuard([&] { QFile::remove(spool); });
        if (!spoolable) QVERIFY(WriteFile(spool, "no folder"));
        g_server->stop();
        Uploader uploader(RunHistory::DefaultPath(), g_server->connection(PgServer::Station));
        RunRecord record;
        record.id = QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
        record.started = QDateTime::currentDateTimeUtc();
        record.outcome = RunRecord::Outcome::Flashed;
        record.imageSha256 = ImageA.toLatin1();
        record.serial = "U-1";
        record.attempt = 1;
        QVERIFY(!uploader.sink().Keep(record).nowhere);
        // Tried, waiting for the database, and tried again within seconds.
        QTRY_VERIFY_WITH_TIMEOUT(
            uploader.state().waiting == 1 && !uploader.state().reason.isEmpty(), 30000);
        QCOMPARE(uploader.state().nextTryInMs, Uploader::RetryMs);
        QVERIFY(g_server->start());
        QTRY_COMPARE_WITH_TIMEOUT(Rows(), 1, 3 * Uploader::EveryMs);
        QCOMPARE(Rows("record_id = '" + QString::fromLatin1(record.id) + "'"), 1);
        QTRY_COMPARE_WITH_TIMEOUT(uploader.state().waiting, 0, 10000);
        // Nothing waits now: the minute's send, for records other programs leave.
        QCOMPARE(uploader.state().nextTryInMs, Uploader::EveryMs);
        QCOMPARE(uploader.Close().unspooled, 0);
    }

    // A parameter this program passes on from a version of libpq that this computer's is not
    // is refused by its name, not handed to a libpq that cannot take it.
    void aParameterThisLibpqDoesNotKnowIsRefused_data() {
        QTest::addColumn<QString>("keyword");
        QTest::addColumn<bool>("known");
        QSet<QString> known;
        if (PQconninfoOption* options = PQconndefaults()) {
            for (const PQconninfoOption* o = options; o->keyword; ++o)
                known.insert(QString::fromLatin1(o->keyword));
            PQconninfoFree(options);
        }
        int unknown = 0;
        for (const char* keyword : {"load_balance_hosts", "require_auth", "sslcertmode",
                                    "sslnegotiation", "gssdelegation", "sslcrldir"}) {
            QTest::newRow(keyword) << QString(keyword) << known.contains(keyword);
            unknown += !known.contains(keyword);
        }
        if (unknown == 0) qWarning("this libpq knows every parameter tried");
    }
    void aParameterThisLibpqDoesNotKnowIsRefused() {
        QFETCH(QString, keyword);
        QFETCH(bool, known);
        QString error;
        const auto config = RecordsConfig::Parse(
            "postgresql://line7@records.factory/zidari?" + keyword + "=s3cret", error);
        QCOMPARE(config.has_value(), known);
        if (!known)
            QCOMPARE(error, "the records' connection string has " + keyword +
                                ", which the libpq of this computer does not know");
        else
            QCOMPARE(QString::fromUtf8(config->parameter(keyword.toUtf8())), QString("s3cret"));
    }

    // Many records at once, in one transaction: each fares as it would alone (its bytes kept
    // as they are, quotes and backslashes too); one the database refuses stops none of the
    // others, also when the refusal comes at the commit, for the whole transaction; a role that
    // may not add gets none in.
    void manyRecordsAtOnce_data() {
        QTest::addColumn<QString>("dba");
        QTest::newRow("refused one by one") << "";
        QTest::newRow("refused at the commit")
            << "CREATE FUNCTION no_bad() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF "
               "NEW.serial = 'BAD-1' THEN RAISE EXCEPTION 'no_bad_serial' USING ERRCODE = "
               "'check_violation'; END IF; RETURN NULL; END $$; CREATE CONSTRAINT TRIGGER no_bad "
               "AFTER INSERT ON zidari.records DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE "
               "FUNCTION no_bad()";
    }
    void manyRecordsAtOnce() {
        QFETCH(QString, dba);
        QVERIFY(g_server->sql(dba.isEmpty() ? "ALTER TABLE zidari.records ADD CONSTRAINT "
                                              "no_bad_serial CHECK (serial <> 'BAD-1')"
                                            : dba));
        RecordDatabase station(As(PgServer::Station));
        const QByteArray known = Line(Run("M-0", true, Start(1, 0)));
        QString error;
        QCOMPARE(station.Add(known, Soon(), error), RecordDatabase::Added::New);
        const QByteArray quoted = Line(Run("M-\"2\\", true, Start(1, 2)));
        const QList<QByteArray> lines = {
            Line(Run("M-1", true, Start(1, 1))),   known + "\n",
            Line(Run("BAD-1", true, Start(1, 3))), quoted,
            QByteArray("{\"a\":1}\0", 8),          QByteArray("{\"record_id\":\"\xff\"}")};
        const auto outcomes = station.AddMany(lines, Soon(), error);
        QVERIFY2(outcomes, qPrintable(error));
        QList<RecordDatabase::Added> added;
        for (const auto& outcome : *outcomes)
            added << outcome.added;
        using A = RecordDatabase::Added;
        QCOMPARE(added, (QList<A>{A::New, A::Known, A::Refused, A::New, A::Refused, A::Refused}));
        for (const auto& [row, why] :
             {std::pair{2, "no_bad_serial"}, std::pair{4, "NUL"}, std::pair{5, "UTF8"}})
            QVERIFY2((*outcomes)[row].why.contains(why), qPrintable((*outcomes)[row].why));
        QCOMPARE(Rows(), 3);
        QCOMPARE(Rows("record_sha256 = '" + Hex(quoted) + "' AND serial = 'M-\"2\\'"), 1);

        RecordDatabase reader(As(PgServer::Reader));
        QVERIFY(!reader.AddMany({Line(Run("M-9", true, Start(1, 9)))}, Soon(), error));
        QVERIFY2(error.contains("permission denied for function add_records"), qPrintable(error));
        QCOMPARE(Rows(), 3);
    }

    // The same record sent twice is one record; the same id and start with another body is
    // refused, not taken for it.
    void aRecordSentTwiceIsOneRecord() {
        RecordDatabase database(As(PgServer::Station));
        const QJsonObject record = Run("T-1", true, Start(1, 0));
        QString error;
        QCOMPARE(database.Add(Line(record) + "\n", Soon(), error), RecordDatabase::Added::New);
        QCOMPARE(database.Add(Line(record), Soon(), error), RecordDatabase::Added::Known);
        QJsonObject changed = record;
        changed["serial"] = "T-2";
        QCOMPARE(database.Add(Line(changed), Soon(), error), RecordDatabase::Added::Refused);
        QVERIFY2(error.contains("with another body"), qPrintable(error));
        QCOMPARE(Rows(), 1);

        // Many at once: one sent before and one sent twice in the batch are known; one with
        // another body is refused, and the one beside it goes in.
        using A = RecordDatabase::Added;
        const auto outcomesOf = [&](const QList<QJsonObject>& records) {
            QList<QByteArray> lines;
            for (const QJsonObject& r : records)
                lines << Line(r);
            QList<A> added;
            for (const auto& outcome :
                 database.AddMany(lines, Soon(), error).value_or(QList<RecordDatabase::Outcome>{}))
                added << outcome.added;
            return added;
        };
        const QJsonObject other = Run("T-3", true, Start(1, 1));
        QCOMPARE(outcomesOf({record, other, other}), (QList<A>{A::Known, A::New, A::Known}));
        QJsonObject otherChanged = other;
        otherChanged["serial"] = "T-4";
        QCOMPARE(outcomesOf({otherChanged, Run("T-5", true, Start(1, 2))}),
                 (QList<A>{A::Refused, A::New}));
        QCOMPARE(Rows(), 3);
        RecordDatabase reader(As(PgServer::Reader));
        QCOMPARE(reader.ReportCounts(false, Soon(), error)->first().units, 3);
    }

    // A log line that holds "\u0000" (which jsonb refuses) goes in; the body is kept byte for
    // byte with its SHA-256, and the audit finds it sound.
    void aNulEscapeInALogIsTaken() {
        QJsonObject record = Run("Z-1", true, Start(1, 0));
        record["log"] = QJsonArray{QString("reply ") + QChar(0) + " then", "a \\u0000 written"};
        Computer pc("pc1");
        const QByteArray line = pc.next(record);
        QVERIFY(line.contains("\\u0000"));
        RecordDatabase database(As(PgServer::Station));
        QString error;
        QCOMPARE(database.Add(line, Soon(), error), RecordDatabase::Added::New);
        QCOMPARE(g_server->sql("SELECT body FROM zidari.records").value_or("").toUtf8(), line);
        QCOMPARE(g_server->sql("SELECT record_sha256 FROM zidari.records").value_or(""), Hex(line));
        RecordDatabase engineer(As(PgServer::Engineer));
        const auto findings = engineer.Audit(Soon(), error);
        QVERIFY2(findings, qPrintable(error));
        for (const auto& finding : *findings)
            QVERIFY2(!finding.problem(), qPrintable(finding.what));
    }

    // The audit reads and walks on two connections at once; a role allowed only one gets the
    // same findings, one half after the other.
    void theAuditWorksOnOneConnection() {
        Computer pc1("pc1");
        RecordDatabase station(As(PgServer::Station)), reader(As(PgServer::Reader));
        QString error;
        for (int n = 1; n <= 3; ++n)
            QCOMPARE(station.Add(pc1.next(Run(QString("C-%1").arg(n), true, Start(1, n))), Soon(),
                                 error),
                     RecordDatabase::Added::New);
        QVERIFY(g_server->sql("UPDATE zidari.records SET serial = 'X-9' WHERE seq = 2"));
        QVERIFY(g_server->sql(QString("ALTER ROLE %1 CONNECTION LIMIT 1").arg(PgServer::Reader)));
        const auto findings = reader.Audit(Soon(), error);
        QVERIFY(g_server->sql(QString("ALTER ROLE %1 CONNECTION LIMIT -1").arg(PgServer::Reader)));
        QVERIFY2(findings, qPrintable(error));
        QStringList kinds;
        for (const auto& finding : *findings)
            kinds << finding.kind + ' ' + QString::number(finding.seq);
        QCOMPARE(kinds, (QStringList{"edited 2", "chain 3"}));
    }

    // One half of the audit lost (its session ended by the DBA) ends the audit there, in the
    // words of what happened, rather than once the other half has read every record: here the
    // other half waits for the records, which the owner holds locked.
    void aLostHalfEndsTheAudit_data() {
        QTest::addColumn<QString>("half");
        QTest::newRow("the bodies") << "zidari_audit_bodies";
        QTest::newRow("the chains") << "zidari_audit_chains";
    }
    void aLostHalfEndsTheAudit() {
        QFETCH(QString, half);
        PgConnection owner(As(PgServer::Owner));
        PgError failure;
        QVERIFY(owner.Query("BEGIN", {}, Soon(), failure));
        QVERIFY2(
            owner.Query("LOCK TABLE zidari.records IN ACCESS EXCLUSIVE MODE", {}, Soon(), failure),
            qPrintable(failure.message));
        RecordDatabase reader(As(PgServer::Reader));
        const QDeadlineTimer deadline(120000);
        QString error;
        std::optional<QList<RecordDatabase::Finding>> findings;
        std::atomic<bool> ended = false;
        std::thread audit([&] {
            findings = reader.Audit(deadline, error);
            ended = true;
        });
        const auto join = qScopeGuard([&] {
            owner.Close(); // the records let go: an audit still waiting goes on to its end
            if (audit.joinable()) audit.join();
        });
        const QString sessions = "FROM pg_stat_activity WHERE pid <> pg_backend_pid() AND "
                                 "query LIKE '%zidari_audit_%'";
        QTRY_COMPARE_WITH_TIMEOUT(
            g_server->sql("SELECT count(*) " + sessions + " AND wait_event_type = 'Lock'")
                .value_or(""),
            QString("2"), 20000);
        QCOMPARE(g_server
                     ->sql("SELECT pg_terminate_backend(pid) " + sessions + " AND query LIKE '%" +
                           half + "%'")
                     .value_or(""),
                 QString("t"));
        QTRY_VERIFY_WITH_TIMEOUT(ended, 150000);
        QVERIFY2(!deadline.hasExpired(), "the other half went on until the audit's deadline");
        audit.join();
        QVERIFY(!findings);
        QVERIFY2(error.contains("terminating connection due to administrator command") &&
                     !error.contains("CONTEXT"),
                 qPrintable(error));
    }

    // Over TCP, a string that says nothing of TLS is taken as sslmode=verify-full: to this
    // server, which has no TLS, it is refused and said so; a weaker mode written out is taken as
    // written (disable and prefer reach it unencrypted, require does not). TCP that libpq takes
    // from the environment ($PGHOSTADDR, a TCP host among those of $PGHOST) is TCP all the same.
    void overTcpTlsIsVerifiedUnlessWrittenOtherwise_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("variable");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<bool>("taken");
        const QString tcp = g_server->tcpConnection(PgServer::Station);
        const QString unnamed = QStringLiteral("postgresql://%1@/zidari?port=%2")
                                    .arg(PgServer::Station)
                                    .arg(g_server->tcpPort());
        QTest::newRow("no sslmode") << tcp << QByteArray() << QByteArray() << false;
        QTest::newRow("sslmode=disable written out")
            << tcp + "?sslmode=disable" << QByteArray() << QByteArray() << true;
        QTest::newRow("sslmode=prefer written out")
            << tcp + "?sslmode=prefer" << QByteArray() << QByteArray() << true;
        QTest::newRow("sslmode=require")
            << tcp + "?sslmode=require" << QByteArray() << QByteArray() << false;
        QTest::newRow("no sslmode, the address in $PGHOSTADDR")
            << unnamed << QByteArray("PGHOSTADDR") << QByteArray("127.0.0.1") << false;
        QTest::newRow("no sslmode, a socket's folder and an address in $PGHOST")
            << unnamed << QByteArray("PGHOST") << QByteArray("/nonexistent,127.0.0.1") << false;
        QTest::newRow("sslmode=disable written out, the address in $PGHOSTADDR")
            << unnamed + "&sslmode=disable" << QByteArray("PGHOSTADDR") << QByteArray("127.0.0.1")
            << true;
    }
    void overTcpTlsIsVerifiedUnlessWrittenOtherwise() {
        QFETCH(QString, text);
        QFETCH(QByteArray, variable);
        QFETCH(QByteArray, value);
        QFETCH(bool, taken);
        if (g_server->tcpPort() <= 0) QSKIP("no TCP port");
        const QByteArray before = qgetenv("PGHOST"), beforeAddress = qgetenv("PGHOSTADDR");
        const auto restore = [&] {
            for (const auto& [name, was] :
                 {std::pair{"PGHOST", before}, std::pair{"PGHOSTADDR", beforeAddress}})
                if (was.isNull())
                    qunsetenv(name);
                else
                    qputenv(name, was);
        };
        const auto restored = qScopeGuard(restore);
        qunsetenv("PGHOST");
        qunsetenv("PGHOSTADDR");
        if (!variable.isEmpty()) qputenv(variable.constData(), value);
        QString error;
        RecordDatabase database(Config(text));
        const RecordDatabase::Added added =
            database.Add(Line(Run("T-1", true, Start(1, 0))), Soon(), error);
        // The tests' own psql reaches the server as before.
        restore();
        QCOMPARE(added, taken ? RecordDatabase::Added::New : RecordDatabase::Added::Failed);
        if (!taken && variable.isEmpty()) {
            QVERIFY2(error.startsWith("the records database zidari on 127.0.0.1: "),
                     qPrintable(error));
            QVERIFY2(error.contains("SSL"), qPrintable(error));
        }
        QCOMPARE(Rows(), taken ? 1 : 0);
    }

    // The report's counts, kept as records arrive, against a hand-counted table and against the
    // counting of the history itself, by day and by shift; a late record (a spool replayed a
    // week later) lands in its month and its counts, and changes which run of its unit was first.
    // The same whether the records arrive one at a time or all in one batch (a unit's runs, the
    // late one and two months together). A unit's first pass is its first attempt, whatever the
    // clock said: G fails its attempt 1, the computer's clock steps back, and its attempt 2
    // passes a minute "before".
    void theReportCountsAsByHand_data() {
        QTest::addColumn<bool>("atOnce");
        QTest::newRow("one at a time") << false;
        QTest::newRow("all at once") << true;
    }
    void theReportCountsAsByHand() {
        QFETCH(bool, atOnce);
        // Fixture 1: A passes; B fails, then passes; C passes twice; a unit without a label
        // fails. Fixture 2: D passes. Next day, fixture 1: E fails. A week later, B's earlier
        // run arrives (it passed, before its failure), and one of the month before.
        QJsonObject gFirst = Run("G", false, Start(1, 10)), gSecond = Run("G", true, Start(1, 9));
        gFirst["attempt"] = 1;
        gSecond["attempt"] = 2;
        const QList<QJsonObject> records = {Run("A", true, Start(1, 0)),
                                            gFirst,
                                            gSecond,
                                            Run("B", false, Start(1, 1)),
                                            Run("B", true, Start(1, 2)),
                                            Run("C", true, Start(1, 3), "F1", ImageA, "B"),
                                            Run("C", true, Start(1, 4)),
                                            Run("", false, Start(1, 5)),
                                            Run("D", true, Start(1, 6), "F2"),
                                            Run("E", false, Start(2, 0)),
                                            Run("B", true, Start(1, 0).replace("08:00", "07:59")),
                                            Run("A", true, "2026-11-30T10:00:00.000Z")};
        const QStringList byDay = {
            "\"LINE\",\"FIXTURE\",\"COMPUTER\",\"IMAGE\",\"PERIOD\",\"UNITS\",\"FLASHED\","
            "\"FAILED\",\"FIRST-PASS %\",\"FLASHED TWICE+\"",
            "\"Line 2\",\"F1\",\"pc1\",\"r.rad " + ImageA.left(8) +
                "\",\"2026-11-30\",\"1\",\"1\",\"0\",\"100.0\",\"0\"",
            "\"Line 2\",\"F1\",\"pc1\",\"r.rad " + ImageA.left(8) +
                "\",\"2026-12-01\",\"5\",\"4\",\"3\",\"60.0\",\"2\"",
            "\"Line 2\",\"F1\",\"pc1\",\"r.rad " + ImageA.left(8) +
                "\",\"2026-12-02\",\"1\",\"0\",\"1\",\"0.0\",\"0\"",
            "\"Line 2\",\"F2\",\"pc1\",\"r.rad " + ImageA.left(8) +
                "\",\"2026-12-01\",\"1\",\"1\",\"0\",\"100.0\",\"0\""};
        RecordDatabase station(As(PgServer::Station)), reader(As(PgServer::Reader));
        QString error;
        if (atOnce) {
            QList<QByteArray> lines;
            for (const QJsonObject& r : records)
                lines << Line(r);
            const auto outcomes = station.AddMany(lines, Soon(), error);
            QVERIFY2(outcomes, qPrintable(error));
            for (const auto& outcome : *outcomes)
                QCOMPARE(outcome.added, RecordDatabase::Added::New);
        } else {
            for (const QJsonObject& r : records)
                QCOMPARE(station.Add(Line(r), Soon(), error), RecordDatabase::Added::New);
        }
        const auto days = Report::FromDatabase(reader, Report::Period::Day, Soon(), error);
        QVERIFY2(days, qPrintable(error));
        QCOMPARE(CsvLines(*days), byDay);
        QCOMPARE(CsvLines(*days), CsvLines(Report::FromRecords(records, Report::Period::Day)));
        const auto shifts = Report::FromDatabase(reader, Report::Period::Shift, Soon(), error);
        QVERIFY2(shifts, qPrintable(error));
        QCOMPARE(CsvLines(*shifts), CsvLines(Report::FromRecords(records, Report::Period::Shift)));
        QCOMPARE(shifts->size(), 3); // F1 in shifts A and B, F2 in A
        QCOMPARE(Rows("tableoid = 'zidari.records_2026_11'::regclass"), 1);
    }

    // The interlock, from the database: a failed run is no obstacle, a flashed one is (with when
    // and where, the last of them), and another image flashed is an update (one that failed is
    // not).
    void theInterlock() {
        RecordDatabase station(As(PgServer::Station));
        QString error;
        QCOMPARE(station.Add(Line(Run("I-1", false, Start(1, 0))), Soon(), error),
                 RecordDatabase::Added::New);
        auto history = station.SerialHistory("I-1", ImageA, Soon(), error);
        QVERIFY2(history, qPrintable(error));
        QVERIFY(!history->flashed);
        QCOMPARE(history->attempts, 1);
        QVERIFY(!history->otherImages);

        QCOMPARE(station.Add(Line(Run("I-1", true, Start(1, 5), "F3")), Soon(), error),
                 RecordDatabase::Added::New);
        // A late record of an earlier flash does not move the last one.
        QCOMPARE(station.Add(Line(Run("I-1", true, Start(1, 2), "F4")), Soon(), error),
                 RecordDatabase::Added::New);
        history = station.SerialHistory("I-1", ImageA, Soon(), error);
        QVERIFY2(history && history->flashed, qPrintable(error));
        QCOMPARE(history->attempts, 3);
        QCOMPARE(history->flashed->start, QDateTime::fromString(Start(1, 5), Qt::ISODateWithMs));
        QCOMPARE(history->flashed->fixture, QString("F3"));
        QCOMPARE(history->flashed->line, QString("Line 2"));

        history = station.SerialHistory("I-1", ImageB, Soon(), error);
        QVERIFY2(history, qPrintable(error));
        QVERIFY(!history->flashed);
        QCOMPARE(history->attempts, 0);
        QVERIFY(history->otherImages);
        // A run that failed with another image is no update.
        QCOMPARE(station.Add(Line(Run("I-2", false, Start(1, 6), "F1", ImageB)), Soon(), error),
                 RecordDatabase::Added::New);
        history = station.SerialHistory("I-2", ImageA, Soon(), error);
        QVERIFY2(history && !history->otherImages && history->attempts == 0, qPrintable(error));
        history = station.SerialHistory("'; DROP TABLE zidari.units; --", ImageA, Soon(), error);
        QVERIFY2(history && !history->flashed && history->attempts == 0, qPrintable(error));
    }

    // Releases and recalls: an engineer releases for some lines; a station asks for its line;
    // a recall by a prefix names who and why, and stays; the affected serials are listed; a
    // station cannot release, and its "flash again" is in the audit table.
    void releasesAndRecalls() {
        RecordDatabase engineer(As(PgServer::Engineer)), station(As(PgServer::Station));
        QString error;
        RecordDatabase::ReleaseInfo release;
        release.sha256 = ImageA;
        release.name = "r.rad";
        release.size = 1500;
        release.partId = 327441;
        release.lines = QStringList{"Line 2", "Line 3"};
        release.note = "ECO 17";
        QVERIFY(!station.Release(release, RecordDatabase::Lines::New, "op", Soon(), error));
        QVERIFY2(error.contains("permission denied for function release"), qPrintable(error));
        QVERIFY2(engineer.Release(release, RecordDatabase::Lines::New, "ann", Soon(), error),
                 qPrintable(error));

        auto state = station.ReleaseState(ImageA, "Line 2", Soon(), error);
        QVERIFY2(state, qPrintable(error));
        QVERIFY(state->released && state->forLine && !state->release.recalled);
        QCOMPARE(state->release.releasedBy, QString(PgServer::Engineer));
        QCOMPARE(state->release.account, QString("ann"));
        QCOMPARE(state->release.note, QString("ECO 17"));
        QCOMPARE(state->release.lines, release.lines);
        QVERIFY(state->release.releasedAt.isValid());
        state = station.ReleaseState(ImageA, "Line 4", Soon(), error);
        QVERIFY(state && state->released && !state->forLine);
        state = station.ReleaseState(ImageB, "Line 2", Soon(), error);
        QVERIFY(state && !state->released && !state->forLine);

        for (const char* serial : {"P-2", "P-1"})
            QCOMPARE(station.Add(Line(Run(serial, true, Start(1, 0))), Soon(), error),
                     RecordDatabase::Added::New);
        QCOMPARE(station.Add(Line(Run("P-3", false, Start(1, 1))), Soon(), error),
                 RecordDatabase::Added::New);
        QVERIFY(station.Override({ImageA, "P-1", "Line 2", "F1", "pc1", "the unit was reworked"},
                                 "op", Soon(), error));

        const auto recalled =
            engineer.Recall(ImageA.left(8).toUpper(), "ann", "bricks units", Soon(), error);
        QVERIFY2(recalled, qPrintable(error));
        QCOMPARE(*recalled, ImageA);
        state = station.ReleaseState(ImageA, "Line 2", Soon(), error);
        QVERIFY(state && state->release.recalled);
        QCOMPARE(state->release.recalled->by, QString(PgServer::Engineer));
        QCOMPARE(state->release.recalled->reason, QString("bricks units"));
        QVERIFY(!engineer.Recall(ImageA, "ann", "again", Soon(), error));
        QVERIFY2(error.contains("recalled already"), qPrintable(error));
        QVERIFY(!engineer.Release(release, RecordDatabase::Lines::New, "ann", Soon(), error));
        QVERIFY2(error.contains("not released again"), qPrintable(error));

        const auto units = engineer.UnitsFlashedWith(ImageA, Soon(), error);
        QVERIFY2(units, qPrintable(error));
        QCOMPARE(units->size(), 2);
        QCOMPARE(units->first().serial, QString("P-1"));
        QCOMPARE(units->first().fixture, QString("F1"));

        // Two releases that share their first 8 digits: a prefix must tell them apart.
        release.sha256 = "abcdef01" + QString(56, '1');
        release.lines.clear();
        QVERIFY2(engineer.Release(release, RecordDatabase::Lines::New, "ann", Soon(), error),
                 qPrintable(error));
        release.sha256 = "abcdef01" + QString(56, '2');
        QVERIFY2(engineer.Release(release, RecordDatabase::Lines::New, "ann", Soon(), error),
                 qPrintable(error));
        QVERIFY(!engineer.Recall("abcdef01", "ann", "x", Soon(), error));
        QVERIFY2(error.contains("give more of its digits"), qPrintable(error));
        QVERIFY(!engineer.Recall("0123456789", "ann", "x", Soon(), error));
        QVERIFY2(error.contains("no released image"), qPrintable(error));
        // A whole SHA-256 never released (a slip in its last digit) recalls nothing.
        QVERIFY(!engineer.Recall(ImageB, "ann", "x", Soon(), error));
        QVERIFY2(error.contains("no image with the SHA-256 " + ImageB + " was ever released"),
                 qPrintable(error));
        state = station.ReleaseState(release.sha256, "any line", Soon(), error);
        QVERIFY(state && state->forLine && state->release.lines.isEmpty());

        const auto releases = engineer.ListReleases(Soon(), error);
        QVERIFY2(releases, qPrintable(error));
        QCOMPARE(releases->size(), 3);
        QCOMPARE(g_server
                     ->sql("SELECT string_agg(kind || ' ' || coalesce(serial, '-') || ' ' || "
                           "role || ' ' || coalesce(account, '-') || ' ' || coalesce(why, '-'), "
                           "'; ' ORDER BY id) FROM zidari.audit WHERE kind <> 'setup'")
                     .value_or(""),
                 QString("release - engineer1 ann ECO 17; override P-1 station1 op the unit was "
                         "reworked; recall - engineer1 ann bricks units; release - engineer1 ann "
                         "ECO 17; release - engineer1 ann ECO 17"));
    }

    // An image released already gets other lines only when told whether they join its lines or
    // replace them; the release says which it replaced. Line names are taken whole, commas
    // included. `before` and `lines`: the lines separated by "|", "*" for every line.
    void releasingAgainAddsOrReplacesOnlyWhenTold_data() {
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("lines");
        QTest::addColumn<RecordDatabase::Lines>("how");
        QTest::addColumn<QString>("after"); // empty: refused
        using L = RecordDatabase::Lines;
        QTest::newRow("first, with a comma in a name")
            << ""
            << "Line 2, east hall|Line 3" << L::New << "Line 2, east hall|Line 3";
        QTest::newRow("again for its lines") << "Line 2"
                                             << "Line 2" << L::New << "Line 2";
        QTest::newRow("again for its lines in another order")
            << "Line 2|Line 3"
            << "Line 3|Line 2" << L::New << "Line 3|Line 2";
        QTest::newRow("another line, unsaid") << "Line 2"
                                              << "Line 3" << L::New << "";
        QTest::newRow("every line, unsaid") << "Line 2"
                                            << "*" << L::New << "";
        QTest::newRow("a line, unsaid, after every line") << "*"
                                                          << "Line 3" << L::New << "";
        QTest::newRow("a line added") << "Line 2"
                                      << "Line 3|Line 2" << L::Add << "Line 2|Line 3";
        QTest::newRow("a line in its place") << "Line 2"
                                             << "Line 3" << L::Replace << "Line 3";
        QTest::newRow("every line added") << "Line 2"
                                          << "*" << L::Add << "*";
        QTest::newRow("a line added to every line") << "*"
                                                    << "Line 3" << L::Add << "*";
        QTest::newRow("every line replaced by one") << "*"
                                                    << "Line 3" << L::Replace << "Line 3";
        QTest::newRow("added, released for the first time") << ""
                                                            << "Line 3" << L::Add << "Line 3";
    }
    void releasingAgainAddsOrReplacesOnlyWhenTold() {
        QFETCH(QString, before);
        QFETCH(QString, lines);
        QFETCH(RecordDatabase::Lines, how);
        QFETCH(QString, after);
        const auto split = [](const QString& text) {
            return text == "*" ? QStringList() : text.split('|');
        };
        RecordDatabase engineer(As(PgServer::Engineer)), station(As(PgServer::Station));
        QString error;
        RecordDatabase::ReleaseInfo release;
        release.sha256 = ImageA;
        release.name = "r.rad";
        release.size = 1500;
        if (!before.isEmpty()) {
            release.lines = split(before);
            release.note = "the first";
            QVERIFY2(engineer.Release(release, RecordDatabase::Lines::New, "ann", Soon(), error),
                     qPrintable(error));
        }
        release.lines = split(lines);
        release.note = "the second";
        const auto released = engineer.Release(release, how, "bob", Soon(), error);
        QCOMPARE(released.has_value(), !after.isEmpty());
        const auto state = station.ReleaseState(ImageA, "Line 2, east hall", Soon(), error);
        QVERIFY2(state, qPrintable(error));
        if (after.isEmpty()) {
            QVERIFY2(error.contains("is released already for ") &&
                         error.contains("say whether the lines given join those or replace them"),
                     qPrintable(error));
            QCOMPARE(state->release.lines, split(before));
            QCOMPARE(state->release.note, QString("the first"));
            return;
        }
        QCOMPARE(released->lines, split(after));
        QCOMPARE(state->release.lines, split(after));
        QCOMPARE(released->replaced.has_value(), !before.isEmpty());
        if (released->replaced) {
            QCOMPARE(released->replaced->lines, split(before));
            QCOMPARE(released->replaced->note, QString("the first"));
            QCOMPARE(released->replaced->account, QString("ann"));
        }
    }

    // A recall reaches a listening line computer at once, as a notification on its socket.
    void aRecallIsHeardByAListener() {
        RecordDatabase listener(As(PgServer::Station)), engineer(As(PgServer::Engineer));
        QString error;
        QVERIFY2(listener.Listen(Soon(), error), qPrintable(error));
        QSocketNotifier notifier(listener.socket(), QSocketNotifier::Read);
        QStringList heard;
        connect(&notifier, &QSocketNotifier::activated, this,
                [&] { heard += listener.TakeRecalls(); });
        RecordDatabase::ReleaseInfo release{ImageB, "b.rad", 2000, {}, {}, "", {}, {}, {}, {}};
        QVERIFY2(engineer.Release(release, RecordDatabase::Lines::New, "ann", Soon(), error),
                 qPrintable(error));
        QVERIFY(engineer.Recall(ImageB, "ann", "wrong part", Soon(), error));
        QVERIFY(QTest::qWaitFor([&] { return !heard.isEmpty(); }, 10000));
        QCOMPARE(heard, QStringList{ImageB});
    }

    // Tampering as the owner could in psql, case by case: sound, the audit names nothing; after
    // each edit, exactly the findings listed, each about the record or row it names. Each
    // finding is "kind|place|record|words": place is the place in pc1's chain ("-": none),
    // record "pcN:place" (that record of pc1), "forged", "*" (one made by the tamper) or "-".
    // The SQL's %1 is pc1's chain, %2 a forged record for its place 2 (with the right prev), %3
    // that record's SHA-256. Audit rows: 1 the setup, 2 the release of A, 3 of B, 4 B's recall,
    // 5 an override, 6 a lease's event.
    void theAuditNamesWhatWasTamperedWith_data() {
        QTest::addColumn<QString>("tamper");
        QTest::addColumn<QStringList>("findings");
        const QString images = "image " + ImageA;
        QTest::newRow("sound") << "" << QStringList{};
        QTest::newRow("a record deleted")
            << "DELETE FROM zidari.records WHERE chain_id = '%1' AND seq = 3"
            << QStringList{"removed|3|-|places 3 to 3 of this chain are missing"};
        QTest::newRow("the first record deleted")
            << "DELETE FROM zidari.records WHERE chain_id = '%1' AND seq = 1"
            << QStringList{"removed|1|-|the records before place 2"};
        QTest::newRow("a body edited")
            << "UPDATE zidari.records SET body = replace(body::text, '\"flashed\"', "
               "'\"step failed\"')::json WHERE chain_id = '%1' AND seq = 2"
            << QStringList{"edited|2|pc1:2|its SHA-256 differs"};
        QTest::newRow("a body edited into one that cannot be read")
            << "UPDATE zidari.records SET body = regexp_replace(body::text, '\"start\":\"[^\"]*', "
               "'\"start\":\"soon')::json, record_sha256 = encode(sha256(convert_to("
               "regexp_replace(body::text, '\"start\":\"[^\"]*', '\"start\":\"soon'), "
               "'UTF8')), 'hex') WHERE chain_id = '%1' AND seq = 2"
            << QStringList{"edited|2|pc1:2|its body cannot be read",
                           "edited|2|pc1:2|not the record that the next one (record"};
        QTest::newRow("a column edited")
            << "UPDATE zidari.records SET serial = 'X-9' WHERE chain_id = '%1' AND seq = 4"
            << QStringList{"edited|4|pc1:4|a column disagrees with its body: serial"};
        QTest::newRow("a body taken away, a column edited")
            << "UPDATE zidari.records SET body = NULL, serial = 'X-9' WHERE chain_id = '%1' AND "
               "seq = 3"
            << QStringList{"edited|3|pc1:3|its body is gone"};
        QTest::newRow("a record without a body put at the chain's end")
            << "INSERT INTO zidari.records SELECT (jsonb_populate_record(NULL::zidari.records, "
               "to_jsonb(r) || jsonb_build_object('record_id', gen_random_uuid(), 'seq', 6, "
               "'prev_sha256', r.record_sha256, 'record_sha256', repeat('a', 64), 'body', "
               "NULL))).* FROM zidari.records AS r WHERE r.chain_id = '%1' AND r.seq = 5"
            << QStringList{"edited|6|*|its body is gone"};
        QTest::newRow("a record replaced")
            << "DELETE FROM zidari.records WHERE chain_id = '%1' AND seq = 2; INSERT INTO "
               "zidari.records SELECT r.* FROM zidari.record_of_lenient('%2', now(), '%3', "
               "'station1') AS r"
            << QStringList{"edited|2|forged|not the record that the next one (record"};
        QTest::newRow("a record inserted")
            << "INSERT INTO zidari.records SELECT r.* FROM zidari.record_of_lenient('%2', now(), "
               "'%3', 'station1') AS r"
            << QStringList{"inserted|2|forged|2 records claim place 2 of this chain"};
        QTest::newRow("the newest record deleted after its anchor")
            << "DELETE FROM zidari.records WHERE chain_id = '%1' AND seq = 5"
            << QStringList{"removed|5|pc1:5|places 5 to 5 of this chain are missing, the last of "
                           "them record"};
        QTest::newRow("the newest two deleted after their anchor")
            << "DELETE FROM zidari.records WHERE chain_id = '%1' AND seq >= 4"
            << QStringList{"removed|5|pc1:5|places 4 to 5 of this chain are missing"};
        QTest::newRow("the newest record rewritten whole after its anchor")
            << "UPDATE zidari.records SET body = replace(body::text, '\"A-5\"', '\"X-5\"')::json, "
               "record_sha256 = encode(sha256(convert_to(replace(body::text, '\"A-5\"', "
               "'\"X-5\"'), 'UTF8')), 'hex'), serial = 'X-5' WHERE chain_id = '%1' AND seq = 5"
            << QStringList{"edited|5|pc1:5|not the record its line computer (role station1) "
                           "vouched for"};
        QTest::newRow("a record from another role in its computer's name")
            << "UPDATE zidari.records SET sender = 'station2' WHERE chain_id = '%1' AND seq = 3"
            << QStringList{"sender|3|pc1:3|it came from the role station2, but names the "
                           "computer pc1, which sends as the role station1"};
        QTest::newRow("a release's lines widened")
            << "UPDATE zidari.releases SET lines = lines || '{Line 9}'::text[] WHERE sha256 = '" +
                   ImageA + "'"
            << QStringList{"edited|-|-|release 1 of " + images +
                           " is not the row audit row 2 recorded"};
        QTest::newRow("a release's note edited")
            << "UPDATE zidari.releases SET note = 'nothing' WHERE sha256 = '" + ImageA + "'"
            << QStringList{"edited|-|-|release 1 of " + images + " is not the row"};
        QTest::newRow("a recall's reason edited")
            << "UPDATE zidari.recalls SET reason = 'a reason'"
            << QStringList{"edited|-|-|recall 1 of image " + ImageB +
                           " is not the row audit row 4 recorded"};
        QTest::newRow("a recall deleted") << "DELETE FROM zidari.recalls"
                                          << QStringList{"removed|-|-|recall 1 of image " + ImageB +
                                                         ", in audit row 4, is missing"};
        QTest::newRow("a release added by hand")
            << "INSERT INTO zidari.releases (sha256, name, size, released_by, released_at) "
               "VALUES (repeat('c', 64), 'c.rad', 10, 'mallory', now())"
            << QStringList{"inserted|-|-|release 3 of image " + QString(64, 'c') +
                           " has no audit row"};
        QTest::newRow("an audit row edited")
            << "UPDATE zidari.audit SET why = 'nothing to see' WHERE id = 2"
            << QStringList{"edited|-|-|audit row 2 (release) is not as it was written"};
        QTest::newRow("an audit row removed from its chain")
            << "DELETE FROM zidari.audit WHERE id = 1"
            << QStringList{"removed|-|-|the audit rows before row 2 are missing"};
        QTest::newRow("a release's audit row removed")
            << "DELETE FROM zidari.audit WHERE id = 2"
            << QStringList{"removed|-|-|audit rows between row 1 and row 3 are missing",
                           "inserted|-|-|release 1 of " + images + " has no audit row"};
        QTest::newRow("audit rows deleted at the tail")
            << "DELETE FROM zidari.audit WHERE id >= 5"
            << QStringList{"removed|-|-|the audit rows after row 4 up to row 6 are missing"};
        QTest::newRow("an audit row put at the tail")
            << "INSERT INTO zidari.audit SELECT (jsonb_populate_record(a, jsonb_build_object('id', "
               "7, 'prev_sha256', a.row_sha256))).* FROM zidari.audit AS a WHERE a.id = 6; UPDATE "
               "zidari.audit AS a SET row_sha256 = zidari.audit_sha256(a) WHERE a.id = 7"
            << QStringList{"inserted|-|-|the audit rows after row 6, up to row 7"};
    }
    void theAuditNamesWhatWasTamperedWith() {
        QFETCH(QString, tamper);
        QFETCH(QStringList, findings);
        Computer pc1("pc1"), pc2("pc2");
        RecordDatabase station(As(PgServer::Station)), other(As(PgServer::OtherStation)),
            engineer(As(PgServer::Engineer));
        QString error;
        const auto send = [&](RecordDatabase& database, const QByteArray& line) {
            const auto added = database.Add(line, Soon(), error);
            QVERIFY2(added == RecordDatabase::Added::New, qPrintable(error));
        };
        for (int n = 1; n <= 5; ++n)
            send(station, pc1.next(Run(QString("A-%1").arg(n), true, Start(1, n))));
        for (int n = 1; n <= 3; ++n)
            send(other, pc2.next(Run(QString("B-%1").arg(n), true, Start(1, n), "F2")));
        for (auto [database, pc] : {std::pair{&station, &pc1}, std::pair{&other, &pc2}})
            QVERIFY2(database->Anchor(pc->head(), Soon(), error), qPrintable(error));
        RecordDatabase::ReleaseInfo release{ImageA, "r.rad", 1500, {}, {"Line 2"},
                                            "ECO",  {},      {},   {}, {}};
        QVERIFY2(engineer.Release(release, RecordDatabase::Lines::New, "ann", Soon(), error),
                 qPrintable(error));
        release.sha256 = ImageB;
        QVERIFY2(engineer.Release(release, RecordDatabase::Lines::New, "ann", Soon(), error),
                 qPrintable(error));
        QVERIFY2(engineer.Recall(ImageB, "ann", "bad", Soon(), error), qPrintable(error));
        QVERIFY2(station.Override({ImageA, "A-1", "Line 2", "F1", "pc1", "reworked"}, "op", Soon(),
                                  error),
                 qPrintable(error));
        QCOMPARE(station.AddLeaseEvent({ImageA, "Line 2", "pc1", "op", "flashed under the lease",
                                        QDateTime::currentDateTimeUtc()},
                                       Soon(), error),
                 RecordDatabase::Added::New);
        // A forged record for place 2 of pc1's chain, with the right prev.
        Computer forger = pc1;
        forger.seq = 1;
        forger.prev = Hex(pc1.lines[0]);
        const QByteArray forged = forger.next(Run("A-2", false, Start(1, 2)));
        const QString forgedId = QJsonDocument::fromJson(forged)["record_id"].toString();
        if (!tamper.isEmpty())
            QVERIFY(g_server->sql(QString(tamper)
                                      .replace("%1", pc1.chain)
                                      .replace("%2", QString::fromUtf8(forged))
                                      .replace("%3", Hex(forged))));

        const auto found = engineer.Audit(Soon(), error);
        QVERIFY2(found, qPrintable(error));
        QStringList chains;
        QStringList problems;
        for (const auto& finding : *found) {
            if (finding.kind == "chain") chains << finding.chainId;
            // Every record here came with its chain.
            QVERIFY2(finding.kind != "unchained", qPrintable(finding.what));
            if (!finding.problem()) continue;
            QString record = "-";
            if (finding.recordId == forgedId)
                record = "forged";
            else if (const qsizetype at = pc1.ids().indexOf(finding.recordId); at >= 0)
                record = QString("pc1:%1").arg(at + 1);
            else if (!finding.recordId.isEmpty())
                record = "*";
            if (!finding.chainId.isEmpty()) QCOMPARE(finding.chainId, pc1.chain);
            problems << QStringLiteral("%1|%2|%3|%4")
                            .arg(finding.kind, finding.seq < 0 ? "-" : QString::number(finding.seq),
                                 record, finding.what);
        }
        QVERIFY(chains.contains(pc2.chain));
        QCOMPARE(problems.size(), findings.size());
        for (const QString& expected : findings) {
            const QString where = expected.section('|', 0, 2) + '|';
            const QString words = expected.section('|', 3);
            const bool said =
                std::any_of(problems.cbegin(), problems.cend(), [&](const QString& p) {
                    return p.startsWith(where) && p.contains(words);
                });
            QVERIFY2(said, qPrintable(expected + "\nfound:\n" + problems.join('\n')));
        }
    }

    // Records written otherwise than the programs write them (a port that is no object, a whole
    // number written with a fraction, a log line with a NUL) are taken as they always were, and
    // the audit reads them as exactly as the others: none is named while sound, and an edit of
    // any of them, or of a record beside them, is.
    void theAuditReadsOddRecordsExactly_data() {
        QTest::addColumn<QString>("tamper");
        QTest::addColumn<int>("seq");
        QTest::addColumn<QString>("what");
        QTest::newRow("sound") << "" << 0 << "";
        QTest::newRow("the odd record's serial edited")
            << "UPDATE zidari.records SET serial = 'X-9' WHERE chain_id = '%1' AND seq = 2" << 2
            << "a column disagrees with its body: serial";
        QTest::newRow("its block size edited")
            << "UPDATE zidari.records SET block_size = 512 WHERE chain_id = '%1' AND seq = 3" << 3
            << "a column disagrees with its body: block_size";
        QTest::newRow("a record beside them edited")
            << "UPDATE zidari.records SET outcome = 'flashed' WHERE chain_id = '%1' AND seq = 4"
            << 4 << "a column disagrees with its body: outcome";
    }
    void theAuditReadsOddRecordsExactly() {
        QFETCH(QString, tamper);
        QFETCH(int, seq);
        QFETCH(QString, what);
        Computer pc("pc1");
        QJsonObject noObject = Run("O-2", true, Start(1, 2));
        noObject["port"] = "COM3";
        QJsonObject fraction = Run("O-3", true, Start(1, 3));
        fraction["block_size"] = 4096;
        QJsonObject nul = Run("O-5", true, Start(1, 5));
        nul["log"] = QJsonArray{QString("reply ") + QChar(0)};
        const QList<QByteArray> lines = {
            pc.next(Run("O-1", true, Start(1, 1))),
            pc.next(noObject),
            pc.next(fraction, "\"block_size\":4096", "\"block_size\":4096.0"),
            pc.next(Run("O-4", false, Start(1, 4))),
            pc.next(nul),
            pc.next(Run("O-6", true, Start(1, 6)))};
        QVERIFY(lines[2].contains("4096.0"));
        RecordDatabase station(As(PgServer::Station)), engineer(As(PgServer::Engineer));
        QString error;
        for (const QByteArray& line : lines)
            QCOMPARE(station.Add(line, Soon(), error), RecordDatabase::Added::New);
        if (!tamper.isEmpty()) QVERIFY(g_server->sql(QString(tamper).arg(pc.chain)));
        const auto findings = engineer.Audit(Soon(), error);
        QVERIFY2(findings, qPrintable(error));
        QStringList problems;
        for (const auto& finding : *findings)
            if (finding.problem())
                problems << QStringLiteral("%1 %2 %3")
                                .arg(finding.kind)
                                .arg(finding.seq)
                                .arg(finding.what);
        if (what.isEmpty()) {
            QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
            return;
        }
        QCOMPARE(problems.size(), 1);
        QVERIFY2(problems.first().startsWith(QStringLiteral("edited %1 %2").arg(seq).arg(what)),
                 qPrintable(problems.first()));
    }

    // Retention drops whole months, never the one that holds the day it is given; the audit
    // tells them from records removed, and the counts and the interlock keep them.
    void retentionDropsWholeMonths() {
        Computer pc("pc1");
        RecordDatabase station(As(PgServer::Station)), owner(As(PgServer::Owner)),
            engineer(As(PgServer::Engineer));
        QString error;
        const QStringList starts = {"2020-01-10T08:00:00.000Z", "2020-01-20T08:00:00.000Z",
                                    "2020-02-10T08:00:00.000Z", "2020-03-10T08:00:00.000Z",
                                    "2021-05-01T08:00:00.000Z", "2021-05-02T08:00:00.000Z"};
        for (int n = 0; n < starts.size(); ++n)
            QCOMPARE(station.Add(pc.next(Run(QString("K-%1").arg(n + 1), true, starts[n])), Soon(),
                                 error),
                     RecordDatabase::Added::New);
        QVERIFY(!owner.DropMonthsBefore(QDate::currentDate().addMonths(1), "dba", Soon(), error));
        QVERIFY(!engineer.DropMonthsBefore(QDate(2020, 3, 1), "ann", Soon(), error));
        QVERIFY2(error.contains("permission denied"), qPrintable(error));
        QCOMPARE(owner.DropMonthsBefore(QDate(2020, 3, 15), "dba", Soon(), error), 2);
        QCOMPARE(Rows(), 3);
        QCOMPARE(Rows("start_utc = '2020-03-10 08:00:00+00'"), 1);
        QCOMPARE(
            g_server->sql("SELECT why FROM zidari.audit WHERE kind = 'retention'").value_or(""),
            QString("dropped the months before 2020-03-15: 2020-01, 2020-02 (3 records)"));

        auto findings = engineer.Audit(Soon(), error);
        QVERIFY2(findings, qPrintable(error));
        QStringList kinds;
        for (const auto& f : *findings) {
            QVERIFY2(!f.problem(), qPrintable(f.what));
            kinds << f.kind;
        }
        QCOMPARE(kinds, (QStringList{"chain", "retention"}));
        const auto history = station.SerialHistory("K-1", ImageA, Soon(), error);
        QVERIFY2(history && history->flashed, qPrintable(error));
        RecordDatabase reader(As(PgServer::Reader));
        const auto counts = reader.ReportCounts(false, Soon(), error);
        QVERIFY2(counts && counts->size() == 6, qPrintable(error));

        // A record removed after retention is still named.
        QVERIFY(g_server->sql("DELETE FROM zidari.records WHERE seq = 5"));
        findings = engineer.Audit(Soon(), error);
        QVERIFY2(findings, qPrintable(error));
        QStringList problems;
        for (const auto& f : *findings)
            if (f.problem()) problems << f.kind + " " + QString::number(f.seq);
        QCOMPARE(problems, QStringList{"removed 5"});
    }
};

ZIDARI_PG_TEST_MAIN(QCoreApplication, TestDatabase, (PgServer::Options{.tcp = true}),
                    PgPasswords::ServersFile)

#include "tst_database.moc"
