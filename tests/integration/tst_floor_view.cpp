// zidari-floor as the line leader and the quality engineer use it: the real program on a
// PostgreSQL of the test's own, fed by line computers through the station's functions, looked
// at with Debian's Chromium headless. The pages show the states, counts, Pareto and charts as
// the records say, live; an alarm raised at twice the baseline shows and its acknowledgement
// too; a name a line computer sends stays text; a screenshot of each page is kept in the build
// folder (build/tests/floor-*.png). And the program as a service: HTTPS with a certificate, its
// exit statuses, SIGTERM, read-only, no secret, no other site's page on its socket.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>
#include <QWebSocket>

#include <csignal>
#include <random>

#include "chainedrecords.h"
#include "chromium.h"
#include "floorstatus.h"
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

// zidari-floor as systemd would run it, as the reader's role.
struct Floor {
    QProcess process;
    int port = 0;
    QString said;

    bool start(const QStringList& arguments = {"--port", "0"},
               const QString& role = PgServer::Reader, bool records = true) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("ZIDARI_RECORDS");
        if (records) env.insert("ZIDARI_RECORDS", g_server->connection(role));
        env.insert("PGPASSFILE", g_server->passFile());
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(ZIDARI_FLOOR_PATH), arguments);
        static const QRegularExpression serving(QStringLiteral("serving https?://[^:]+:(\\d+)/"));
        QDeadlineTimer deadline(60000);
        while (!deadline.hasExpired() && process.state() != QProcess::NotRunning) {
            process.waitForReadyRead(100);
            said += QString::fromUtf8(process.readAllStandardError());
            const auto match = serving.match(said);
            if (match.hasMatch()) {
                port = match.captured(1).toInt();
                return true;
            }
        }
        said += QString::fromUtf8(process.readAllStandardError());
        return false;
    }
    // Its exit status once it ends by itself; -1 when it does not.
    int ended() {
        if (process.state() != QProcess::NotRunning) process.waitForFinished(60000);
        if (process.state() != QProcess::NotRunning || process.exitStatus() != QProcess::NormalExit)
            return -1;
        said += QString::fromUtf8(process.readAllStandardError());
        return process.exitCode();
    }
    QString url(const QString& path = "/") const {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path);
    }
    ~Floor() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(10000);
        }
    }
};

// A line computer: reports its fixtures' states and sends its units' records.
struct LineComputer {
    Computer pc{"pc1"};
    int sent = 0;
    QDateTime from;

    LineComputer() {
        const QDateTime now = QDateTime::currentDateTimeUtc();
        from = QDateTime(now.date(), QTime(now.time().hour(), 0), Qt::UTC);
    }
    bool state(const QString& fixture, const QString& state, const QString& detail = {}) {
        PgConnection connection(As(PgServer::Station));
        PgError error;
        return connection
            .Query("SELECT zidari.report_state('pc1', 'Line 2', $1, $2, $3)",
                   {fixture, state, PgParam::OrNull(detail)}, Soon(), error)
            .has_value();
    }
    bool units(const QString& fixture, int count, bool failed, double seconds = 30,
               const QString& code = "no-answer", const QString& stage = "synchronisation") {
        QList<QByteArray> lines;
        for (int i = 0; i < count; ++i) {
            ++sent;
            QJsonObject run = Run(QStringLiteral("V-%1").arg(sent), !failed,
                                  from.addSecs(sent).toString(Qt::ISODateWithMs), fixture);
            run["duration_s"] = seconds;
            if (failed) {
                run["code"] = code;
                run["stage"] = stage;
            }
            lines << pc.next(run);
        }
        RecordDatabase station(As(PgServer::Station));
        QString error;
        const auto outcomes = station.AddMany(lines, Soon(), error);
        return outcomes && outcomes->size() == count;
    }
};

