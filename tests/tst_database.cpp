// The records database layer against a real PostgreSQL server of the test's own, with the
// schema applied as its owner would and a login role for each group: a connection string read
// whole; a database stopped, frozen and thawed; records refused by the database itself; what each
// role may and may not do; schema versions; the report's counts and the interlock kept as
// records arrive; releases, recalls and their notification; retention; and the audit naming
// rows removed, edited and inserted behind the programs' backs.
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QSocketNotifier>
#include <QTest>
#include <QUuid>

#include <atomic>
#include <thread>

#include "pgconnection.h"
#include "pgserver.h"
#include "recorddatabase.h"
#include "recordsconfig.h"
#include "report.h"
#include "testenv.h"

namespace {

PgServer* g_server = nullptr;

const QString ImageA = QString(QCryptographicHash::hash("A", QCryptographicHash::Sha256).toHex());
const QString ImageB = QString(QCryptographicHash::hash("B", QCryptographicHash::Sha256).toHex());

QDeadlineTimer Soon() { return QDeadlineTimer(10000); }

RecordsConfig Config(const QString& text) {
    QString error;
    const auto config = RecordsConfig::Parse(text, error);
    if (!config) qFatal("%s", qPrintable(error));
    return *config;
}

RecordsConfig As(const QString& role) { return Config(g_server->connection(role)); }

QString Hex(const QByteArray& bytes) {
    return QString(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// One run's record as a line computer writes it.
QJsonObject Run(const QString& serial, bool flashed, const QString& start,
                const QString& fixture = "F1", const QString& image = ImageA,
                const QString& shift = "A") {
    return QJsonObject{
        {"record_id", QUuid::createUuid().toString(QUuid::WithoutBraces)},
        {"start", start},
        {"duration_s", 12.5},
        {"line", "Line 2"},
        {"fixture", fixture},
        {"shift", shift},
        {"computer", "pc1"},
        {"user", "op"},
        {"port", QJsonObject{{"com", 3}, {"device", "/dev/ttyUSB0"}, {"baud", 38400}}},
        {"image", QJsonObject{{"name", "r.rad"}, {"sha256", image}, {"size", 1500}}},
        {"outcome", flashed ? "flashed" : "step failed"},
        {"result", flashed ? "flashed" : "Failed sending block: 3"},
        {"serial", serial.isEmpty() ? QJsonValue() : QJsonValue(serial)},
        {"log", QJsonArray{"Synchronizing", flashed ? "done" : "failed"}}};
}

QByteArray Line(const QJsonObject& record) {
    return QJsonDocument(record).toJson(QJsonDocument::Compact);
}

// A line computer's chain: each record carries the SHA-256 of the one before it.
struct Computer {
    explicit Computer(QString computer) : name(std::move(computer)) {}
    QString name;
    QString chain = QUuid::createUuid().toString(QUuid::WithoutBraces);
    qint64 seq = 0;
    QString prev;
    QList<QByteArray> lines;

    // `from` replaced by `to` in the line, for what QJsonDocument would not write.
    QByteArray next(QJsonObject record, const QByteArray& from = {}, const QByteArray& to = {}) {
        record["computer"] = name;
        record["chain"] = QJsonObject{{"id", chain},
                                      {"seq", ++seq},
                                      {"prev", prev.isEmpty() ? QJsonValue() : QJsonValue(prev)}};
        QByteArray line = Line(record);
        if (!from.isEmpty()) line.replace(from, to);
        prev = Hex(line);
        lines << line;
        return line;
    }
};

QString Start(int day, int minute) {
    return QStringLiteral("2026-12-%1T08:%2:00.000Z")
        .arg(day, 2, 10, QChar('0'))
        .arg(minute, 2, 10, QChar('0'));
}

int Rows(const QString& where = "true") {
    return g_server->sql("SELECT count(*) FROM zidari_records WHERE " + where)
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
        QCOMPARE(g_server->sql("SELECT count(DISTINCT record_id) FROM zidari_records").value_or(""),
                 QString("4"));
        const auto counts = reader.ReportCounts(false, Soon(), error);
        QVERIFY2(counts && counts->size() == 1, qPrintable(error));
        QCOMPARE(counts->first().units, 4);
    }

    // What each role may do, tried for real: a refusal must be the database's own permission
    // check (SQLSTATE 42501), not some other error.
    void eachRoleMayDoItsOwnOnly_data() {
        QTest::addColumn<QString>("role");
        QTest::addColumn<QString>("statement");
        QTest::addColumn<bool>("allowed");
        const QString add =
            "SELECT zidari_add_record('" + QString(Line(Run("R-9", true, Start(2, 0)))) + "')";
        const QString release =
            "SELECT zidari_release('" + ImageB + "', 'b.rad', 10, NULL, NULL, 'ann', 'n')";
        const QString drop = "SELECT zidari_drop_months_before('2020-01-01', 'ann')";
        const char* s = PgServer::Station;
        const char* e = PgServer::Engineer;
        const char* r = PgServer::Reader;
        QTest::newRow("station adds a record") << s << add << true;
        QTest::newRow("station asks the interlock")
            << s << "SELECT * FROM zidari_serial_history('R-1')" << true;
        QTest::newRow("station asks a release")
            << s << "SELECT * FROM zidari_release_state('" + ImageA + "', 'Line 2')" << true;
        QTest::newRow("station overrides")
            << s
            << "SELECT zidari_override('" + ImageA +
                   "', 'R-1', 'Line 2', 'F1', 'pc1', 'op', 'asked twice')"
            << true;
        QTest::newRow("station reads records")
            << s << "SELECT count(*) FROM zidari_records" << false;
        QTest::newRow("station reads a month")
            << s << "SELECT count(*) FROM zidari_records_2026_12" << false;
        QTest::newRow("station reads the interlock's table")
            << s << "SELECT count(*) FROM zidari_units" << false;
        QTest::newRow("station inserts by hand")
            << s
            << "INSERT INTO zidari_records (record_id, start_utc, outcome) VALUES "
               "(gen_random_uuid(), now(), 'flashed')"
            << false;
        QTest::newRow("station updates records")
            << s << "UPDATE zidari_records SET outcome = 'flashed'" << false;
        QTest::newRow("station deletes records") << s << "DELETE FROM zidari_records" << false;
        QTest::newRow("station truncates records") << s << "TRUNCATE zidari_records" << false;
        QTest::newRow("station updates the interlock's table")
            << s << "UPDATE zidari_units SET runs = 0" << false;
        QTest::newRow("station deletes counts") << s << "DELETE FROM zidari_counts" << false;
        QTest::newRow("station deletes the audit table")
            << s << "DELETE FROM zidari_audit" << false;
        QTest::newRow("station releases") << s << release << false;
        QTest::newRow("station recalls")
            << s << "SELECT zidari_recall('" + ImageA + "', 'op', 'bad')" << false;
        QTest::newRow("station drops months") << s << drop << false;
        QTest::newRow("station creates a table")
            << s << "CREATE TABLE zidari_mine (x int)" << false;
        QTest::newRow("reader reads records") << r << "SELECT count(*) FROM zidari_records" << true;
        QTest::newRow("reader reads counts") << r << "SELECT count(*) FROM zidari_counts" << true;
        QTest::newRow("reader adds a record") << r << add << false;
        QTest::newRow("reader updates counts")
            << r << "UPDATE zidari_counts SET units = 0" << false;
        QTest::newRow("reader deletes records") << r << "DELETE FROM zidari_records" << false;
        QTest::newRow("reader releases") << r << release << false;
        QTest::newRow("engineer releases") << e << release << true;
        QTest::newRow("engineer reads releases")
            << e << "SELECT count(*) FROM zidari_releases" << true;
        QTest::newRow("engineer deletes releases") << e << "DELETE FROM zidari_releases" << false;
        QTest::newRow("engineer updates recalls")
            << e << "UPDATE zidari_recalls SET reason = 'x'" << false;
        QTest::newRow("engineer deletes the audit table")
            << e << "DELETE FROM zidari_audit" << false;
        QTest::newRow("engineer truncates the audit table")
            << e << "TRUNCATE zidari_audit" << false;
        QTest::newRow("engineer deletes records") << e << "DELETE FROM zidari_records" << false;
        QTest::newRow("engineer drops months") << e << drop << false;
    }
    void eachRoleMayDoItsOwnOnly() {
        QFETCH(QString, role);
        QFETCH(QString, statement);
        QFETCH(bool, allowed);
        // A record of December 2026, so that its month is there to be read or not.
        QVERIFY(g_server->sql("SELECT zidari_add_record('" +
                              QString(Line(Run("R-1", true, Start(1, 0)))) + "')"));
        PgConnection connection(As(role));
        PgError error;
        const bool done =
            connection.Query(statement.toUtf8().constData(), {}, Soon(), error).has_value();
        QVERIFY2(done == allowed, qPrintable(error.message));
        if (!allowed) QCOMPARE(error.sqlState, QByteArray("42501"));
    }

    // Every table and every function of the schema, as the catalog lists them now (a month's
    // partition and the default one included), tried by each role: no role changes a row of any
    // table by hand, nor makes one; a station reads none but the schema's version; no role
    // calls a function beyond its own (PostgreSQL lets everyone call a new function unless it is
    // revoked), nor becomes the owner. Each refusal must be the permission check's.
    void noRoleTouchesWhatIsNotItsOwn_data() {
        QTest::addColumn<QString>("role");
        QTest::addColumn<bool>("reads");
        QTest::addColumn<QStringList>("calls");
        const QStringList reader = {"zidari_release_state",      "zidari_list_releases",
                                    "zidari_units_flashed_with", "zidari_audit_check",
                                    "zidari_audit_bodies",       "zidari_audit_chains",
                                    "zidari_readable",           "zidari_columns"};
        QTest::newRow("station") << PgServer::Station << false
                                 << QStringList{"zidari_add_record",     "zidari_add_records",
                                                "zidari_serial_history", "zidari_release_state",
                                                "zidari_override",       "zidari_lease_event"};
        QTest::newRow("reader") << PgServer::Reader << true << reader;
        QTest::newRow("engineer") << PgServer::Engineer << true
                                  << reader + QStringList{"zidari_release", "zidari_recall"};
    }
    void noRoleTouchesWhatIsNotItsOwn() {
        QFETCH(QString, role);
        QFETCH(bool, reads);
        QFETCH(QStringList, calls);
        QVERIFY(g_server->sql("SELECT zidari_add_record('" +
                              QString(Line(Run("R-1", true, Start(1, 0)))) + "')"));
        const auto tables =
            g_server->sql("SELECT c.relname || ' ' || (SELECT a.attname FROM pg_attribute AS a "
                          "WHERE a.attrelid = c.oid AND a.attnum > 0 AND a.attidentity = '' ORDER "
                          "BY a.attnum LIMIT 1) FROM pg_class AS c WHERE c.relnamespace = "
                          "'public'::regnamespace AND c.relkind IN ('r', 'p') AND c.relname LIKE "
                          "'zidari\\_%' ORDER BY 1");
        const auto functions = g_server->sql(
            "SELECT p.proname || ' ' || coalesce((SELECT string_agg('NULL::' || "
            "format_type(t, NULL), ', ' ORDER BY n) FROM unnest(p.proargtypes::oid[]) WITH "
            "ORDINALITY AS u (t, n)), '') FROM pg_proc AS p WHERE p.pronamespace = "
            "'public'::regnamespace AND p.proname LIKE 'zidari\\_%' ORDER BY 1");
        QVERIFY(tables && functions);
        // Each statement with the words its refusal must hold (a function is refused as such,
        // not for a table its body would touch).
        QList<std::pair<QString, QString>> statements = {
            {"SET ROLE zidari_owner", "permission denied"},
            {"CREATE TABLE zidari_mine (x int)", "permission denied"}};
        int tablesTried = 0, functionsTried = 0;
        for (const QString& row : tables->split('\n', Qt::SkipEmptyParts)) {
            const QString table = row.section(' ', 0, 0), column = row.section(' ', 1);
            QStringList tried = {"INSERT INTO " + table + " DEFAULT VALUES",
                                 "UPDATE " + table + " SET " + column + " = " + column,
                                 "DELETE FROM " + table, "TRUNCATE " + table};
            if (!reads && table != "zidari_schema") tried << "SELECT count(*) FROM " + table;
            for (const QString& statement : tried)
                statements.append({statement, "permission denied for table " + table});
            ++tablesTried;
        }
        for (const QString& row : functions->split('\n', Qt::SkipEmptyParts)) {
            const QString name = row.section(' ', 0, 0);
            if (calls.contains(name)) continue;
            statements.append({"SELECT " + name + "(" + row.section(' ', 1) + ")",
                               "permission denied for function " + name});
            ++functionsTried;
        }
        QVERIFY2(
            tablesTried >= 11 && functionsTried >= 8,
            qPrintable(QString("%1 tables, %2 functions").arg(tablesTried).arg(functionsTried)));
        PgConnection connection(As(role));
        QStringList allowed;
        for (const auto& [statement, refusal] : statements) {
            PgError error;
            if (connection.Query(statement.toUtf8().constData(), {}, Soon(), error) ||
                error.sqlState != "42501" || !error.message.contains(refusal))
                allowed << statement + ": " + (error.message.isEmpty() ? "done" : error.message);
        }
        QVERIFY2(allowed.isEmpty(), qPrintable(allowed.join('\n')));
    }

    // A role that may only read gets its report, and cannot add a record: that is no refusal of
    // the record (it waits for a role that may).
    void aReaderReportsButCannotAdd() {
        QVERIFY(g_server->sql("SELECT zidari_add_record('" +
                              QString(Line(Run("R-1", true, Start(1, 0)))) + "')"));
        RecordDatabase reader(As(PgServer::Reader));
        QString error;
        const auto counts = reader.ReportCounts(false, Soon(), error);
        QVERIFY2(counts && counts->size() == 1 && counts->first().flashed == 1, qPrintable(error));
        QCOMPARE(reader.Add(Line(Run("R-2", true, Start(1, 1))), Soon(), error),
                 RecordDatabase::Added::Failed);
        QVERIFY2(error.contains("permission denied for function zidari_add_record"),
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
        QJsonObject wrongType = Run("N-3", true, Start(1, 0));
        wrongType["port"] = QJsonObject{{"com", "three"}};
        QTest::newRow("a CHECK constraint the DBA added")
            << "ALTER TABLE zidari_records ADD CONSTRAINT no_bad_serial CHECK (serial <> 'BAD-1')"
            << Line(Run("BAD-1", true, Start(1, 0))) << "no_bad_serial";
        QTest::newRow("a start that is not a time") << "" << Line(notATime) << "\"not a time\"";
        QTest::newRow("a start days ahead of the database's clock")
            << "" << Line(ahead) << "more than a day ahead";
        QTest::newRow("no record_id") << "" << Line(noId) << "has no record_id";
        QTest::newRow("a value of the wrong type") << "" << Line(wrongType) << "\"three\"";
        QTest::newRow("not JSON") << "" << QByteArray("{\"record_id\": ") << "json";
        QTest::newRow("a NUL byte") << "" << QByteArray("{\"a\":1}\0", 8) << "NUL";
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
               "AFTER INSERT ON zidari_records DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE "
               "FUNCTION no_bad()";
    }
    void manyRecordsAtOnce() {
        QFETCH(QString, dba);
        QVERIFY(g_server->sql(dba.isEmpty() ? "ALTER TABLE zidari_records ADD CONSTRAINT "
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
        QVERIFY2(error.contains("permission denied for function zidari_add_records"),
                 qPrintable(error));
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
        QCOMPARE(g_server->sql("SELECT body FROM zidari_records").value_or("").toUtf8(), line);
        QCOMPARE(g_server->sql("SELECT record_sha256 FROM zidari_records").value_or(""), Hex(line));
        RecordDatabase engineer(As(PgServer::Engineer));
        const auto findings = engineer.Audit(Soon(), error);
        QVERIFY2(findings, qPrintable(error));
        for (const auto& finding : *findings)
            QVERIFY2(!finding.problem(), qPrintable(finding.what));
    }

    // The schema's version, checked on connecting: none, older and newer each stop the program
    // with what to do; the owner's setup upgrades an older one and refuses a newer one.
    void theSchemaVersionIsChecked_data() {
        QTest::addColumn<QString>("dba");
        QTest::addColumn<QString>("message");
        QTest::newRow("no schema")
            << "DROP TABLE zidari_schema"
            << "the records database zidari on this computer has no ZIDARI schema yet: its "
               "owner makes it with zidari-release --setup";
        QTest::newRow("version 1")
            << "UPDATE zidari_schema SET version = 1"
            << "the records database zidari on this computer: its schema is version 1; this "
               "program writes version 2: its owner upgrades it with zidari-release --setup";
        QTest::newRow("a version from the future")
            << "UPDATE zidari_schema SET version = 3"
            << "the records database zidari on this computer: its schema version 3 is newer than "
               "this program's 2: update this program; records wait in the spool";
    }
    void theSchemaVersionIsChecked() {
        QFETCH(QString, dba);
        QFETCH(QString, message);
        QVERIFY(g_server->sql(dba));
        RecordDatabase database(As(PgServer::Station));
        QString error;
        QCOMPARE(database.Add(Line(Run("V-1", true, Start(1, 0))), Soon(), error),
                 RecordDatabase::Added::Failed);
        QCOMPARE(error, message);
        QVERIFY(!database.SerialHistory("V-1", ImageA, Soon(), error));
        QCOMPARE(error, message);
        QCOMPARE(Rows(), 0);
        RecordDatabase owner(As(PgServer::Owner));
        const bool future = message.contains("newer");
        QCOMPARE(owner.Setup("dba", Soon(), error), !future);
        if (future) {
            QVERIFY2(error.contains("newer than this setup's 2"), qPrintable(error));
            return;
        }
        QCOMPARE(database.Add(Line(Run("V-1", true, Start(1, 0))), Soon(), error),
                 RecordDatabase::Added::New);
    }

    // A version-1 database (one plain table, made by the first station) upgraded by its owner:
    // its rows are kept, counted and asked as if they had arrived one by one.
    void aVersionOneDatabaseIsUpgraded() {
        QVERIFY(g_server->recreate());
        QVERIFY(g_server->sql(
            "CREATE TABLE zidari_schema (version integer NOT NULL); INSERT INTO zidari_schema "
            "VALUES (1); CREATE TABLE zidari_records (record_id uuid PRIMARY KEY, start_utc "
            "timestamptz NOT NULL, duration_s double precision, version text, com integer, "
            "device text, baud integer, image_name text, image_size bigint, image_sha256 text, "
            "outcome text NOT NULL, result text, read_back text, block_size integer, line text, "
            "fixture text, shift text, serial text, attempt integer, computer text, os_user text, "
            "stage text, code text, log text, received_utc timestamptz NOT NULL DEFAULT now()); "
            "CREATE INDEX zidari_records_serial ON zidari_records (serial, image_sha256)"));
        const QList<QJsonObject> records = {
            Run("U-1", false, Start(1, 0)), Run("U-1", true, Start(1, 1)),
            Run("U-2", true, Start(1, 2)), Run("", false, Start(1, 3)),
            Run("U-3", true, "2026-11-30T23:59:00.000Z")};
        for (const QJsonObject& r : records)
            QVERIFY(g_server->sql(
                QStringLiteral(
                    "INSERT INTO zidari_records (record_id, start_utc, outcome, line, "
                    "fixture, shift, computer, image_name, image_sha256, serial, os_user, "
                    "log) VALUES ('%1', '%2', '%3', 'Line 2', '%4', 'A', 'pc1', 'r.rad', "
                    "'%5', NULLIF('%6', ''), 'op', '[\"x\"]')")
                    .arg(r["record_id"].toString(), r["start"].toString(), r["outcome"].toString(),
                         r["fixture"].toString(), r["image"]["sha256"].toString(),
                         r["serial"].toString())));

        RecordDatabase owner(As(PgServer::Owner));
        QString error;
        QVERIFY2(owner.Setup("dba", Soon(), error), qPrintable(error));
        QCOMPARE(g_server->sql("SELECT version FROM zidari_schema").value_or(""), QString("2"));
        QCOMPARE(Rows(), records.size());
        QCOMPARE(Rows("os_user = 'op' AND log = '[\"x\"]' AND body IS NULL"), records.size());
        QCOMPARE(g_server
                     ->sql("SELECT string_agg(tableoid::regclass::text, ',' ORDER BY "
                           "tableoid::regclass::text) FROM (SELECT DISTINCT tableoid FROM "
                           "zidari_records) AS t")
                     .value_or(""),
                 QString("zidari_records_2026_11,zidari_records_2026_12"));
        QCOMPARE(g_server->sql("SELECT why FROM zidari_audit WHERE kind = 'setup'").value_or(""),
                 QString("schema upgraded from version 1 to 2"));

        RecordDatabase reader(As(PgServer::Reader)), station(As(PgServer::Station));
        for (const auto period : {Report::Period::Day, Report::Period::Shift}) {
            const auto rows = Report::FromDatabase(reader, period, Soon(), error);
            QVERIFY2(rows, qPrintable(error));
            QCOMPARE(CsvLines(*rows), CsvLines(Report::FromRecords(records, period)));
        }
        const auto history = station.SerialHistory("U-1", ImageA, Soon(), error);
        QVERIFY2(history && history->flashed, qPrintable(error));
        QCOMPARE(history->attempts, 2);
        // Counted on from there as records arrive.
        QCOMPARE(station.Add(Line(Run("U-2", true, Start(1, 9))), Soon(), error),
                 RecordDatabase::Added::New);
        const auto rows = Report::FromDatabase(reader, Report::Period::Day, Soon(), error);
        QVERIFY2(rows, qPrintable(error));
        QCOMPARE(rows->last().repeats, 1);
        // The audit cannot place rows without a chain (those from version 1, and the one just
        // added without), and says how many there are.
        RecordDatabase engineer(As(PgServer::Engineer));
        const auto findings = engineer.Audit(Soon(), error);
        QVERIFY2(findings, qPrintable(error));
        QStringList kinds;
        for (const auto& finding : *findings) {
            kinds << finding.kind;
            if (finding.kind == "unchained")
                QVERIFY2(finding.what.startsWith("6 records carry no chain"),
                         qPrintable(finding.what));
        }
        QCOMPARE(kinds, QStringList{"unchained"});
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
        QVERIFY(g_server->sql("UPDATE zidari_records SET serial = 'X-9' WHERE seq = 2"));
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
            owner.Query("LOCK TABLE zidari_records IN ACCESS EXCLUSIVE MODE", {}, Soon(), failure),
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

    // Bodies kept as text by an earlier setup of this version: the owner's setup makes them
    // json, each the very text it was, and the audit finds them as they were.
    void textBodiesBecomeJson() {
        Computer pc1("pc1");
        RecordDatabase station(As(PgServer::Station)), owner(As(PgServer::Owner)),
            engineer(As(PgServer::Engineer));
        QString error;
        for (int n = 1; n <= 3; ++n)
            QCOMPARE(station.Add(pc1.next(Run(QString("J-%1").arg(n), true, Start(1, n))), Soon(),
                                 error),
                     RecordDatabase::Added::New);
        QVERIFY(g_server->sql("ALTER TABLE zidari_records ALTER COLUMN body TYPE text"));
        QVERIFY2(owner.Setup("dba", Soon(), error), qPrintable(error));
        QCOMPARE(g_server
                     ->sql("SELECT format_type(atttypid, NULL) FROM pg_attribute WHERE attrelid = "
                           "'zidari_records'::regclass AND attname = 'body'")
                     .value_or(""),
                 QString("json"));
        for (const QByteArray& line : pc1.lines)
            QCOMPARE(Rows(QString("body::text = '%1' AND record_sha256 = '%2'")
                              .arg(QString::fromUtf8(line).replace("'", "''"), Hex(line))),
                     1);
        const auto findings = engineer.Audit(Soon(), error);
        QVERIFY2(findings, qPrintable(error));
        for (const auto& finding : *findings)
            QVERIFY2(!finding.problem(), qPrintable(finding.what));
        QCOMPARE(station.Add(pc1.next(Run("J-4", true, Start(1, 4))), Soon(), error),
                 RecordDatabase::Added::New);
    }

    // A text body edited by hand into no JSON cannot be kept as json: the setup says which
    // record holds it, and changes nothing, its evidence included.
    void aTextBodyThatIsNoJsonIsNamed() {
        Computer pc1("pc1");
        RecordDatabase station(As(PgServer::Station)), owner(As(PgServer::Owner));
        QString error;
        for (int n = 1; n <= 3; ++n)
            QCOMPARE(station.Add(pc1.next(Run(QString("K-%1").arg(n), true, Start(1, n))), Soon(),
                                 error),
                     RecordDatabase::Added::New);
        QVERIFY(g_server->sql("ALTER TABLE zidari_records ALTER COLUMN body TYPE text; "
                              "UPDATE zidari_records SET body = left(body, 20) WHERE seq = 2"));
        QVERIFY(!owner.Setup("dba", Soon(), error));
        const QString id = QJsonDocument::fromJson(pc1.lines[1])["record_id"].toString();
        QVERIFY2(error.contains("no JSON") && error.contains(id) && error.contains("place 2"),
                 qPrintable(error));
        QCOMPARE(g_server
                     ->sql("SELECT format_type(atttypid, NULL) FROM pg_attribute WHERE attrelid = "
                           "'zidari_records'::regclass AND attname = 'body'")
                     .value_or(""),
                 QString("text"));
        QCOMPARE(Rows("length(body) = 20"), 1);
    }

    // sslmode=require over TCP to a server without TLS fails and says so; without it, the same
    // connection works (so it is TLS that failed).
    void sslRequiredOverTcpWithoutTlsFails() {
        if (g_server->tcpPort() <= 0) QSKIP("no TCP port");
        QString error;
        RecordDatabase plain(Config(g_server->tcpConnection(PgServer::Station)));
        QCOMPARE(plain.Add(Line(Run("T-1", true, Start(1, 0))), Soon(), error),
                 RecordDatabase::Added::New);
        RecordDatabase tls(Config(g_server->tcpConnection(PgServer::Station) + "?sslmode=require"));
        QCOMPARE(tls.Add(Line(Run("T-2", true, Start(1, 1))), Soon(), error),
                 RecordDatabase::Added::Failed);
        QVERIFY2(error.startsWith("the records database zidari on 127.0.0.1: "), qPrintable(error));
        QVERIFY2(error.contains("SSL"), qPrintable(error));
        QCOMPARE(Rows(), 1);
    }

    // The report's counts, kept as records arrive, against a hand-counted table and against the
    // counting of the history itself, by day and by shift; a late record (a spool replayed a
    // week later) lands in its month and its counts, and changes which run of its unit was first.
    // The same whether the records arrive one at a time or all in one batch (a unit's runs, the
    // late one and two months together).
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
        const QList<QJsonObject> records = {Run("A", true, Start(1, 0)),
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
                "\",\"2026-12-01\",\"4\",\"3\",\"2\",\"75.0\",\"2\"",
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
        QCOMPARE(Rows("tableoid = 'zidari_records_2026_11'::regclass"), 1);
    }

    // The interlock, from the database: a failed run is no obstacle, a flashed one is (with when
    // and where), and another image is an update.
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
        history = station.SerialHistory("'; DROP TABLE zidari_units; --", ImageA, Soon(), error);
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
        QVERIFY(!station.Release(release, "op", Soon(), error));
        QVERIFY2(error.contains("permission denied for function zidari_release"),
                 qPrintable(error));
        QVERIFY2(engineer.Release(release, "ann", Soon(), error), qPrintable(error));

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
        QVERIFY(!engineer.Release(release, "ann", Soon(), error));
        QVERIFY2(error.contains("not released again"), qPrintable(error));

        const auto units = engineer.UnitsFlashedWith(ImageA, Soon(), error);
        QVERIFY2(units, qPrintable(error));
        QCOMPARE(units->size(), 2);
        QCOMPARE(units->first().serial, QString("P-1"));
        QCOMPARE(units->first().fixture, QString("F1"));

        // Two releases that share their first 8 digits: a prefix must tell them apart.
        release.sha256 = "abcdef01" + QString(56, '1');
        release.lines.clear();
        QVERIFY2(engineer.Release(release, "ann", Soon(), error), qPrintable(error));
        release.sha256 = "abcdef01" + QString(56, '2');
        QVERIFY2(engineer.Release(release, "ann", Soon(), error), qPrintable(error));
        QVERIFY(!engineer.Recall("abcdef01", "ann", "x", Soon(), error));
        QVERIFY2(error.contains("give more of its digits"), qPrintable(error));
        QVERIFY(!engineer.Recall("0123456789", "ann", "x", Soon(), error));
        QVERIFY2(error.contains("no released image"), qPrintable(error));
        state = station.ReleaseState(release.sha256, "any line", Soon(), error);
        QVERIFY(state && state->forLine && state->release.lines.isEmpty());

        const auto releases = engineer.ListReleases(Soon(), error);
        QVERIFY2(releases, qPrintable(error));
        QCOMPARE(releases->size(), 3);
        QCOMPARE(g_server
                     ->sql("SELECT string_agg(kind || ' ' || coalesce(serial, '-') || ' ' || "
                           "role || ' ' || coalesce(account, '-') || ' ' || coalesce(why, '-'), "
                           "'; ' ORDER BY id) FROM zidari_audit WHERE kind <> 'setup'")
                     .value_or(""),
                 QString("release - engineer1 ann ECO 17; override P-1 station1 op the unit was "
                         "reworked; recall - engineer1 ann bricks units; release - engineer1 ann "
                         "ECO 17; release - engineer1 ann ECO 17"));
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
        QVERIFY2(engineer.Release(release, "ann", Soon(), error), qPrintable(error));
        QVERIFY(engineer.Recall(ImageB, "ann", "wrong part", Soon(), error));
        QVERIFY(QTest::qWaitFor([&] { return !heard.isEmpty(); }, 10000));
        QCOMPARE(heard, QStringList{ImageB});
    }

    // The audit of every chain: sound, it names nothing but each chain's extent; after one row
    // is removed, edited or put in behind the programs' backs, it names that row.
    void theAuditNamesWhatWasTamperedWith_data() {
        QTest::addColumn<QString>("tamper"); // %1: the chain; %2: the forged line, if any
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("seq");
        QTest::addColumn<QString>("what");
        QTest::newRow("sound") << ""
                               << "" << 0 << "";
        QTest::newRow("a record deleted")
            << "DELETE FROM zidari_records WHERE chain_id = '%1' AND seq = 3"
            << "removed" << 3 << "places 3 to 3 of this chain are missing";
        QTest::newRow("the first record deleted")
            << "DELETE FROM zidari_records WHERE chain_id = '%1' AND seq = 1"
            << "removed" << 1 << "the records before place 2";
        QTest::newRow("a body edited")
            << "UPDATE zidari_records SET body = replace(body::text, '\"flashed\"', "
               "'\"step failed\"')::json WHERE chain_id = '%1' AND seq = 2"
            << "edited" << 2 << "its SHA-256 differs";
        QTest::newRow("a body edited into one that cannot be read")
            << "UPDATE zidari_records SET body = regexp_replace(body::text, '\"start\":\"[^\"]*', "
               "'\"start\":\"soon')::json, record_sha256 = encode(sha256(convert_to("
               "regexp_replace(body::text, '\"start\":\"[^\"]*', '\"start\":\"soon'), "
               "'UTF8')), 'hex') WHERE chain_id = '%1' AND seq = 2"
            << "edited" << 2 << "its body cannot be read";
        QTest::newRow("a column edited")
            << "UPDATE zidari_records SET serial = 'X-9' WHERE chain_id = '%1' AND seq = 4"
            << "edited" << 4 << "a column disagrees with its body: serial";
        QTest::newRow("a body taken away, a column edited")
            << "UPDATE zidari_records SET body = NULL, serial = 'X-9' WHERE chain_id = '%1' AND "
               "seq = 3"
            << "edited" << 3 << "its body is gone";
        QTest::newRow("a record without a body put at the chain's end")
            << "INSERT INTO zidari_records SELECT (jsonb_populate_record(NULL::zidari_records, "
               "to_jsonb(r) || jsonb_build_object('record_id', gen_random_uuid(), 'seq', 6, "
               "'prev_sha256', r.record_sha256, 'record_sha256', repeat('a', 64), 'body', "
               "NULL))).* FROM zidari_records AS r WHERE r.chain_id = '%1' AND r.seq = 5"
            << "edited" << 6 << "its body is gone";
        QTest::newRow("a record replaced")
            << "DELETE FROM zidari_records WHERE chain_id = '%1' AND seq = 2; SELECT "
               "zidari_add_record('%2')"
            << "edited" << 2 << "not the one this record vouches for";
        QTest::newRow("a record inserted")
            << "SELECT zidari_add_record('%2')"
            << "inserted" << 2 << "2 records claim place 2 of this chain";
        QTest::newRow("an audit row deleted") << "DELETE FROM zidari_audit WHERE kind = 'release'"
                                              << "inserted" << -1 << "has no audit row";
        QTest::newRow("an audit row removed from its chain")
            << "DELETE FROM zidari_audit WHERE kind = 'setup'"
            << "removed" << -1 << "the audit rows before row 2 are missing";
        QTest::newRow("an audit row edited")
            << "UPDATE zidari_audit SET why = 'nothing to see' WHERE kind = 'release'"
            << "edited" << -1 << "audit row";
        QTest::newRow("a release added by hand")
            << "INSERT INTO zidari_releases (sha256, name, size, released_by, released_at) "
               "VALUES (repeat('c', 64), 'c.rad', 10, 'mallory', now())"
            << "inserted" << -1 << "has no audit row";
    }
    void theAuditNamesWhatWasTamperedWith() {
        QFETCH(QString, tamper);
        QFETCH(QString, kind);
        QFETCH(int, seq);
        QFETCH(QString, what);
        Computer pc1("pc1"), pc2("pc2");
        RecordDatabase station(As(PgServer::Station)), engineer(As(PgServer::Engineer));
        QString error;
        for (int n = 1; n <= 5; ++n)
            QCOMPARE(station.Add(pc1.next(Run(QString("A-%1").arg(n), true, Start(1, n))), Soon(),
                                 error),
                     RecordDatabase::Added::New);
        for (int n = 1; n <= 3; ++n)
            QCOMPARE(station.Add(pc2.next(Run(QString("B-%1").arg(n), true, Start(1, n), "F2")),
                                 Soon(), error),
                     RecordDatabase::Added::New);
        RecordDatabase::ReleaseInfo release{ImageA, "r.rad", 1500, {}, {}, "ECO", {}, {}, {}, {}};
        QVERIFY2(engineer.Release(release, "ann", Soon(), error), qPrintable(error));
        // A forged record for place 2 of pc1's chain, with the right prev.
        Computer forger = pc1;
        forger.seq = 1;
        forger.prev = Hex(pc1.lines[0]);
        const QString forged = forger.next(Run("A-2", false, Start(1, 2)));
        if (!tamper.isEmpty())
            QVERIFY(g_server->sql(QString(tamper).replace("%1", pc1.chain).replace("%2", forged)));

        const auto findings = engineer.Audit(Soon(), error);
        QVERIFY2(findings, qPrintable(error));
        QList<RecordDatabase::Finding> problems;
        QStringList chains;
        for (const auto& finding : *findings) {
            if (finding.problem()) problems << finding;
            if (finding.kind == "chain") chains << finding.chainId;
            // Every record here came with its chain.
            QVERIFY2(finding.kind != "unchained", qPrintable(finding.what));
        }
        QCOMPARE(chains.size(), 2);
        QVERIFY(chains.contains(pc2.chain));
        if (kind.isEmpty()) {
            QVERIFY2(problems.isEmpty(), qPrintable(problems.value(0).what));
            return;
        }
        // Every problem is about that one row, and one of them says how.
        QVERIFY(!problems.isEmpty());
        bool said = false;
        for (const auto& problem : problems) {
            QCOMPARE(problem.kind, kind);
            said |= problem.what.contains(what);
            if (seq > 0) {
                QCOMPARE(problem.chainId, pc1.chain);
                QCOMPARE(problem.seq, qint64(seq));
            }
            if (kind == "inserted" && seq > 0)
                QCOMPARE(problem.recordId,
                         QJsonDocument::fromJson(forged.toUtf8())["record_id"].toString());
        }
        QVERIFY2(said, qPrintable(problems.first().what));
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
            << "UPDATE zidari_records SET serial = 'X-9' WHERE chain_id = '%1' AND seq = 2" << 2
            << "a column disagrees with its body: serial";
        QTest::newRow("its block size edited")
            << "UPDATE zidari_records SET block_size = 512 WHERE chain_id = '%1' AND seq = 3" << 3
            << "a column disagrees with its body: block_size";
        QTest::newRow("a record beside them edited")
            << "UPDATE zidari_records SET outcome = 'flashed' WHERE chain_id = '%1' AND seq = 4"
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

    // Retention drops whole months; the audit tells them from records removed, and the counts
    // and the interlock keep them.
    void retentionDropsWholeMonths() {
        Computer pc("pc1");
        RecordDatabase station(As(PgServer::Station)), owner(As(PgServer::Owner)),
            engineer(As(PgServer::Engineer));
        QString error;
        const QStringList starts = {"2020-01-10T08:00:00.000Z", "2020-01-20T08:00:00.000Z",
                                    "2020-02-10T08:00:00.000Z", "2021-05-01T08:00:00.000Z",
                                    "2021-05-02T08:00:00.000Z"};
        for (int n = 0; n < starts.size(); ++n)
            QCOMPARE(station.Add(pc.next(Run(QString("K-%1").arg(n + 1), true, starts[n])), Soon(),
                                 error),
                     RecordDatabase::Added::New);
        QVERIFY(!owner.DropMonthsBefore(QDate::currentDate().addMonths(1), "dba", Soon(), error));
        QVERIFY(!engineer.DropMonthsBefore(QDate(2020, 3, 1), "ann", Soon(), error));
        QVERIFY2(error.contains("permission denied"), qPrintable(error));
        QCOMPARE(owner.DropMonthsBefore(QDate(2020, 3, 1), "dba", Soon(), error), 2);
        QCOMPARE(Rows(), 2);
        QCOMPARE(
            g_server->sql("SELECT why FROM zidari_audit WHERE kind = 'retention'").value_or(""),
            QString("dropped the months before 2020-03-01: 2020-01, 2020-02 (3 records)"));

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
        QVERIFY2(counts && counts->size() == 5, qPrintable(error));

        // A record removed after retention is still named.
        QVERIFY(g_server->sql("DELETE FROM zidari_records WHERE seq = 4"));
        findings = engineer.Audit(Soon(), error);
        QVERIFY2(findings, qPrintable(error));
        QStringList problems;
        for (const auto& f : *findings)
            if (f.problem()) problems << f.kind + " " + QString::number(f.seq);
        QCOMPARE(problems, QStringList{"removed 4"});
    }
};

int main(int argc, char* argv[]) {
    IsolatedHome home;
    QCoreApplication app(argc, argv);
    PgServer server(PgServer::Options{.tcp = true});
    g_server = &server;
    const EnvGuard passFile("PGPASSFILE", server.passFile());
    TestDatabase test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_database.moc"
