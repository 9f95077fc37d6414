// The records database's schema as its DBA and a hostile role next door see it, on a real
// PostgreSQL server of the test's own whose database belongs to a role with CREATEROLE and no
// more, as the README has it: psql and the program set it up from the same files; every object
// is its owner's and says what it is for; nothing a role plants in public runs in anyone's
// session, the setup's included; every table, column and function tried by every role; the
// schema's version checked; and databases of version 1 (as its programs made them) and of
// version 2 (as today's fixture of its setup makes them) upgraded by the owner, rows, chains and
// counts kept, the audit clean after but for what it must name.
#include <QCoreApplication>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>

#include "chainedrecords.h"
#include "factoryrecords.h"
#include "pgconnection.h"
#include "pgserver.h"
#include "recorddatabase.h"
#include "recordschema.h"
#include "recordsconfig.h"
#include "report.h"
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

// A role of the test's own, in no group, that may log in (with the password of passFile()).
constexpr const char* Stranger = "stranger";
// The role a line computer of version 1 logged in as, which made the tables.
constexpr const char* LineOne = "line1";

void MakeRole(const QString& role, const QString& more = {}) {
    QVERIFY(g_server->sql(QStringLiteral("DO $$ BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE "
                                         "rolname = '%1') THEN CREATE ROLE %1 LOGIN PASSWORD "
                                         "'%2' %3; END IF; END $$")
                              .arg(role, PgServer::Password, more)));
}

// The two ways the owner sets up: the program's (zidari-release --setup) and psql's.
enum class Way { Program, Psql };

// Sets up (or upgrades) as `role` the one way or the other; what the setup said, or why not.
std::optional<QString> SetUp(Way way, QString& error, const QString& role = PgServer::Owner) {
    if (way == Way::Psql) {
        const auto said = g_server->sqlFile(role, ZIDARI_SQL_DIR "/setup.sql", &error);
        return said ? std::optional<QString>(said->section('\n', -1)) : std::nullopt;
    }
    RecordDatabase owner(As(role));
    return owner.Setup("dba", Soon(), error);
}

// Every problem the audit finds, as "kind seq record: what".
QStringList Problems(QString* error = nullptr) {
    RecordDatabase reader(As(PgServer::Reader));
    QString trouble;
    const auto findings = reader.Audit(Soon(), trouble);
    if (!findings) return {"(the audit failed: " + trouble + ")"};
    QStringList found;
    for (const auto& f : *findings)
        if (f.problem())
            found << QStringLiteral("%1 %2 %3: %4").arg(f.kind).arg(f.seq).arg(f.recordId, f.what);
    if (error) *error = trouble;
    return found;
}

// The names every function the programs or the schema call goes by: the words before a "("
// in sql/ and in the programs' sources.
QStringList CalledNames() {
    QStringList files;
    for (const QString& folder : {QStringLiteral(ZIDARI_SQL_DIR)})
        for (QDirIterator it(folder, {"*.sql"}, QDir::Files, QDirIterator::Subdirectories);
             it.hasNext();)
            files << it.next();
    for (const QString& folder : {QStringLiteral(ZIDARI_SOURCE_DIR "/src/records"),
                                  QStringLiteral(ZIDARI_SOURCE_DIR "/apps/zidari-release")})
        for (QDirIterator it(folder, {"*.cpp"}, QDir::Files, QDirIterator::Subdirectories);
             it.hasNext();)
            files << it.next();
    static const QRegularExpression call(QStringLiteral("\\b([a-z_][a-z0-9_]*)\\s*\\("));
    QStringList names;
    for (const QString& path : files) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) continue;
        const QString text = QString::fromUtf8(file.readAll());
        for (auto it = call.globalMatch(text); it.hasNext();) {
            const QString name = it.next().captured(1);
            if (!names.contains(name)) names << name;
        }
    }
    return names;
}

// Plants, as `role`, a function in public for every function of pg_catalog and of zidari that
// `names` names, of each arity, with every argument text, integer or bigint and with the very
// types of each: each would be chosen for a call whose arguments fit it better (an untyped
// literal, an integer for a bigint) wherever public is on the search path. Each counts its
// calls in public.shadow_ran, which no transaction's end takes back.
bool Plant(const QString& role, const QStringList& names, QString& error) {
    const QString list = "ARRAY['" + names.join("','") + "']";
    const QString plant = QStringLiteral(R"(
DO $plant$
DECLARE
    o record;
    args text;
BEGIN
    FOR o IN SELECT p.proname, p.pronargs, p.proretset, p.prorettype,
                    format_type(p.prorettype, NULL) AS result,
                    pg_get_function_identity_arguments(p.oid) AS own
             FROM pg_proc AS p
             WHERE p.pronamespace IN ('pg_catalog'::regnamespace,
                                      coalesce(to_regnamespace('zidari'), 0))
               AND p.proname = ANY (%1) AND p.prokind = 'f' AND p.pronargs <= 10 LOOP
        FOREACH args IN ARRAY ARRAY[
            array_to_string(array_fill('text'::text, ARRAY[o.pronargs]), ', '),
            array_to_string(array_fill('integer'::text, ARRAY[o.pronargs]), ', '),
            array_to_string(array_fill('bigint'::text, ARRAY[o.pronargs]), ', '), o.own] LOOP
            BEGIN
                EXECUTE format('CREATE OR REPLACE FUNCTION public.%I(%s) RETURNS %s%s '
                               'LANGUAGE plpgsql AS %L', o.proname, args,
                               CASE WHEN o.proretset THEN 'SETOF ' ELSE '' END, o.result,
                               'BEGIN PERFORM pg_catalog.nextval(''public.shadow_ran''::regclass); '
                               'RETURN' || CASE WHEN o.proretset OR o.prorettype = 'void'::regtype
                                                THEN '' ELSE ' NULL' END || '; END');
            EXCEPTION WHEN others THEN
                NULL; -- a shadow that cannot be made (a polymorphic result, a type it lacks)
            END;
        END LOOP;
    END LOOP;
END
$plant$)")
                              .arg(list);
    return g_server->sqlAs(role, plant, &error).has_value();
}

