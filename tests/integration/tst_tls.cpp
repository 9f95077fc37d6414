// The records over TLS, against a real PostgreSQL server of the test's own that takes TCP with
// TLS only, with certificates made by openssl when it starts: a line computer that logs in with
// its client certificate and no password anywhere, the server verified by its name; and every
// wrong setting a factory's IT can make (a wrong CA, a wrong host name, a missing, revoked or
// foreign client certificate, a key others can read, no TLS at all) refused in words that say
// what failed and show no secret, the record kept in the spool until the settings are right.
#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QUrl>
#include <QUuid>

#include "flashprocess.h"
#include "image.h"
#include "pgconnection.h"
#include "pgserver.h"
#include "recorddatabase.h"
#include "recordsconfig.h"
#include "simprocess.h"
#include "testenv.h"

namespace {

QDeadlineTimer Soon() { return QDeadlineTimer(10000); }

RecordsConfig Config(const QString& text) {
    QString error;
    const auto config = RecordsConfig::Parse(text, error);
    if (!config) qFatal("%s", qPrintable(error));
    return *config;
}

QString Encoded(const QString& path) { return QString::fromLatin1(QUrl::toPercentEncoding(path)); }

// The line computer's connection string as its IT gives it, with `change` put in place of the
// parameter of the same name (or added), and a parameter given as "name=" left out.
QString LineComputer(const QStringList& changes = {}) {
    const QString station = PgServer::CertStation;
    QList<std::pair<QString, QString>> parameters = {
        {"sslmode", "verify-full"},
        {"sslrootcert", g_server->tlsFile("ca.crt")},
        {"sslcert", g_server->tlsFile(station + ".crt")},
        {"sslkey", g_server->tlsFile(station + ".key")}};
    QString authority = QStringLiteral("%1@127.0.0.1:%2").arg(station).arg(g_server->tcpPort());
    for (const QString& change : changes) {
        const QString name = change.section('=', 0, 0), value = change.section('=', 1);
        if (name == "authority") {
            authority = value;
            continue;
        }
        parameters.removeIf([&](const auto& p) { return p.first == name; });
        if (!value.isEmpty()) parameters.append({name, value});
    }
    QStringList query;
    for (const auto& [name, value] : parameters)
        query << name + "=" + Encoded(value);
    return QStringLiteral("postgresql://%1/zidari?%2").arg(authority, query.join('&'));
}

QByteArray Record(const QString& serial) {
    return QJsonDocument(
               QJsonObject{{"record_id", QUuid::createUuid().toString(QUuid::WithoutBraces)},
                           {"start", "2026-12-01T08:00:00.000Z"},
                           {"computer", "line7-pc"},
                           {"outcome", "flashed"},
                           {"serial", serial},
                           {"log", QJsonArray{"done"}}})
        .toJson(QJsonDocument::Compact);
}

int Rows(const QString& where = "true") {
    return g_server->sql("SELECT count(*) FROM zidari.records WHERE " + where)
        .value_or("-1")
        .toInt();
}

// What no message may show: the key's and the passwords' text.
void VerifyNoSecret(const QString& said) {
    const QByteArray key = ReadFile(g_server->tlsFile(QString(PgServer::CertStation) + ".key"));
    for (const QByteArray& line : key.split('\n'))
        if (line.size() > 20) QVERIFY2(!said.contains(QString::fromLatin1(line)), qPrintable(said));
    QVERIFY2(!said.contains("PRIVATE KEY"), qPrintable(said));
    QVERIFY2(!said.contains(PgServer::Password), qPrintable(said));
}

} // namespace