// Where the pictures are kept for a person to look at.
QString Picture(const QString& name) {
    QDir().mkpath(QStringLiteral(ZIDARI_SCREENSHOT_DIR));
    return QStringLiteral(ZIDARI_SCREENSHOT_DIR "/floor-%1.png").arg(name);
}

bool Keep(Chromium& browser, const QString& name) {
    const QByteArray png = browser.screenshot();
    QFile file(Picture(name));
    return png.startsWith("\x89PNG") && file.open(QIODevice::WriteOnly) && file.write(png) > 0;
}

QString Js(const QString& text) {
    return QString::fromUtf8(QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact))
        .mid(1)
        .chopped(1);
}

// The tile of a fixture on the page, as a JS expression.
QString TileOf(const QString& fixture) {
    return QStringLiteral("[...document.querySelectorAll('.tile')].find(t => "
                          "t.dataset.line === 'Line 2' && t.dataset.fixture === %1)")
        .arg(Js(fixture));
}

} // namespace

class TestFloorView : public QObject {
    Q_OBJECT

    Chromium m_browser;

private slots:
    void initTestCase() {
        if (!g_server->running()) QFAIL(qPrintable("no PostgreSQL server: " + g_server->trouble()));
        QVERIFY2(m_browser.start(1280, 1000), qPrintable(m_browser.trouble()));
    }
    void init() { QVERIFY(g_server->reset()); }