// How often a planted function has run: 0 when none ever did.
int ShadowCalls() {
    return Sql("SELECT CASE WHEN is_called THEN last_value ELSE 0 END FROM public.shadow_ran")
        .toInt();
}

// What a database of version 2 holds, row by row, as comparable text; `schema` and `prefix`
// name where its tables are ("public", "zidari_" before the upgrade; "zidari", "" after).
QStringList Contents(const QString& schema, const QString& prefix) {
    const QString t = schema + "." + prefix;
    QStringList found;
    for (const QString& query :
         {QStringLiteral("SELECT string_agg(concat_ws('|', record_id, start_utc, chain_id, seq, "
                         "prev_sha256, record_sha256, body::text, serial, outcome, log), E'\\n' "
                         "ORDER BY start_utc, record_id) FROM %1records"),
          QStringLiteral("SELECT string_agg(concat_ws('|', kind, period, line, fixture, computer, "
                         "image_name, image_sha256, units, flashed, failed, first_pass, repeats), "
                         "E'\\n' ORDER BY group_key) FROM %1counts"),
          QStringLiteral("SELECT string_agg(concat_ws('|', group_key, serial, first_start, "
                         "first_flashed, flashed, failed), E'\\n' ORDER BY group_key, serial) "
                         "FROM %1unit_periods"),
          QStringLiteral("SELECT string_agg(concat_ws('|', serial, image_sha256, runs, "
                         "flashed_runs, last_flashed, line, fixture, computer), E'\\n' ORDER BY "
                         "serial, image_sha256) FROM %1units"),
          QStringLiteral("SELECT string_agg(row_to_json(x)::text, E'\\n' ORDER BY x.id) FROM "
                         "%1releases AS x"),
          QStringLiteral("SELECT string_agg(row_to_json(x)::text, E'\\n' ORDER BY x.id) FROM "
                         "%1recalls AS x"),
          QStringLiteral("SELECT string_agg(concat_ws('|', id, at, kind, sha256, role, why, "
                         "prev_sha256, row_sha256), E'\\n' ORDER BY id) FROM %1audit"),
          QStringLiteral("SELECT string_agg(row_to_json(x)::text, E'\\n' ORDER BY x.month, "
                         "x.chain_id) FROM %1retention AS x")})
        found << Sql(query.arg(t));
    return found;
}

} // namespace

Q_DECLARE_METATYPE(Way)