class TestTls : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        if (!g_server->running()) QFAIL(qPrintable("no PostgreSQL server: " + g_server->trouble()));
    }
    void init() {
        QVERIFY(g_server->start());
        QVERIFY(g_server->reset());
    }

    // Over TLS, the server verified by name: a line computer by its certificate, with no
    // password anywhere (its role has none, and no password file exists), and a role that
    // uses a password; each session is encrypted, and the records name who sent them.
    void aLineComputerLogsInOverTls_data() {
        QTest::addColumn<QString>("connection");
        QTest::addColumn<QString>("role");
        QTest::addColumn<QString>("clientName"); // the client certificate's subject, if any
        QTest::newRow("by its certificate alone")
            << LineComputer() << PgServer::CertStation << "/CN=line7";
        QTest::newRow("by its password")
            << LineComputer({QStringLiteral("authority=%1@127.0.0.1:%2")
                                 .arg(PgServer::Station)
                                 .arg(g_server->tcpPort()),
                             "sslcert=", "sslkey=", "passfile=" + g_server->passFile()})
            << PgServer::Station << "";
        QTest::newRow("no sslmode: verify-full all the same")
            << LineComputer({"sslmode="}) << PgServer::CertStation << "/CN=line7";
        QTest::newRow("by the name localhost")
            << LineComputer({QStringLiteral("authority=%1@localhost:%2")
                                 .arg(PgServer::CertStation)
                                 .arg(g_server->tcpPort())})
            << PgServer::CertStation << "/CN=line7";
    }
    void aLineComputerLogsInOverTls() {
        QFETCH(QString, connection);
        QFETCH(QString, role);
        QFETCH(QString, clientName);
        RecordDatabase database(Config(connection));
        QString error;
        QCOMPARE(database.Add(Record("TLS-1"), Soon(), error), RecordDatabase::Added::New);
        const auto history = database.SerialHistory("TLS-1", "", Soon(), error);
        QVERIFY2(history, qPrintable(error));
        QCOMPARE(Rows("sender = '" + role + "'"), 1);

        PgConnection session(Config(connection));
        PgError failure;
        const auto found = session.Query(
            "SELECT s.ssl, coalesce(s.client_dn, ''), current_user FROM pg_stat_ssl AS s "
            "WHERE s.pid = pg_backend_pid()",
            {}, Soon(), failure);
        QVERIFY2(found, qPrintable(failure.message));
        QVERIFY(found->flag(0, 0));
        QCOMPARE(found->text(0, 1), clientName);
        QCOMPARE(found->text(0, 2), role);
    }

    // Each wrong setting is refused before any record is sent, in words that name what failed
    // and show no secret; the record is not refused for it (it waits for the settings to be
    // mended), and goes in once they are.
    void aWrongSettingIsRefusedAndSaid_data() {
        QTest::addColumn<QString>("connection");
        QTest::addColumn<QString>("said");
        const QString station = PgServer::CertStation;
        QTest::newRow("the server's certificate checked against another CA")
            << LineComputer({"sslrootcert=" + g_server->tlsFile("other-ca.crt")})
            << "the server's certificate could not be verified with the CA certificate " +
                   g_server->tlsFile("other-ca.crt") + " (sslrootcert)";
        QTest::newRow("a host name the server's certificate does not carry")
            << LineComputer({QStringLiteral("authority=%1@records.factory.example:%2")
                                 .arg(station)
                                 .arg(g_server->tcpPort()),
                             "hostaddr=127.0.0.1"})
            << "does not match host name \"records.factory.example\"";
        QTest::newRow("no client certificate")
            << LineComputer({"sslcert=", "sslkey="})
            << "this computer sent no certificate: ~/.postgresql/postgresql.crt (sslcert) names "
               "none";
        QTest::newRow("a client certificate file that is not there")
            << LineComputer({"sslcert=" + g_server->tlsFile("line9.crt")})
            << "this computer sent no certificate: " + g_server->tlsFile("line9.crt") +
                   " (sslcert) names none, or a file that is not there";
        QTest::newRow("a revoked client certificate")
            << LineComputer({"sslcert=" + g_server->tlsFile(station + "-revoked.crt"),
                             "sslkey=" + g_server->tlsFile(station + "-revoked.key")})
            << "the server refuses this computer's certificate " +
                   g_server->tlsFile(station + "-revoked.crt") +
                   " (sslcert): its CA has revoked it";
        QTest::newRow("a client certificate from another CA")
            << LineComputer({"sslcert=" + g_server->tlsFile(station + "-other-ca.crt"),
                             "sslkey=" + g_server->tlsFile(station + "-other-ca.key")})
            << "the server does not trust the CA that signed this computer's certificate " +
                   g_server->tlsFile(station + "-other-ca.crt");
        QTest::newRow("another line computer's certificate")
            << LineComputer({"sslcert=" + g_server->tlsFile("line8.crt"),
                             "sslkey=" + g_server->tlsFile("line8.key")})
            << "certificate authentication failed for user \"line7\" (the name (CN) in this "
               "computer's certificate " +
                   g_server->tlsFile("line8.crt") + " (sslcert) is not the user";
        QTest::newRow("a client key others can read")
            << LineComputer({"sslkey=" + g_server->tlsFile("open.key")})
            << "has group or world access";
        QTest::newRow("the CA's file missing")
            << LineComputer({"sslrootcert=" + g_server->tlsFile("no-such-ca.crt")})
            << "root certificate file";
        QTest::newRow("no sslmode, and no CA to verify the server with")
            << LineComputer({"sslmode=", "sslrootcert="}) << "root certificate file";
        QTest::newRow("no TLS at all") << LineComputer({"sslmode=disable"}) << "no encryption";
    }
    void aWrongSettingIsRefusedAndSaid() {
        QFETCH(QString, connection);
        QFETCH(QString, said);
        const QString open = g_server->tlsFile("open.key");
        QFile::remove(open);
        QVERIFY(QFile::copy(g_server->tlsFile(QString(PgServer::CertStation) + ".key"), open));
        QVERIFY(QFile::setPermissions(open, QFile::ReadOwner | QFile::WriteOwner |
                                                QFile::ReadGroup | QFile::ReadOther));

        const QByteArray record = Record("TLS-2");
        RecordDatabase database(Config(connection));
        QString error;
        QCOMPARE(database.Add(record, Soon(), error), RecordDatabase::Added::Failed);
        QVERIFY2(error.startsWith("the records database zidari on "), qPrintable(error));
        QVERIFY2(error.contains(said), qPrintable(error));
        VerifyNoSecret(error);
        QVERIFY(!database.SerialHistory("TLS-2", "", Soon(), error));
        QCOMPARE(Rows(), 0);

        RecordDatabase mended(Config(LineComputer()));
        QCOMPARE(mended.Add(record, Soon(), error), RecordDatabase::Added::New);
        QCOMPARE(Rows(), 1);
    }

    // zidari-flash on a line computer whose TLS settings are wrong: the unit is flashed, the
    // warning says why its record waits, and the record goes in, none lost and none twice, with
    // the next run once the settings are right.
    void aRecordWaitsUntilTheSettingsAreRight_data() {
        QTest::addColumn<QString>("connection");
        QTest::addColumn<QByteArray>("said");
        const QString station = PgServer::CertStation;
        QTest::newRow("the server's certificate checked against another CA")
            << LineComputer({"sslrootcert=" + g_server->tlsFile("other-ca.crt")})
            << QByteArray("the server's certificate could not be verified");
        QTest::newRow("no client certificate") << LineComputer({"sslcert=", "sslkey="})
                                               << QByteArray("this computer sent no certificate");
        QTest::newRow("a revoked client certificate")
            << LineComputer({"sslcert=" + g_server->tlsFile(station + "-revoked.crt"),
                             "sslkey=" + g_server->tlsFile(station + "-revoked.key")})
            << QByteArray("its CA has revoked it");
    }
    void aRecordWaitsUntilTheSettingsAreRight() {
        QFETCH(QString, connection);
        QFETCH(QByteArray, said);
        FlashProcess flash(MakeImage(1500, 91));
        QProcessEnvironment env = flash.process.processEnvironment();
        env.insert("ZIDARI_RECORDS", connection);
        env.insert("PGPASSFILE", flash.folder() + "/no-password-here");
        flash.process.setProcessEnvironment(env);
        const auto unit = [&](const QString& serial) {
            SimProcess sim({"--no-pace", "--start", "isp"});
            return flash.run({"--port", sim.link(), "--no-flash-command", "--serial", serial});
        };
        QCOMPARE(unit("TLS-3"), 0);
        QVERIFY2(flash.err.contains("wait in") && flash.err.contains(said), flash.err);
        QVERIFY2(flash.out.contains("[WARN] The records database was not asked"), flash.out);
        VerifyNoSecret(QString::fromLocal8Bit(flash.out + flash.err));
        const QString spool = flash.folder() + "/state/zidari-update/unsent";
        QCOMPARE(QDir(spool).entryList(QDir::Files).size(), 1);
        QCOMPARE(Rows(), 0);

        env.insert("ZIDARI_RECORDS", LineComputer());
        flash.process.setProcessEnvironment(env);
        QCOMPARE(unit("TLS-4"), 0);
        QVERIFY2(!flash.err.contains("wait in"), flash.err);
        QVERIFY(QDir(spool).entryList(QDir::Files).isEmpty());
        QCOMPARE(Rows("sender = 'line7' AND serial IN ('TLS-3', 'TLS-4')"), 2);
        QCOMPARE(Rows(), 2);
    }
};

// No password anywhere: a login that works here works by its certificate (or by a passfile its
// connection string names).
ZIDARI_PG_TEST_MAIN(QCoreApplication, TestTls, (PgServer::Options{.tls = true}), PgPasswords::None)

#include "tst_tls.moc"
