// Stations obey the factory's releases, against a real PostgreSQL server of the test's own: an
// image that is not released for the line, or was recalled, is refused before anything is
// sent; a recall stops every station at once, each finishing the unit in hand; a line computer
// that cannot reach the database flashes a released image for the length of its lease, then
// stops, and both are on record.
#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>

#include "board.h"
#include "fixturetile.h"
#include "flashprocess.h"
#include "image.h"
#include "line.h"
#include "pgserver.h"
#include "recorddatabase.h"
#include "simprocess.h"
#include "testenv.h"

namespace {

const QStringList Fast = {"--no-pace", "--start", "isp"};

QString sha256(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

QDeadlineTimer soon() { return QDeadlineTimer(10000); }

// The release engineer, at the database with the engineer's role.
struct Engineer {
    Engineer() : passFile("PGPASSFILE", g_server->passFile()) {
        QString error;
        config = RecordsConfig::Parse(g_server->connection(PgServer::Engineer), error);
    }
    bool release(const QByteArray& image, const QStringList& lines = {}) {
        QString error;
        RecordDatabase db(*config);
        RecordDatabase::ReleaseInfo info;
        info.sha256 = sha256(image);
        info.name = "release.rad";
        info.size = image.size();
        info.lines = lines;
        info.note = "for the tests";
        const bool done =
            db.Release(info, RecordDatabase::Lines::New, "ann", soon(), error).has_value();
        if (!done) qWarning() << error;
        return done;
    }
    bool recall(const QByteArray& image, const QString& reason) {
        QString error;
        RecordDatabase db(*config);
        const bool done = db.Recall(sha256(image), "ann", reason, soon(), error).has_value();
        if (!done) qWarning() << error;
        return done;
    }
    EnvGuard passFile;
    std::optional<RecordsConfig> config;
};

// zidari-flash on a line computer that requires releases, for Line 2.
struct Flash : FlashProcess {
    explicit Flash(const QByteArray& image, const QString& leaseHours = "8") : FlashProcess(image) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("ZIDARI_RECORDS", g_server->connection(PgServer::Station));
        env.insert("PGPASSFILE", g_server->passFile());
        env.insert("XDG_STATE_HOME", folder() + "/state");
        env.insert("ZIDARI_RELEASES", "required");
        env.insert("ZIDARI_RELEASE_LEASE_HOURS", leaseHours);
        process.setProcessEnvironment(env);
    }
    int unit(SimProcess& sim) {
        return run({"--port", sim.link(), "--no-flash-command", "--line", "Line 2"});
    }
    int unit() {
        SimProcess sim(Fast);
        return unit(sim);
    }
    QString spool() const { return folder() + "/state/zidari-update/unsent"; }
};

// A station on its own simulated fixture, as an operator runs it.
struct StationProcess {
    StationProcess(const QByteArray& image, const QStringList& simArguments,
                   const QString& leaseHours = "8")
        : sim(QStringList{"--no-pace"} + simArguments), flash(image, leaseHours) {
        flash.process.setProcessChannelMode(QProcess::SeparateChannels);
        flash.start({"--station", "--port", sim.link(), "--line", "Line 2"});
    }
    bool saw(const QString& text, int ms = 60000) {
        return QTest::qWaitFor(
            [&] {
                out += flash.process.readAllStandardOutput();
                return QString::fromLocal8Bit(out).contains(text);
            },
            ms);
    }
    void nextUnit() { sim.swapUnit(); }
    int end() {
        // A station that ended by itself before is no station that hung.
        if (flash.process.state() != QProcess::NotRunning && !flash.process.waitForFinished(60000))
            return -1;
        out += flash.process.readAllStandardOutput();
        return flash.process.exitStatus() == QProcess::NormalExit ? flash.process.exitCode() : -1;
    }
    SimProcess sim;
    Flash flash;
    QByteArray out;
};

int audit(const QString& kind) {
    return g_server->sql("SELECT count(*) FROM zidari.audit WHERE kind = '" + kind + "'")
        .value_or("-1")
        .toInt();
}

} // namespace