class TestSchema : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        if (!g_server->running()) QFAIL(qPrintable("no PostgreSQL server: " + g_server->trouble()));
        QVERIFY(g_server->reset()); // the group roles and the tests' login roles
        MakeRole(Stranger);
        MakeRole(LineOne);
    }
    void init() {
        QVERIFY(g_server->start());
        QVERIFY(g_server->recreate());
    }

    // psql and the program run the same files in the same order: sql/setup.sql lists what
    // RecordSchema runs; the migrations are numbered from 1 to the version the programs write,
    // each recording itself under its own file's name.
    void psqlAndTheProgramRunTheSameFiles() {
        QFile driver(ZIDARI_SQL_DIR "/setup.sql");
        QVERIFY(driver.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(driver.readAll());
        QStringList listed;
        static const QRegularExpression include(QStringLiteral("^\\\\ir (\\S+)$"),
                                                QRegularExpression::MultilineOption);
        for (auto it = include.globalMatch(text); it.hasNext();)
            listed << it.next().captured(1);
        QStringList run;
        int migrations = 0;
        for (const RecordSchema::File& file : RecordSchema::Files()) {
            run << file.path;
            const int version = RecordSchema::MigrationVersion(file.path);
            if (version == 0) continue;
            QCOMPARE(version, ++migrations);
            const QString name = file.path.section('/', 1).mid(5).chopped(4);
            QVERIFY2(file.sql.contains(QStringLiteral("INSERT INTO zidari.migrations (version, "
                                                      "name) VALUES (%1, '%2');")
                                           .arg(version)
                                           .arg(name)
                                           .toUtf8()),
                     qPrintable(file.path));
            QVERIFY2(text.contains(QStringLiteral("WHERE version = %1) AS run").arg(version)),
                     qPrintable(file.path));
        }
        QCOMPARE(listed, run);
        QCOMPARE(migrations, RecordSchema::Version);
        QVERIFY(text.contains(QStringLiteral("set_config('zidari.setup_version', '%1', false)")
                                  .arg(RecordSchema::Version)));
    }

    // Once set up, everything in zidari is zidari_owner's and says what it is for (\d+, \df+);
    // every function pins its search path, but for the readers the audit inlines, which name
    // everything with its schema; every function that acts for a caller pins it.
    void everyObjectIsTheOwnersAndExplained() {
        QString error;
        QVERIFY2(SetUp(Way::Psql, error), qPrintable(error));
        QCOMPARE(Sql("SELECT string_agg(c.relname, ', ') FROM pg_class AS c WHERE c.relnamespace = "
                     "'zidari'::regnamespace AND c.relkind IN ('r', 'p') AND c.relname !~ "
                     "'^records_' AND obj_description(c.oid, 'pg_class') IS NULL"),
                 QString());
        QCOMPARE(Sql("SELECT string_agg(p.proname, ', ') FROM pg_proc AS p WHERE p.pronamespace = "
                     "'zidari'::regnamespace AND obj_description(p.oid, 'pg_proc') IS NULL"),
                 QString());
        QCOMPARE(Sql("SELECT string_agg(r.rolname, ', ') FROM pg_roles AS r WHERE r.rolname LIKE "
                     "'zidari\\_%' AND shobj_description(r.oid, 'pg_authid') IS NULL"),
                 QString());
        QVERIFY(Sql("SELECT obj_description('zidari'::regnamespace, 'pg_namespace')").size() > 20);
        QCOMPARE(Sql("SELECT count(*) FROM pg_roles WHERE rolname LIKE 'zidari\\_%'"),
                 QString("4"));
        QCOMPARE(Sql("SELECT string_agg(x.name, ', ') FROM (SELECT c.relname AS name FROM "
                     "pg_class AS c WHERE c.relnamespace = 'zidari'::regnamespace AND c.relowner "
                     "<> 'zidari_owner'::regrole UNION ALL SELECT p.proname FROM pg_proc AS p "
                     "WHERE p.pronamespace = 'zidari'::regnamespace AND p.proowner <> "
                     "'zidari_owner'::regrole) AS x"),
                 QString());
        QCOMPARE(Sql("SELECT string_agg(p.proname, ', ' ORDER BY p.proname) FROM pg_proc AS p "
                     "WHERE p.pronamespace = 'zidari'::regnamespace AND NOT coalesce("
                     "'search_path=pg_catalog, pg_temp' = ANY (p.proconfig), false)"),
                 QString("group_key, readable, record_of, record_of_lenient"));
        QCOMPARE(Sql("SELECT count(*) FROM pg_proc AS p WHERE p.pronamespace = "
                     "'zidari'::regnamespace AND p.prosecdef AND NOT coalesce('search_path="
                     "pg_catalog, pg_temp' = ANY (p.proconfig), false)"),
                 QString("0"));
        // Nothing of the records is left in public but version 2's sign for its programs.
        QCOMPARE(Sql("SELECT string_agg(c.relname, ', ') FROM pg_class AS c WHERE c.relnamespace "
                     "= 'public'::regnamespace"),
                 QString("zidari_schema"));
        QCOMPARE(Sql("SELECT version FROM public.zidari_schema"), QString("3"));
    }

    // A role that may create in public plants a function there for every function the programs
    // and the schema call, before the setup and again after it: nothing planted runs, in the
    // setup's session, the programs' sessions of every role, or the functions that act as the
    // owner. The plants are live: a session that leaves public on its search path runs them.
    void nothingPlantedRunsInAnySession_data() {
        QTest::addColumn<QString>("grant"); // who may create in public, as the superuser made it
        QTest::addColumn<QString>("kept");  // what the setup could not revoke, in its words
        QTest::newRow("a line computer's role may")
            << "GRANT CREATE ON SCHEMA public TO station1"
            << "CREATE on schema public revoked from station1";
        QTest::newRow("PUBLIC may, as on PostgreSQL 14 and before")
            << "ALTER SCHEMA public OWNER TO postgres; GRANT CREATE ON SCHEMA public TO PUBLIC"
            << "CREATE on schema public could not be revoked from PUBLIC";
    }
    void nothingPlantedRunsInAnySession() {
        QFETCH(QString, grant);
        QFETCH(QString, kept);
        QVERIFY(g_server->sql(grant));
        QVERIFY(g_server->sql("CREATE SEQUENCE public.shadow_ran; GRANT USAGE, UPDATE ON SEQUENCE "
                              "public.shadow_ran TO PUBLIC"));
        const QStringList names = CalledNames();
        QVERIFY2(names.contains("convert_to") && names.contains("pg_advisory_xact_lock") &&
                     names.contains("nextval") && names.contains("set_config") &&
                     names.contains("add_records") && names.contains("audit_append"),
                 qPrintable(names.join(' ')));
        QString error;
        QVERIFY2(Plant(PgServer::Station, names, error), qPrintable(error));
        const int planted = Sql("SELECT count(*) FROM pg_proc WHERE pronamespace = "
                                "'public'::regnamespace")
                                .toInt();
        QVERIFY2(planted > 200, qPrintable(QString::number(planted)));

        const auto said = SetUp(Way::Psql, error);
        QVERIFY2(said, qPrintable(error));
        QVERIFY2(said->contains(kept), qPrintable(*said));
        QCOMPARE(ShadowCalls(), 0);
        // The DBA grants it again, or could not revoke it: planted anew, over the schema's own
        // function names too.
        QVERIFY(g_server->sql(grant));
        QVERIFY2(Plant(PgServer::Station, names, error), qPrintable(error));
        // Live: a session with public on its search path runs them.
        QVERIFY(g_server->sqlAs(PgServer::Station, "SELECT convert_to('x', 'UTF8'), "
                                                   "pg_advisory_xact_lock(7217001)"));
        QVERIFY(ShadowCalls() > 0);
        QVERIFY(g_server->sql("SELECT setval('public.shadow_ran', 1, false)"));
        QCOMPARE(ShadowCalls(), 0);

        // Every act of every program, as each role.
        RecordDatabase station(As(PgServer::Station)), other(As(PgServer::OtherStation)),
            engineer(As(PgServer::Engineer)), reader(As(PgServer::Reader)),
            owner(As(PgServer::Owner));
        Computer pc1("pc1"), pc2("pc2");
        QCOMPARE(station.Add(pc1.next(Run("SH-1", true, Start(1, 0))), Soon(), error),
                 RecordDatabase::Added::New);
        QVERIFY2(station.AddMany({pc1.next(Run("SH-2", false, Start(1, 1))),
                                  pc1.next(Run("SH-2", true, Start(1, 2)))},
                                 Soon(), error),
                 qPrintable(error));
        QCOMPARE(other.Add(pc2.next(Run("SH-3", true, Start(1, 3), "F2")), Soon(), error),
                 RecordDatabase::Added::New);
        QCOMPARE(other.Add(Computer("pc1").next(Run("SH-4", true, Start(1, 4))), Soon(), error),
                 RecordDatabase::Added::Refused);
        QVERIFY2(station.Anchor(pc1.head(), Soon(), error), qPrintable(error));
        QVERIFY2(station.SerialHistory("SH-1", ImageA, Soon(), error), qPrintable(error));
        QVERIFY2(
            station.Override({ImageA, "SH-1", "Line 2", "F1", "pc1", "again"}, "op", Soon(), error),
            qPrintable(error));
        QCOMPARE(station.AddLeaseEvent({ImageA, "Line 2", "pc1", "op", "under the lease",
                                        QDateTime::currentDateTimeUtc()},
                                       Soon(), error),
                 RecordDatabase::Added::New);
        RecordDatabase::ReleaseInfo release{ImageA, "r.rad", 1500, {}, {"Line 2"},
                                            "ECO",  {},      {},   {}, {}};
        QVERIFY2(engineer.Release(release, RecordDatabase::Lines::New, "ann", Soon(), error),
                 qPrintable(error));
        release.lines = {"Line 3"};
        QVERIFY2(engineer.Release(release, RecordDatabase::Lines::Add, "ann", Soon(), error),
                 qPrintable(error));
        QVERIFY2(station.ReleaseState(ImageA, "Line 2", Soon(), error), qPrintable(error));
        QVERIFY2(engineer.Recall(ImageA.left(8), "ann", "bad", Soon(), error), qPrintable(error));
        QVERIFY2(engineer.ListReleases(Soon(), error), qPrintable(error));
        QVERIFY2(engineer.UnitsFlashedWith(ImageA, Soon(), error), qPrintable(error));
        QVERIFY2(reader.ReportCounts(true, Soon(), error), qPrintable(error));
        QVERIFY2(reader.Audit(Soon(), error), qPrintable(error));
        QVERIFY2(owner.DropMonthsBefore(QDate(2020, 1, 1), "dba", Soon(), error),
                 qPrintable(error));
        // The DBA's own acts in psql, with public on its search path.
        QVERIFY2(g_server->sqlAs(PgServer::Owner, "SELECT zidari.bind_computer('pc2', 'station2')",
                                 &error),
                 qPrintable(error));
        QVERIFY2(SetUp(Way::Program, error), qPrintable(error));
        QVERIFY2(SetUp(Way::Psql, error), qPrintable(error));
        QCOMPARE(Problems(), QStringList{});
        QCOMPARE(ShadowCalls(), 0);
        QCOMPARE(Sql("SELECT count(*) FROM zidari.recalls"), QString("1"));
    }

    // Every table (each month's too), every column and every function of the schema, as the
    // catalog lists them, tried by every role: each does what its group may and nothing else,
    // and each refusal is the permission check's own (SQLSTATE 42501).
    void everyRoleTriesEveryTableColumnAndFunction_data() {
        QTest::addColumn<QString>("role");
        QTest::addColumn<QStringList>("reads");
        QTest::addColumn<QStringList>("calls");
        const QStringList readable = {
            "records",    "units",         "counts",         "unit_periods",
            "releases",   "recalls",       "audit",          "audit_head",
            "retention",  "computers",     "chains",         "anchors",
            "migrations", "zidari_schema", "fixture_states", "fixture_state_log",
            "hourly",     "failures",      "watch_settings", "watches",
            "alarms"};
        const QStringList reader = {"release_state", "list_releases",    "units_flashed_with",
                                    "audit_check",   "audit_bodies",     "audit_chains",
                                    "e10_class",     "watch_settings_of"};
        QTest::newRow("a line computer")
            << PgServer::Station << QStringList{"migrations", "zidari_schema"}
            << QStringList{"add_record",        "add_records", "anchor",      "serial_history",
                           "release_state",     "override",    "lease_event", "report_state",
                           "acknowledge_alarm", "line_alarms"};
        QTest::newRow("a reader") << PgServer::Reader << readable << reader;
        QTest::newRow("an engineer")
            << PgServer::Engineer << readable
            << reader + QStringList{"release", "recall", "acknowledge_alarm", "set_watch"};
        QTest::newRow("a role in no group") << Stranger << QStringList{} << QStringList{};
    }
    void everyRoleTriesEveryTableColumnAndFunction() {
        QFETCH(QString, role);
        QFETCH(QStringList, reads);
        QFETCH(QStringList, calls);
        QString error;
        QVERIFY2(SetUp(Way::Psql, error), qPrintable(error));
        RecordDatabase station(As(PgServer::Station));
        QCOMPARE(station.Add(Line(Run("R-1", true, Start(1, 0))), Soon(), error),
                 RecordDatabase::Added::New);
        const auto tables = g_server->sql(
            "SELECT c.relnamespace::regnamespace || '.' || c.relname || ' ' || c.relname || ' ' || "
            "string_agg(a.attname, ' ' "
            "ORDER BY a.attnum) FROM pg_class AS c JOIN pg_attribute AS a ON a.attrelid = c.oid "
            "AND a.attnum > 0 AND NOT a.attisdropped WHERE c.relkind IN ('r', 'p') AND "
            "(c.relnamespace = 'zidari'::regnamespace OR c.oid = 'public.zidari_schema'::regclass) "
            "GROUP BY c.oid ORDER BY 1");
        const auto functions = g_server->sql(
            "SELECT p.proname || ' ' || coalesce((SELECT string_agg('NULL::' || CASE WHEN t = "
            "'anyelement'::regtype THEN 'text' ELSE format_type(t, NULL) END, ', ' ORDER BY n) "
            "FROM unnest(p.proargtypes::oid[]) WITH ORDINALITY AS u (t, n)), '') FROM pg_proc AS "
            "p WHERE p.pronamespace = 'zidari'::regnamespace ORDER BY 1");
        QVERIFY(tables && functions);
        struct Try {
            QString statement;
            bool allowed;
        };
        QList<Try> tries = {
            {"SET ROLE zidari_owner", false},
            {"CREATE TABLE zidari.mine (x int)", false},
            {"CREATE FUNCTION zidari.mine() RETURNS int LANGUAGE sql AS 'SELECT 1'", false},
            {"CREATE TABLE public.mine (x int)", false},
            {"CREATE FUNCTION public.mine() RETURNS int LANGUAGE sql AS 'SELECT 1'", false},
            {"ALTER TABLE zidari.records ADD COLUMN mine int", false},
            {"COMMENT ON TABLE zidari.audit IS 'mine'", false},
            {"DROP TABLE zidari.audit", false},
            {"GRANT zidari_owner TO " + role, false},
            {"REVOKE zidari_station FROM station2", false}};
        int tablesTried = 0, columnsTried = 0, functionsTried = 0;
        for (const QString& row : tables->split('\n', Qt::SkipEmptyParts)) {
            const QStringList words = row.split(' ');
            const QString table = words[0], name = words[1];
            const bool reading = reads.contains(name);
            tries << Try{"SELECT count(*) FROM " + table, reading}
                  << Try{"INSERT INTO " + table + " DEFAULT VALUES", false}
                  << Try{"DELETE FROM " + table, false} << Try{"TRUNCATE " + table, false};
            for (const QString& column : words.mid(2)) {
                tries << Try{QStringLiteral("SELECT %1 FROM %2 LIMIT 1").arg(column, table),
                             reading}
                      << Try{QStringLiteral("UPDATE %1 SET %2 = DEFAULT").arg(table, column),
                             false};
                ++columnsTried;
            }
            ++tablesTried;
        }
        for (const QString& row : functions->split('\n', Qt::SkipEmptyParts)) {
            const QString name = row.section(' ', 0, 0);
            tries << Try{"SELECT zidari." + name + "(" + row.section(' ', 1) + ")",
                         calls.contains(name)};
            ++functionsTried;
        }
        QVERIFY2(tablesTried >= 16 && columnsTried >= 120 && functionsTried >= 29,
                 qPrintable(QString("%1 tables, %2 columns, %3 functions")
                                .arg(tablesTried)
                                .arg(columnsTried)
                                .arg(functionsTried)));
        PgConnection connection(As(role));
        QStringList wrong;
        for (const Try& t : tries) {
            PgError failure;
            const bool done =
                connection.Query(t.statement.toUtf8().constData(), {}, Soon(), failure).has_value();
            // An allowed call may fail for its NULL arguments, never for want of a grant.
            const bool refused = !done && failure.sqlState == "42501";
            if (t.allowed ? refused : !refused)
                wrong << t.statement + ": " + (done ? QStringLiteral("done") : failure.message);
        }
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join('\n')));
    }

    // The schema's version, checked on connecting: none, older and newer each stop the program
    // with what to do; the owner's setup upgrades an older one and refuses a newer one.
    void theSchemaVersionIsChecked_data() {
        QTest::addColumn<QString>("made");
        QTest::addColumn<QString>("message");
        QTest::newRow("no schema") << ""
                                   << "the records database zidari on this computer has no ZIDARI "
                                      "schema yet: its owner makes it with zidari-release --setup";
        QTest::newRow("version 2")
            << "v2"
            << "the records database zidari on this computer: its schema is version 2; this "
               "program writes version 4: its owner upgrades it with zidari-release --setup";
        QTest::newRow("a version from the future")
            << "INSERT INTO zidari.migrations (version, name) VALUES (5, 'future')"
            << "the records database zidari on this computer: its schema version 5 is newer than "
               "this program's 4: update this program; records wait in the spool";
    }
    void theSchemaVersionIsChecked() {
        QFETCH(QString, made);
        QFETCH(QString, message);
        QString error;
        if (made == "v2") {
            QVERIFY2(
                g_server->sqlFile(PgServer::Owner, ZIDARI_FIXTURES_DIR "/schema-v2.sql", &error),
                qPrintable(error));
        } else if (!made.isEmpty()) {
            QVERIFY2(SetUp(Way::Psql, error), qPrintable(error));
            QVERIFY(g_server->sql(made));
        }
        RecordDatabase station(As(PgServer::Station));
        QCOMPARE(station.Add(Line(Run("V-1", true, Start(1, 0))), Soon(), error),
                 RecordDatabase::Added::Failed);
        QCOMPARE(error, message);
        QVERIFY(!station.SerialHistory("V-1", ImageA, Soon(), error));
        QCOMPARE(error, message);
        const bool future = message.contains("newer");
        QCOMPARE(SetUp(Way::Program, error).has_value(), !future);
        if (future) {
            QVERIFY2(error.contains("newer than this setup's 4"), qPrintable(error));
            return;
        }
        QCOMPARE(station.Add(Line(Run("V-1", true, Start(1, 0))), Soon(), error),
                 RecordDatabase::Added::New);
    }

    // A setup that lacks a right says which, and how to grant it; nothing is changed.
    void aMissingRightSaysWhatToGrant_data() {
        QTest::addColumn<QString>("before"); // as the superuser
        QTest::addColumn<QString>("role");   // who sets up
        QTest::addColumn<QString>("said");
        QTest::newRow("the database's owner without CREATEROLE")
            << "ALTER ROLE zidari NOCREATEROLE" << PgServer::Owner
            << "it needs CREATEROLE to make and grant the group roles (a superuser can give it: "
               "ALTER ROLE zidari CREATEROLE)";
        QTest::newRow("a role that does not own the database")
            << "" << Stranger
            << "the role stranger may not set up the database zidari, which it does not own (a "
               "superuser can make it the owner: ALTER DATABASE zidari OWNER TO stranger)";
        QTest::newRow("version 1's tables made by a superuser")
            << "CREATE TABLE public.zidari_schema (version integer NOT NULL); INSERT INTO "
               "public.zidari_schema VALUES (1); CREATE TABLE public.zidari_records (record_id "
               "uuid PRIMARY KEY, start_utc timestamptz NOT NULL, outcome text NOT NULL)"
            << PgServer::Owner
            << "belongs to the role postgres, which made it, and the role zidari may not act as it "
               "to hand it over (a superuser can let it: GRANT postgres TO zidari; or set up as a "
               "superuser)";
    }
    void aMissingRightSaysWhatToGrant() {
        QFETCH(QString, before);
        QFETCH(QString, role);
        QFETCH(QString, said);
        const auto restore = qScopeGuard([] { g_server->sql("ALTER ROLE zidari CREATEROLE"); });
        if (!before.isEmpty()) QVERIFY(g_server->sql(before));
        const QString tables = "SELECT count(*) FROM pg_class WHERE relnamespace = "
                               "'public'::regnamespace";
        const QString was = Sql(tables);
        for (const Way way : {Way::Program, Way::Psql}) {
            QString error;
            QVERIFY(!SetUp(way, error, role));
            QVERIFY2(error.contains(said), qPrintable(error));
            QCOMPARE(Sql(tables), was);
            QCOMPARE(Sql("SELECT count(*) FROM pg_namespace WHERE nspname = 'zidari' AND EXISTS "
                         "(SELECT FROM pg_class WHERE relnamespace = pg_namespace.oid AND "
                         "relname = 'records')"),
                     QString("0"));
        }
    }

    // A database of version 1, made as its programs made it (the first line computer's role
    // made the tables in public and every line computer wrote its rows), upgraded by the
    // database's owner the one way or the other: its rows kept, counted and asked as if they had
    // arrived one by one; the line role can make nothing in public any more, and is told so;
    // every migration recorded.
    void aVersionOneDatabaseIsUpgraded_data() {
        QTest::addColumn<Way>("way");
        QTest::newRow("by the program") << Way::Program;
        QTest::newRow("by psql") << Way::Psql;
    }
    void aVersionOneDatabaseIsUpgraded() {
        QFETCH(Way, way);
        QVERIFY(g_server->sql(QStringLiteral("GRANT CREATE ON SCHEMA public TO %1").arg(LineOne)));
        QString error;
        QVERIFY2(g_server->sqlFile(LineOne, ZIDARI_FIXTURES_DIR "/schema-v1.sql", &error),
                 qPrintable(error));
        const QList<QJsonObject> records = {
            Run("U-1", false, Start(1, 0)), Run("U-1", true, Start(1, 1)),
            Run("U-2", true, Start(1, 2)), Run("", false, Start(1, 3)),
            Run("U-3", true, "2026-11-30T23:59:00.000Z")};
        for (const QJsonObject& r : records)
            QVERIFY2(g_server->sqlAs(
                         LineOne,
                         QStringLiteral(
                             "INSERT INTO zidari_records (record_id, start_utc, duration_s, "
                             "com, device, baud, image_name, image_size, image_sha256, outcome, "
                             "result, line, fixture, shift, serial, computer, os_user, log) "
                             "VALUES ('%1', '%2', 12.5, 3, '/dev/ttyUSB0', 38400, 'r.rad', 1500, "
                             "'%3', '%4', '%5', 'Line 2', '%6', 'A', NULLIF('%7', ''), 'pc1', "
                             "'op', '[\"x\"]') ON CONFLICT (record_id) DO NOTHING")
                             .arg(r["record_id"].toString(), r["start"].toString(),
                                  r["image"]["sha256"].toString(), r["outcome"].toString(),
                                  r["result"].toString(), r["fixture"].toString(),
                                  r["serial"].toString()),
                         &error),
                     qPrintable(error));

        const auto said = SetUp(way, error);
        QVERIFY2(said, qPrintable(error));
        QVERIFY2(said->contains(
                     "migrations applied: 0002-partitioned-records, 0003-own-schema, 0004-floor") &&
                     said->contains("CREATE on schema public revoked from line1"),
                 qPrintable(*said));
        QCOMPARE(Sql("SELECT string_agg(version || ' ' || name || ' ' || coalesce(applied_by, "
                     "'-'), ', ' ORDER BY version) FROM zidari.migrations"),
                 QString("1 baseline -, 2 partitioned-records zidari, 3 own-schema zidari, "
                         "4 floor zidari"));
        QCOMPARE(Sql("SELECT count(*) FROM zidari.records WHERE os_user = 'op' AND log = "
                     "'[\"x\"]' AND body IS NULL AND sender IS NULL"),
                 QString::number(records.size()));
        QCOMPARE(Sql("SELECT string_agg(tableoid::regclass::text, ',' ORDER BY "
                     "tableoid::regclass::text) FROM (SELECT DISTINCT tableoid FROM "
                     "zidari.records) AS t"),
                 QString("zidari.records_2026_11,zidari.records_2026_12"));
        QCOMPARE(Sql("SELECT string_agg(relname, ',') FROM pg_class WHERE relnamespace = "
                     "'public'::regnamespace"),
                 QString("zidari_schema"));
        QVERIFY(!g_server->sqlAs(LineOne, "CREATE TABLE public.zidari_records (x int)"));
        QVERIFY(!g_server->sqlAs(LineOne, "SELECT count(*) FROM zidari.records"));

        RecordDatabase reader(As(PgServer::Reader)), station(As(PgServer::Station));
        for (const auto period : {Report::Period::Day, Report::Period::Shift}) {
            const auto rows = Report::FromDatabase(reader, period, Soon(), error);
            QVERIFY2(rows, qPrintable(error));
            QCOMPARE(Report::Csv(*rows), Report::Csv(Report::FromRecords(records, period)));
        }
        const auto history = station.SerialHistory("U-1", ImageA, Soon(), error);
        QVERIFY2(history && history->flashed, qPrintable(error));
        QCOMPARE(history->attempts, 2);
        // Counted on from there as records arrive, a line computer's role now binding its name.
        Computer pc1("pc1");
        QCOMPARE(station.Add(pc1.next(Run("U-2", true, Start(1, 9))), Soon(), error),
                 RecordDatabase::Added::New);
        const auto rows = Report::FromDatabase(reader, Report::Period::Day, Soon(), error);
        QVERIFY2(rows, qPrintable(error));
        QCOMPARE(rows->last().repeats, 1);
        // The audit cannot place the rows from version 1, and says how many there are.
        const auto findings = reader.Audit(Soon(), error);
        QVERIFY2(findings, qPrintable(error));
        QStringList kinds;
        for (const auto& finding : *findings) {
            kinds << finding.kind;
            if (finding.kind == "unchained")
                QVERIFY2(finding.what.startsWith("5 records carry no chain"),
                         qPrintable(finding.what));
        }
        QCOMPARE(kinds, (QStringList{"unchained", "chain"}));
    }

    // A database of version 2, as today's fixture of its setup makes it and its programs filled
    // it (two line computers, one of which slipped a record into the other's name, as version 2
    // let it; releases, a recall, an override, a month dropped by retention), upgraded by the
    // owner the one way or the other: every row, chain and count as it was; the audit clean but
    // for the record from another role, which it names; an edit of a release made before is seen
    // from now on; the line computers go on, each as itself.
    void aVersionTwoDatabaseIsUpgraded_data() {
        QTest::addColumn<Way>("way");
        QTest::newRow("by the program") << Way::Program;
        QTest::newRow("by psql") << Way::Psql;
    }
    void aVersionTwoDatabaseIsUpgraded() {
        QFETCH(Way, way);
        QString error;
        QVERIFY2(g_server->sqlFile(PgServer::Owner, ZIDARI_FIXTURES_DIR "/schema-v2.sql", &error),
                 qPrintable(error));
        const auto as = [&](const QString& role, const QString& statement,
                            const QList<PgParam>& params = {}) {
            PgConnection connection(As(role));
            PgError failure;
            const auto done =
                connection.Query(statement.toUtf8().constData(), params, Soon(), failure);
            if (!done) qWarning("%s: %s", qPrintable(statement), qPrintable(failure.message));
            return done.has_value();
        };
        const char* add = "SELECT public.zidari_add_record($1::text)";
        Computer pc1("pc1"), pc2("pc2"), posing("pc1");
        QVERIFY(as(PgServer::Station, add, {pc1.next(Run("W-0", true, "2020-01-05T08:00:00Z"))}));
        for (int n = 1; n <= 3; ++n)
            QVERIFY(as(PgServer::Station, add,
                       {pc1.next(Run(QString("W-%1").arg(n), n != 2, Start(1, n)))}));
        QVERIFY(as(PgServer::Station, add, {pc1.next(Run("W-2", true, Start(1, 4)))}));
        for (int n = 1; n <= 2; ++n)
            QVERIFY(as(PgServer::OtherStation, add,
                       {pc2.next(Run(QString("X-%1").arg(n), true, Start(2, n), "F2"))}));
        QVERIFY(as(PgServer::OtherStation, add, {posing.next(Run("P-1", true, Start(2, 5)))}));
        QVERIFY(as(PgServer::Engineer,
                   "SELECT public.zidari_release($1::text, 'r.rad', 1500, 327441, "
                   "ARRAY['Line 2']::text[], 'ann', 'ECO 17')",
                   {ImageA}));
        QVERIFY(as(PgServer::Engineer,
                   "SELECT public.zidari_release($1::text, 'b.rad', 2000, NULL::bigint, "
                   "NULL::text[], 'ann', NULL::text)",
                   {ImageB}));
        QVERIFY(as(PgServer::Engineer, "SELECT public.zidari_recall($1::text, 'ann', 'bad')",
                   {ImageB}));
        QVERIFY(as(PgServer::Station,
                   "SELECT public.zidari_override($1::text, 'W-1', 'Line 2', 'F1', 'pc1', 'op', "
                   "'reworked')",
                   {ImageA}));
        QVERIFY(
            as(PgServer::Owner, "SELECT public.zidari_drop_months_before('2020-02-01', 'dba')"));
        const QStringList before = Contents("public", "zidari_");
        QCOMPARE(before[0].count('\n'), 6); // 7 records: a month of them dropped
        QVERIFY(!before[6].isEmpty());

        const auto said = SetUp(way, error);
        QVERIFY2(said, qPrintable(error));
        QVERIFY2(said->contains("migrations applied: 0003-own-schema, 0004-floor"),
                 qPrintable(*said));
        // The floor's counts of the records already there, as they would have been kept.
        QCOMPARE(Sql("SELECT coalesce(sum(runs), 0) || ' ' || coalesce(sum(failed), 0) FROM "
                     "zidari.hourly WHERE fixture = ''"),
                 Sql("SELECT count(*) || ' ' || count(*) FILTER (WHERE outcome = 'step failed') "
                     "FROM zidari.records WHERE line IS NOT NULL AND outcome IN ('flashed', "
                     "'step failed') AND start_utc >= now() - interval '56 days'"));
        QCOMPARE(Contents("zidari", "").mid(0, 6), before.mid(0, 6));
        // The audit table kept its rows; the setup added a row for each release and recall
        // (their whole rows, now hashed) and its own.
        const QStringList audit = Contents("zidari", "")[6].split('\n');
        QCOMPARE(audit.mid(0, before[6].count('\n') + 1), before[6].split('\n'));
        QCOMPARE(Sql("SELECT string_agg(kind, ',' ORDER BY id) FROM zidari.audit WHERE id > "
                     "(SELECT max(id) FROM zidari.audit WHERE kind = 'retention')"),
                 QString("release,release,recall,setup"));
        QCOMPARE(Contents("zidari", "")[7], before[7]);
        QCOMPARE(Sql("SELECT string_agg(version || ' ' || coalesce(applied_by, '-'), ', ' ORDER "
                     "BY version) FROM zidari.migrations"),
                 QString("1 -, 2 -, 3 zidari, 4 zidari"));
        QCOMPARE(Sql("SELECT version FROM public.zidari_schema"), QString("3"));
        QCOMPARE(Sql("SELECT count(*) FROM pg_proc WHERE pronamespace = 'public'::regnamespace"),
                 QString("0"));

        // Only the record that came from another role in pc1's name is amiss.
        const QString posed = QJsonDocument::fromJson(posing.lines.first())["record_id"].toString();
        QCOMPARE(Problems(),
                 QStringList{"sender 1 " + posed +
                             ": it came from the role station2, but names the computer pc1, "
                             "which sends as the role station1"});
        // Each computer goes on as itself; the one that posed may no more.
        RecordDatabase station(As(PgServer::Station)), other(As(PgServer::OtherStation));
        QCOMPARE(station.Add(pc1.next(Run("W-3", true, Start(3, 0))), Soon(), error),
                 RecordDatabase::Added::New);
        QCOMPARE(other.Add(pc2.next(Run("X-3", true, Start(3, 1), "F2")), Soon(), error),
                 RecordDatabase::Added::New);
        QCOMPARE(other.Add(posing.next(Run("P-2", true, Start(3, 2))), Soon(), error),
                 RecordDatabase::Added::Refused);
        QCOMPARE(Problems().size(), 1);
        RecordDatabase reader(As(PgServer::Reader));
        const auto counts = reader.ReportCounts(false, Soon(), error);
        QVERIFY2(counts, qPrintable(error));
        int units = 0;
        for (const auto& c : *counts)
            units += c.units;
        QCOMPARE(units, 9);
        // A release made before the upgrade: an edit of it is seen from now on.
        QVERIFY(g_server->sql("UPDATE zidari.releases SET lines = '{Line 2,Line 9}' WHERE sha256 "
                              "= '" +
                              ImageA + "'"));
        QCOMPARE(Problems().size(), 2);
    }

    // Bodies kept as text by an early setup of version 2: the upgrade makes them json, each the
    // very text it was, and the audit finds them as they were. One edited by hand into no JSON
    // cannot be kept as json: the setup names the record that holds it and changes nothing, its
    // evidence included.
    void earlyVersionTwoBodiesBecomeJson_data() {
        QTest::addColumn<bool>("edited");
        QTest::newRow("as written") << false;
        QTest::newRow("one edited into no JSON") << true;
    }
    void earlyVersionTwoBodiesBecomeJson() {
        QFETCH(bool, edited);
        QString error;
        QVERIFY2(g_server->sqlFile(PgServer::Owner, ZIDARI_FIXTURES_DIR "/schema-v2.sql", &error),
                 qPrintable(error));
        Computer pc1("pc1");
        for (int n = 1; n <= 3; ++n)
            QVERIFY(g_server->sqlAs(
                PgServer::Station,
                "SELECT public.zidari_add_record('" +
                    QString(pc1.next(Run(QString("J-%1").arg(n), true, Start(1, n)))) + "')"));
        QVERIFY(g_server->sql("ALTER TABLE public.zidari_records ALTER COLUMN body TYPE text"));
        if (edited)
            QVERIFY(g_server->sql("UPDATE public.zidari_records SET body = left(body, 20) WHERE "
                                  "seq = 2"));
        const auto said = SetUp(Way::Program, error);
        if (edited) {
            QVERIFY(!said);
            QVERIFY2(error.contains("no JSON") && error.contains(pc1.ids()[1]) &&
                         error.contains("place 2"),
                     qPrintable(error));
            QCOMPARE(Sql("SELECT format_type(atttypid, NULL) FROM pg_attribute WHERE attrelid = "
                         "'public.zidari_records'::regclass AND attname = 'body'"),
                     QString("text"));
            QCOMPARE(Sql("SELECT count(*) FROM public.zidari_records WHERE length(body) = 20"),
                     QString("1"));
            QCOMPARE(Sql("SELECT count(*) FROM pg_class WHERE relnamespace = "
                         "'zidari'::regnamespace AND relname = 'records'"),
                     QString("0"));
            return;
        }
        QVERIFY2(said, qPrintable(error));
        QCOMPARE(Sql("SELECT format_type(atttypid, NULL) FROM pg_attribute WHERE attrelid = "
                     "'zidari.records'::regclass AND attname = 'body'"),
                 QString("json"));
        for (const QByteArray& line : pc1.lines)
            QCOMPARE(Sql(QString("SELECT count(*) FROM zidari.records WHERE body::text = '%1' AND "
                                 "record_sha256 = '%2'")
                             .arg(QString::fromUtf8(line).replace("'", "''"), Hex(line))),
                     QString("1"));
        QCOMPARE(Problems(), QStringList{});
    }
};

ZIDARI_PG_TEST_MAIN(QCoreApplication, TestSchema, (PgServer::Options{}), PgPasswords::ServersFile)

#include "tst_schema.moc"