    // The day as the floor shows it: fixtures' states and how long, counts, the Pareto, the
    // charts as the records say; a change reaches the page by itself; the alarm of a fixture
    // failing at twice its baseline shows on the factory's page, its line's and its own, with
    // its control chart over the limit, and its acknowledgement shows who and why.
    void theFloorAsTheRecordsSayIt() {
        QVERIFY(g_server->sqlAs(PgServer::Engineer,
                                "SELECT zidari.set_watch('Line 2', 0.02, NULL, NULL, NULL, NULL, "
                                "NULL, NULL, 'ann')"));
        LineComputer pc;
        QVERIFY(pc.state("F1", "flashing"));
        QVERIFY(pc.state("F2", "no adapter", "plug the adapter in"));
        QVERIFY(pc.state("F3", "waiting for a unit"));
        QVERIFY(pc.units("F1", 40, false, 30));
        QVERIFY(pc.units("F3", 30, false, 33));
        QVERIFY(pc.units("F3", 3, true, 5, "read-back-differs", "read-back"));
        Floor floor;
        QVERIFY2(floor.start(), qPrintable(floor.said));

        QVERIFY(m_browser.open(floor.url()));
        QVERIFY2(m_browser.waitFor("document.body.dataset.ready === 'yes' && " + TileOf("F3") +
                                   " !== undefined"),
                 qPrintable(m_browser.trouble()));
        QCOMPARE(m_browser.evaluate(TileOf("F1") + ".dataset.state")->toString(),
                 QString("flashing"));
        QCOMPARE(m_browser.evaluate(TileOf("F2") + ".dataset.e10")->toString(),
                 QString("unscheduled down"));
        QVERIFY(m_browser.evaluate(TileOf("F2") + ".textContent")
                    ->toString()
                    .contains("plug the adapter in"));
        QCOMPARE(m_browser.evaluate(TileOf("F1") + ".dataset.units")->toString(), QString("40"));
        QVERIFY(m_browser.evaluate(TileOf("F3") + ".textContent")->toString().contains("90.9 %"));
        QCOMPARE(m_browser.evaluate("document.getElementById('pareto').dataset.rows")->toString(),
                 QString("[[\"read-back\",\"read-back-differs\",3]]"));
        QCOMPARE(
            m_browser.evaluate("window.floor.charts.hours.data.datasets[0].data.at(-1)")->toInt(),
            73);
        QCOMPARE(m_browser.evaluate("document.getElementById('alarms').hidden")->toBool(), true);
        QVERIFY(Keep(m_browser, "factory"));

        // Live: a fixture's change, and then its units failing at twice the baseline. The
        // alarm shows by itself (seeded: 4 % of 600 units).
        QVERIFY(pc.state("F2", "flashing"));
        QVERIFY2(m_browser.waitFor(TileOf("F2") + ".dataset.state === 'flashing'", 10000),
                 qPrintable(m_browser.trouble()));
        std::mt19937_64 random(30);
        std::bernoulli_distribution fails(0.04);
        for (int batch = 0; batch < 3; ++batch) {
            int failed = 0;
            for (int i = 0; i < 200; ++i)
                failed += fails(random);
            QVERIFY(pc.units("F2", 200 - failed, false, 31) && pc.units("F2", failed, true, 4));
        }
        QVERIFY2(m_browser.waitFor("document.querySelector('.alarm[data-fixture=\"F2\"]') !== "
                                   "null",
                                   10000),
                 qPrintable(m_browser.trouble()));
        QVERIFY(m_browser.evaluate(TileOf("F2") + ".classList.contains('alarmed')")->toBool());
        QVERIFY(
            m_browser.evaluate("document.querySelector('.alarm[data-fixture=\"F1\"]') === null")
                ->toBool());
        QVERIFY(Keep(m_browser, "factory-alarm"));

        // The fixture's own page: its control chart over the limit, its alarm not yet seen to.
        QVERIFY(m_browser.open(floor.url("/fixture?line=Line%202&fixture=F2")));
        QVERIFY2(m_browser.waitFor("window.floor.message && window.floor.message.place !== null "
                                   "&& document.querySelectorAll('#alarmlog tbody tr').length > 0"),
                 qPrintable(m_browser.trouble()));
        const double peak =
            m_browser
                .evaluate("Math.max(...JSON.parse(document.getElementById('control')."
                          "dataset.peaks))")
                ->toDouble();
        QVERIFY2(peak >= 3.5, qPrintable(QString::number(peak)));
        QCOMPARE(m_browser.evaluate("document.getElementById('control').dataset.limit")->toString(),
                 QString("3.5"));
        QVERIFY(m_browser.evaluate("document.querySelector('#alarmlog tbody tr').textContent")
                    ->toString()
                    .contains("not yet"));
        QVERIFY(Keep(m_browser, "fixture"));

        // Acknowledged on the board or with zidari-release: who and why, on the page at once.
        const QString id = Sql("SELECT max(id) FROM zidari.alarms WHERE fixture = 'F2'");
        QVERIFY(g_server->sqlAs(PgServer::Station, "SELECT zidari.acknowledge_alarm(" + id +
                                                       ", 'bob', 'pogo pins replaced')"));
        QVERIFY2(m_browser.waitFor("document.querySelector('#alarmlog tbody tr[data-alarm=\"" + id +
                                       "\"]').textContent.includes('by bob: pogo pins "
                                       "replaced')",
                                   10000),
                 qPrintable(m_browser.trouble()));

        // The line's page, and the factory's on a phone.
        QVERIFY(m_browser.open(floor.url("/line?line=Line%202")));
        QVERIFY2(m_browser.waitFor("window.floor.message && window.floor.message.place !== null "
                                   "&& document.querySelectorAll('#states tbody tr').length >= 4"),
                 qPrintable(m_browser.trouble()));
        QVERIFY(Keep(m_browser, "line"));
        QVERIFY(m_browser.resize(390, 844, true));
        QVERIFY(m_browser.open(floor.url()));
        QVERIFY(m_browser.waitFor("document.body.dataset.ready === 'yes'"));
        QVERIFY(Keep(m_browser, "factory-phone"));
        QVERIFY(m_browser.resize(1280, 1000));
    }