class TestReleases : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        if (!g_server->running()) QFAIL(qPrintable("no PostgreSQL server: " + g_server->trouble()));
    }
    void init() {
        QVERIFY(g_server->start());
        QVERIFY(g_server->reset());
    }

    // What the releases say decides before anything is sent; a released image's record says
    // the release it was flashed under.
    void theReleaseDecides_data() {
        QTest::addColumn<QString>("release");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("said");
        QTest::newRow("never released") << "none" << 7 << "is not released";
        QTest::newRow("released for other lines") << "Line 3" << 7 << "released for Line 3 only";
        QTest::newRow("recalled") << "recalled" << 7 << "RECALLED";
        QTest::newRow("released for this line") << "Line 2" << 0 << "";
        QTest::newRow("released for every line") << "all" << 0 << "";
    }
    void theReleaseDecides() {
        QFETCH(QString, release);
        QFETCH(int, status);
        QFETCH(QString, said);
        const QByteArray image = MakeImage(1500, 91);
        Engineer engineer;
        if (release == "Line 2" || release == "Line 3") QVERIFY(engineer.release(image, {release}));
        if (release == "all" || release == "recalled") QVERIFY(engineer.release(image));
        if (release == "recalled") QVERIFY(engineer.recall(image, "a wrong vector table"));
        Flash flash(image);
        SimProcess sim(Fast);
        QVERIFY(sim.started());
        QCOMPARE(flash.unit(sim), status);
        QVERIFY2(flash.err.contains(said.toUtf8()), flash.err);
        if (status != 0) {
            QVERIFY(flash.err.contains("nothing was sent"));
            QVERIFY(sim.received().isEmpty());
            QVERIFY(flash.history().isEmpty());
            return;
        }
        const QJsonObject record = flash.history().last();
        QCOMPARE(record["release"]["via"].toString(), QString("database"));
        QCOMPARE(record["release"]["sha256"].toString(), sha256(image));
        QCOMPARE(g_server
                     ->sql("SELECT release_via FROM zidari.records WHERE record_id = '" +
                           record["record_id"].toString() + "'")
                     .value_or("(failed)"),
                 QString("database"));
    }

    // One recall stops two stations in two processes: each finishes the unit in hand, says
    // who recalled the image and why, and takes no new unit.
    void aRecallStopsEveryStation() {
        const QByteArray image = MakeImage(12000, 92);
        Engineer engineer;
        QVERIFY(engineer.release(image, {"Line 2"}));
        StationProcess first(image, {"--units", "3", "--program-ms", "30"});
        StationProcess second(image, {"--units", "3", "--program-ms", "30"});
        QVERIFY(first.saw("unit 1: FLASHED"));
        QVERIFY(second.saw("unit 1: FLASHED"));
        const int copied = first.sim.copies();
        first.nextUnit();
        QVERIFY(QTest::qWaitFor([&] { return first.sim.copies() > copied; }, 30000));
        // The first station is flashing its second unit when the image is recalled.
        // A reason typed with a line break and an escape code forges no line and reaches no
        // terminal as a code.
        QVERIFY(engineer.recall(image, "the bootloader check fails in the field\n[ERROR] forged "
                                       "\x1b[2J"));
        for (StationProcess* station : {&first, &second})
            QVERIFY2(station->saw("RECALLED"), station->out);
        QVERIFY(first.saw("unit 2: FLASHED"));
        first.nextUnit();
        second.nextUnit();
        for (StationProcess* station : {&first, &second}) {
            QCOMPARE(station->end(), 7);
            QVERIFY2(station->out.contains("the bootloader check fails in the field\\n[ERROR] "
                                           "forged \\x1b[2J") &&
                         station->out.contains("ann"),
                     station->out);
            QVERIFY(!station->out.contains('\x1b'));
            QVERIFY(!station->out.contains("\n[ERROR] forged"));
        }
        const int firstCopied = first.sim.copies(), secondCopied = second.sim.copies();
        QTest::qWait(1000);                        // nothing happens: no fixture takes another unit
        QCOMPARE(first.sim.copies(), firstCopied); // the third unit: nothing
        QCOMPARE(second.sim.copies(), secondCopied); // its second unit: nothing
        QCOMPARE(first.flash.history().size(), 2);
        QCOMPARE(second.flash.history().size(), 1);
    }

    // A line computer that cannot reach the database flashes a released image for the length
    // of its lease, counted from its last confirmation, then takes no unit, saying why and
    // since when; the lease's use and its end reach the audit once the database is back.
    void aLeaseOfAFewSeconds() {
        const QByteArray image = MakeImage(1500, 93);
        Engineer engineer;
        QVERIFY(engineer.release(image));
        Flash flash(image, "0.002"); // 7.2 s
        QCOMPARE(flash.unit(), 0);   // confirmed by the database
        g_server->stop();
        QCOMPARE(flash.unit(), 0); // on the lease
        QVERIFY2(flash.err.contains("the lease holds until"), flash.err);
        QCOMPARE(flash.history().last().value("release").toObject()["via"].toString(),
                 QString("lease"));
        QTest::qWait(7500); // the lease's own clock is the point: it ends when its time is up
        SimProcess sim(Fast);
        QVERIFY(sim.started());
        QCOMPARE(flash.unit(sim), 7);
        QVERIFY2(flash.err.contains("lease ended"), flash.err);
        QVERIFY(sim.received().isEmpty());

        QVERIFY(g_server->start());
        QCOMPARE(flash.unit(), 0); // confirmed again; what waited is sent
        QCOMPARE(audit("lease"), 2);
        QCOMPARE(g_server
                     ->sql("SELECT string_agg(release_via, ',' ORDER BY start_utc) FROM "
                           "zidari.records")
                     .value_or("(failed)"),
                 QString("database,lease,database"));
    }

    // A line that requires releases: nothing starts for an image not released for it; one that
    // is released starts by itself, no digits typed; a recall while a unit is flashed lets the
    // unit finish, takes no new one, and every tile says RECALLED, by whom and why.
    void aLineObeysTheReleases() {
        const EnvGuard passFile("PGPASSFILE", g_server->passFile());
        const QByteArray image = MakeImage(12000, 96);
        SimProcess first({"--no-pace", "--units", "2", "--program-ms", "30"});
        SimProcess second({"--no-pace", "--units", "2"});
        QVERIFY(first.started() && second.started());
        QTemporaryDir dir;
        QVERIFY(WriteFile(dir.filePath("release.rad"), image));
        QVERIFY(
            WriteFile(dir.filePath("line.ini"),
                      QStringLiteral("[line]\nname=Line 2\nimage=release.rad\nrecords=%1\n"
                                     "releases=required\n[fixture1]\nname=F1\nport=%2\n"
                                     "[fixture2]\nname=F2\nport=%3\n")
                          .arg(g_server->connection(PgServer::Station), first.link(), second.link())
                          .toUtf8()));
        QString error;
        const auto config = LineConfig::Read(dir.filePath("line.ini"), error);
        QVERIFY2(config, qPrintable(error));
        Line line(*config);
        Board board(line);
        board.show();
        QVERIFY(QTest::qWaitFor([&] { return line.gate() == Line::Gate::NotReleased; }, 30000));
        QVERIFY2(line.gateMessage().contains("is not released"), qPrintable(line.gateMessage()));
        QCOMPARE(line.status(0).state, FixtureStatus::State::NotReleased);
        QTest::qWait(1000); // nothing happens: no fixture starts
        QCOMPARE(first.copies() + second.copies(), 0);

        Engineer engineer;
        QVERIFY(engineer.release(image, {"Line 2"}));
        QVERIFY(QTest::qWaitFor([&] { return line.gateOpen(); }, 30000));
        QVERIFY(QTest::qWaitFor([&] { return line.status(1).flashed == 1; }, 60000));
        QVERIFY2(QTest::qWaitFor([&] { return line.status(0).flashed == 1; }, 60000),
                 qPrintable(line.status(0).words() + ": " + line.status(0).detail));
        const int copied = first.copies();
        first.swapUnit();
        QVERIFY(QTest::qWaitFor([&] { return first.copies() > copied; }, 30000));
        QVERIFY(engineer.recall(image, "the vectors are wrong"));
        QVERIFY(QTest::qWaitFor([&] { return line.gate() == Line::Gate::NotReleased; }, 30000));
        // A unit flashed before the recall and still in its fixture is no good unit: its tile
        // says so, as a screen reader reads it.
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         return board.tiles()[1]->accessibleDescription().startsWith(
                             "RECALLED — SET THE UNIT ASIDE");
                     },
                     10000),
                 qPrintable(board.tiles()[1]->accessibleDescription()));
        // The unit in hand is finished, says so too, and its record knows of the recall.
        QVERIFY(QTest::qWaitFor([&] { return line.status(0).flashed == 2; }, 60000));
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         return board.tiles()[0]->accessibleDescription().startsWith(
                             "RECALLED — SET THE UNIT ASIDE");
                     },
                     10000),
                 qPrintable(board.tiles()[0]->accessibleDescription()));
        const QJsonObject inHand = ReadJsonLines(RunHistory::DefaultPath()).last();
        QCOMPARE(inHand["fixture"].toString(), QString("F1"));
        QVERIFY2(!inHand["release"]["recalled"].toString().isEmpty(),
                 QJsonDocument(inHand).toJson());
        first.removeUnit();
        second.swapUnit();
        for (int n : {0, 1}) {
            QVERIFY(QTest::qWaitFor(
                [&] { return line.status(n).state == FixtureStatus::State::Recalled; }, 30000));
            QVERIFY2(line.status(n).detail.contains("the vectors are wrong") &&
                         line.status(n).detail.contains("engineer1"),
                     qPrintable(line.status(n).detail));
        }
        const int taken = second.copies();
        QTest::qWait(1500); // nothing happens: the unit in hand is not flashed
        QCOMPARE(second.copies(), taken);
        // Each unit's record says the release it was flashed under, the one in hand at the
        // recall included.
        QVERIFY(QTest::qWaitFor(
            [&] {
                return g_server
                           ->sql("SELECT count(*) FROM zidari.records WHERE release_via = "
                                 "'database'")
                           .value_or("-1") == "3";
            },
            10000));
    }

    // A recall ends the lease of the image's release on every computer that heard it: with the
    // database away afterwards, the recalled image is not flashed on the strength of an earlier
    // confirmation.
    void aRecallEndsTheLease() {
        const QByteArray image = MakeImage(1500, 97);
        Engineer engineer;
        QVERIFY(engineer.release(image));
        Flash flash(image);
        QCOMPARE(flash.unit(), 0); // confirmed: a lease of 8 hours from now
        QVERIFY(engineer.recall(image, "brown-out reset"));
        SimProcess heard(Fast);
        QCOMPARE(flash.unit(heard), 7); // the recall is heard
        g_server->stop();
        SimProcess sim(Fast);
        QVERIFY(sim.started());
        QCOMPARE(flash.unit(sim), 7);
        QVERIFY2(!flash.err.contains("lease holds"), flash.err);
        QVERIFY(sim.received().isEmpty());
    }

    // A lease ends when it ends: a station offered units until then, and a unit that comes a
    // second later is not spoken to at all; the station then ends, saying why.
    void aLeaseEndsWhenItEnds() {
        const QByteArray image = MakeImage(1500, 98);
        Engineer engineer;
        QVERIFY(engineer.release(image, {"Line 2"}));
        StationProcess station(image, {"--units", "2"}, "0.002"); // 7.2 s
        QVERIFY(station.sim.started());
        QVERIFY(station.saw("unit 1: FLASHED"));
        const int copied = station.sim.copies();
        station.sim.removeUnit();
        g_server->stop();
        QVERIFY(station.saw("the lease holds until", 30000));
        // The lease counts from the database's last confirmation, which this computer keeps: a
        // second after it ends, before the release is asked again, the next unit goes in.
        const QJsonObject leases =
            QJsonDocument::fromJson(
                ReadFile(station.flash.folder() + "/state/zidari-update/releases.json"))
                .object();
        const QDateTime confirmed = QDateTime::fromString(
            leases[sha256(image)].toObject()["Line 2"].toString(), Qt::ISODateWithMs);
        QVERIFY(confirmed.isValid());
        const qint64 untilPlug = QDateTime::currentDateTimeUtc().msecsTo(confirmed) + 7200 + 1000;
        QVERIFY(untilPlug > 0);
        QTest::qWait(int(untilPlug)); // the time is the point: a second after the lease ends
        station.sim.plugNextUnit();
        QCOMPARE(station.end(), 7);
        QVERIFY2(station.out.contains("lease ended"), station.out);
        QCOMPARE(station.sim.copies(), copied); // none of the second unit's
        QCOMPARE(station.flash.history().size(), 1);
    }

    // A lease is a grace for an outage, never a release of its own: a confirmation dated in
    // the future (a clock set back, a file edited) is none, and a lease of no sensible length
    // is refused.
    void aLeaseCannotBeForged() {
        const QByteArray image = MakeImage(1500, 95);
        Flash flash(image);
        QVERIFY(QDir().mkpath(flash.folder() + "/state/zidari-update"));
        QVERIFY(WriteFile(flash.folder() + "/state/zidari-update/releases.json",
                          QStringLiteral("{\"%1\":{\"Line 2\":\"2099-01-01T00:00:00.000Z\"}}")
                              .arg(sha256(image))
                              .toUtf8()));
        g_server->stop();
        SimProcess sim(Fast);
        QVERIFY(sim.started());
        QCOMPARE(flash.unit(sim), 7);
        QVERIFY2(flash.err.contains("cannot be confirmed"), flash.err);
        QVERIFY(sim.received().isEmpty());
        for (const char* hours : {"nan", "inf", "1e9", "-1"}) {
            Flash odd(image, hours);
            QCOMPARE(odd.unit(), 2);
            QVERIFY2(odd.err.contains("ZIDARI_RELEASE_LEASE_HOURS"), odd.err);
        }
    }

    // A unit flashed again on purpose is an override in the audit table, with who and why,
    // also when its record arrives late.
    void anOverrideIsAudited() {
        const QByteArray image = MakeImage(1500, 94);
        Engineer engineer;
        QVERIFY(engineer.release(image));
        Flash flash(image);
        SimProcess first(Fast);
        QCOMPARE(flash.run({"--port", first.link(), "--no-flash-command", "--line", "Line 2",
                            "--serial", "ZD-0901"}),
                 0);
        g_server->stop();
        SimProcess again(Fast);
        QCOMPARE(flash.run({"--port", again.link(), "--no-flash-command", "--line", "Line 2",
                            "--serial", "ZD-0901", "--again"}),
                 0);
        QVERIFY(g_server->start());
        QCOMPARE(flash.unit(), 0);
        QCOMPARE(g_server
                     ->sql("SELECT serial || ' ' || why FROM zidari.audit WHERE kind = "
                           "'override'")
                     .value_or("(failed)"),
                 QString("ZD-0901 --again on the command line"));
    }
};

ZIDARI_PG_TEST_MAIN(QApplication, TestReleases, (PgServer::Options{}), PgPasswords::Unset)

#include "tst_releases.moc"