    // What a line computer sends is shown as text: a fixture named like markup stays its name,
    // and runs nothing.
    void aNameIsTextNotMarkup() {
        LineComputer pc;
        const QString name = "<img src=x onerror=\"window.pwned=1\">";
        QVERIFY(pc.state(name, "fixture check", "<b>bold</b>"));
        Floor floor;
        QVERIFY2(floor.start(), qPrintable(floor.said));
        QVERIFY(m_browser.open(floor.url()));
        QVERIFY2(m_browser.waitFor(TileOf(name) + " !== undefined"),
                 qPrintable(m_browser.trouble()));
        QVERIFY(m_browser.evaluate(TileOf(name) + ".textContent")->toString().contains(name));
        QCOMPARE(
            m_browser.evaluate("document.querySelectorAll('.tile img, .tile b').length")->toInt(),
            0);
        QVERIFY(m_browser.evaluate("window.pwned === undefined")->toBool());
    }

    // Read-only, and no secret: only GET is answered; the pages run no one else's script; the
    // socket names the database without its user; another site's page may not open it.
    void readOnlyAndNoSecret() {
        Floor floor;
        QVERIFY2(floor.start(), qPrintable(floor.said));
        QNetworkAccessManager web;
        QNetworkRequest request(QUrl(floor.url("/")));
        std::unique_ptr<QNetworkReply> got(web.get(request));
        QSignalSpy done(got.get(), &QNetworkReply::finished);
        QVERIFY(done.wait(30000));
        QCOMPARE(got->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
        QVERIFY(got->rawHeader("Content-Security-Policy").contains("default-src 'self'"));
        for (const char* verb : {"POST", "PUT", "DELETE"}) {
            std::unique_ptr<QNetworkReply> refused(
                web.sendCustomRequest(QNetworkRequest(QUrl(floor.url("/api/factory"))), verb, "x"));
            QSignalSpy ended(refused.get(), &QNetworkReply::finished);
            QVERIFY(ended.wait(30000));
            QVERIFY2(refused->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() >= 400,
                     verb);
        }
        QWebSocket own;
        QSignalSpy message(&own, &QWebSocket::textMessageReceived);
        own.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/live").arg(floor.port)));
        QVERIFY(message.wait(30000));
        const QString text = message.first().first().toString();
        QVERIFY2(!text.contains(PgServer::Reader) && !text.contains(PgServer::Password) &&
                     !text.contains("PGPASS") && !text.contains("postgresql://"),
                 qPrintable(text.left(400)));
        QCOMPARE(QJsonDocument::fromJson(text.toUtf8())["database"].toString(),
                 QString("the records database zidari on this computer"));

        QWebSocket stranger;
        QSignalSpy closed(&stranger, &QWebSocket::disconnected);
        QSignalSpy strangerHeard(&stranger, &QWebSocket::textMessageReceived);
        QNetworkRequest fromElsewhere(
            QUrl(QStringLiteral("ws://127.0.0.1:%1/live").arg(floor.port)));
        fromElsewhere.setRawHeader("Origin", "http://evil.example");
        stranger.open(fromElsewhere);
        QVERIFY(closed.wait(30000));
        QCOMPARE(strangerHeard.size(), 0);
    }

    // HTTPS with the factory's certificate: a browser that trusts its CA reads the pages; a key
    // others can read is refused before anything is served.
    void httpsWithACertificate() {
        QTemporaryDir dir;
        const QString crt = dir.filePath("floor.crt"), key = dir.filePath("floor.key");
        QCOMPARE(QProcess::execute("openssl",
                                   {"req", "-x509", "-newkey", "ec", "-pkeyopt",
                                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                                    "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                                    "-keyout", key, "-out", crt}),
                 0);
        QVERIFY(QFile::setPermissions(key, QFile::ReadOwner | QFile::WriteOwner));
        Floor floor;
        QVERIFY2(floor.start({"--port", "0", "--certificate", crt, "--key", key}),
                 qPrintable(floor.said));
        QVERIFY(floor.said.contains("serving https://127.0.0.1:"));
        QNetworkAccessManager web;
        QNetworkRequest request(
            QUrl(QStringLiteral("https://127.0.0.1:%1/api/factory").arg(floor.port)));
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates(QSslCertificate::fromPath(crt));
        request.setSslConfiguration(tls);
        QDeadlineTimer deadline(30000);
        int status = 0;
        while (status != 200 && !deadline.hasExpired()) { // 503 until the first read
            std::unique_ptr<QNetworkReply> got(web.get(request));
            QSignalSpy done(got.get(), &QNetworkReply::finished);
            QVERIFY(done.wait(30000));
            QCOMPARE(got->error() == QNetworkReply::ServiceUnavailableError ||
                         got->error() == QNetworkReply::NoError,
                     true);
            status = got->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            if (status == 200)
                QVERIFY(QJsonDocument::fromJson(got->readAll()).object().contains("places"));
            else
                QTest::qWait(100);
        }
        QCOMPARE(status, 200);

        QVERIFY(QFile::setPermissions(key, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                                               QFile::ReadOther));
        Floor open;
        QVERIFY(!open.start({"--port", "0", "--certificate", crt, "--key", key}));
        QCOMPARE(open.ended(), FloorStatus::CannotServe);
        QVERIFY2(open.said.contains("can be read by others"), qPrintable(open.said));
    }

    // The statuses a service's manager acts on, each with its reason on standard error.
    void exitStatuses_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("role");
        QTest::addColumn<bool>("records");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("said");
        QTest::newRow("no database named")
            << QStringList{"--port", "0"} << QString(PgServer::Reader) << false
            << FloorStatus::Usage << "ZIDARI_RECORDS does not name the records database";
        QTest::newRow("an unknown option")
            << QStringList{"--prot", "0"} << QString(PgServer::Reader) << true << FloorStatus::Usage
            << "Unknown option";
        QTest::newRow("not an address")
            << QStringList{"--listen", "floor.factory", "--port", "0"} << QString(PgServer::Reader)
            << true << FloorStatus::Usage << "--listen takes an IP";
        QTest::newRow("a role that may not read")
            << QStringList{"--port", "0"} << QString(PgServer::Station) << true
            << FloorStatus::DatabaseUnusable << "needs zidari_reader";
        QTest::newRow("Chart.js missing")
            << QStringList{"--port", "0", "--chart-js", "/nonexistent/chart.js"}
            << QString(PgServer::Reader) << true << FloorStatus::CannotServe
            << "cannot read Chart.js";
    }
    void exitStatuses() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, role);
        QFETCH(bool, records);
        QFETCH(int, status);
        QFETCH(QString, said);
        Floor floor;
        floor.start(arguments, role, records);
        QCOMPARE(floor.ended(), status);
        QVERIFY2(floor.said.contains(said), qPrintable(floor.said));
    }

    // A port another program holds is said, and so is SIGTERM, which closes every browser's
    // socket and ends with 0.
    void aPortInUseAndSigterm() {
        Floor first;
        QVERIFY2(first.start(), qPrintable(first.said));
        Floor second;
        QVERIFY(!second.start({"--port", QString::number(first.port)}));
        QCOMPARE(second.ended(), FloorStatus::CannotServe);
        QVERIFY2(second.said.contains("cannot listen on 127.0.0.1 port"), qPrintable(second.said));

        QWebSocket browser;
        QSignalSpy message(&browser, &QWebSocket::textMessageReceived);
        QSignalSpy closed(&browser, &QWebSocket::disconnected);
        browser.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/live").arg(first.port)));
        QVERIFY(message.wait(30000));
        ::kill(pid_t(first.process.processId()), SIGTERM);
        QCOMPARE(first.ended(), FloorStatus::Stopped);
        QVERIFY(closed.size() > 0 || closed.wait(30000));
        QVERIFY2(first.said.contains("stopping on SIGTERM"), qPrintable(first.said));
    }
};

ZIDARI_PG_TEST_MAIN(QCoreApplication, TestFloorView, (PgServer::Options{}),
                    PgPasswords::ServersFile)

#include "tst_floor_view.moc"
