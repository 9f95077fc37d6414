// Every unit accounted for, against a real PostgreSQL server of the test's own: records that
// arrive once, a database that is away and back, the interlock against flashing a serial twice
// from the database and from the local history, serials that are data and never SQL, a wrong
// password that is said but never shown, and a report against hand-counted yields.
#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QPushButton>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>
#include <optional>

#include "board.h"
#include "factoryrecords.h"
#include "fixturetile.h"
#include "flashprocess.h"
#include "image.h"
#include "line.h"
#include "lineconfig.h"
#include "pgserver.h"
#include "recordspool.h"
#include "report.h"
#include "runrecord.h"
#include "simprocess.h"
#include "stopsignals.h"
#include "testenv.h"

namespace {

const QStringList Fast = {"--no-pace", "--start", "isp"};

// zidari-flash with the factory's records configured, as a line computer runs it.
struct Flash : FlashProcess {
    explicit Flash(const QByteArray& image = MakeImage(1500, 71), bool rightPassword = true)
        : FlashProcess(image) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // A line computer logs in with a role that may only add records and ask.
        env.insert("ZIDARI_RECORDS", g_server->connection(PgServer::Station));
        env.insert("PGPASSFILE", rightPassword ? g_server->passFile() : g_server->wrongPassFile());
        env.insert("XDG_STATE_HOME", folder() + "/state");
        process.setProcessEnvironment(env);
    }
    QString spool() const { return folder() + "/state/zidari-update/unsent"; }
    // A station that asks for each unit's label on standard input.
    void startAskingStation(const QString& port) {
        process.setProcessChannelMode(QProcess::SeparateChannels);
        start({"--station", "--ask-serial", "--port", port});
    }
    // Whether the station says `text` on standard output within a minute; `said` keeps all.
    bool saw(const QByteArray& text) {
        return QTest::qWaitFor(
            [&] { return (said += process.readAllStandardOutput()).contains(text); }, 60000);
    }
    QByteArray said;
    // One unit flashed (or not) on a fresh simulated unit; the exit status.
    int unit(const QStringList& arguments = {}) {
        SimProcess sim(Fast);
        return run(QStringList{"--port", sim.link(), "--no-flash-command"} + arguments);
    }
};

// Whether `signal` was sent to `pid` and waits to be delivered.
bool Pending(pid_t pid, int signal) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) return false;
    for (const QByteArray& line : status.readAll().split('\n'))
        if ((line.startsWith("ShdPnd:") || line.startsWith("SigPnd:")) &&
            (line.mid(7).trimmed().toULongLong(nullptr, 16) & (1ULL << (signal - 1))))
            return true;
    return false;
}

// zidari-board as a line computer runs it, on one simulated fixture, with its image pinned by
// the line file so that the fixture starts at once.
struct BoardProcess {
    BoardProcess(const QByteArray& image, const QString& port) {
        WriteFile(dir.filePath("release.rad"), image);
        WriteFile(dir.filePath("line.ini"),
                  QStringLiteral("[line]\nname=Line 9\nimage=release.rad\nimage_sha256=%1\n"
                                 "records=%2\n[fixture1]\nname=F1\nport=%3\n")
                      .arg(QString::fromLatin1(
                               QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex()),
                           g_server->connection(PgServer::Station), port)
                      .toUtf8());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_STATE_HOME", dir.filePath("state"));
        env.insert("PGPASSFILE", g_server->passFile());
        env.insert("QT_QPA_PLATFORM", "offscreen");
        process.setProcessEnvironment(env);
        process.start(ZIDARI_BOARD_PATH, {"--line", dir.filePath("line.ini")});
    }
    QList<QJsonObject> history() const {
        return ReadJsonLines(dir.filePath("state/zidari-update/history.jsonl"));
    }
    QTemporaryDir dir;
    QProcess process;
};

// The operator types the work order's digits of `image` once the board's gate asks for them.
bool confirmImage(Board& board, const QByteArray& image) {
    if (!QTest::qWaitFor([&] { return board.gateEntry()->isVisible(); }, 10000)) return false;
    board.gateEntry()->setText(QString::fromLatin1(
        QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex().left(8)));
    QTest::keyClick(board.gateEntry(), Qt::Key_Return);
    return board.gateOpen();
}

// The server frozen for as long as the guard lives, and thawed however the test ends.
struct Frozen {
    Frozen() { ok = g_server->freeze(); }
    ~Frozen() { g_server->thaw(); }
    bool ok = false;
};

// A board of the line file in `dir` with its shift's image confirmed, as the operator opens it.
std::unique_ptr<Board> openBoard(const QTemporaryDir& dir) {
    QString error;
    const auto config = LineConfig::Read(dir.filePath("line.ini"), error);
    if (!config) {
        qWarning() << error;
        return nullptr;
    }
    auto board = std::make_unique<Board>(*config);
    board->sounds().setMuted(true);
    board->show();
    if (!confirmImage(*board, ReadFile(config->image))) return nullptr;
    return board;
}

int rows(const QString& where = "true") {
    return g_server->sql("SELECT count(*) FROM zidari.records WHERE " + where)
        .value_or("-1")
        .toInt();
}

} // namespace

class TestRecords : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        if (!g_server->running()) QFAIL(qPrintable("no PostgreSQL server: " + g_server->trouble()));
    }
    void init() {
        QVERIFY(g_server->start());
        QVERIFY(g_server->reset());
        // The boards of this program keep their records in its own state folder: each test
        // starts with none.
        QVERIFY(QDir(QFileInfo(RunHistory::DefaultPath()).absolutePath()).removeRecursively());
    }

    // A run's record reaches the database once, with the history's fields, into the schema its
    // owner made; sending it again adds nothing.
    void aRecordArrivesOnce() {
        Flash flash;
        QCOMPARE(flash.unit({"--serial", "ZD-0001"}), 0);
        const QJsonObject record = flash.history().last();
        const QString id = record["record_id"].toString();
        QCOMPARE(id.size(), 36);
        QCOMPARE(rows(), 1);
        QCOMPARE(g_server
                     ->sql("SELECT serial || ' ' || outcome || ' ' || attempt || ' ' || "
                           "image_sha256 FROM zidari.records WHERE record_id = '" +
                           id + "'")
                     .value_or("(failed)"),
                 QString("ZD-0001 flashed 1 " + record["image"]["sha256"].toString()));
        QCOMPARE(g_server->sql("SELECT max(version) FROM zidari.migrations").value_or("(failed)"),
                 QString("4"));
        // Its line computer vouches for it as the head of its chain.
        QCOMPARE(
            g_server
                ->sql("SELECT chain_id || ' ' || seq || ' ' || record_id || ' ' || "
                      "record_sha256 || ' ' || sender FROM zidari.anchors")
                .value_or("(failed)"),
            QStringLiteral("%1 %2 %3 %4 %5")
                .arg(record["chain"]["id"].toString())
                .arg(record["chain"]["seq"].toInt())
                .arg(id,
                     g_server->sql("SELECT record_sha256 FROM zidari.records").value_or("(none)"),
                     PgServer::Station));
        // Who ran it where: the system's account, whatever the environment says, and the
        // computer's name.
        QCOMPARE(g_server->sql("SELECT os_user || ' ' || computer FROM zidari.records")
                     .value_or("(failed)"),
                 RunRecord::CurrentUser() + ' ' + QSysInfo::machineHostName());
        QVERIFY(!RunRecord::CurrentUser().isEmpty());
        QVERIFY(QDir(flash.spool()).entryList(QDir::Files).isEmpty());

        // The same record once more, as a spool left behind by a crash would send it.
        QVERIFY(QDir().mkpath(flash.spool()));
        QVERIFY(WriteFile(flash.spool() + "/" + id + ".json",
                          QJsonDocument(record).toJson(QJsonDocument::Compact)));
        QCOMPARE(flash.unit(), 0);
        QCOMPARE(rows(), 2);
        QCOMPARE(rows("record_id = '" + id + "'"), 1);
    }

    // The database away while units are flashed: each run ends as it would without it, its
    // record waits; back, the next run sends them all, none twice.
    void theDatabaseAwayAndBack() {
        Flash flash;
        g_server->stop();
        for (int n = 0; n < 3; ++n) {
            QCOMPARE(flash.unit(), 0);
            QVERIFY2(flash.err.contains("wait in"), flash.err);
        }
        QCOMPARE(QDir(flash.spool()).entryList(QDir::Files).size(), 3);
        QCOMPARE(flash.history().size(), 3);
        QVERIFY(g_server->start());
        QCOMPARE(flash.unit(), 0); // a new process: what waited is sent at its record
        QCOMPARE(rows(), 4);
        QVERIFY(QDir(flash.spool()).entryList(QDir::Files).isEmpty());
        QStringList ids;
        for (const QJsonObject& record : flash.history())
            ids << "'" + record["record_id"].toString() + "'";
        QCOMPARE(rows("record_id IN (" + ids.join(',') + ")"), 4);
    }

    // A serial flashed with this image before is refused unless --again; the database is asked
    // (a unit flashed on another computer counts), and without it this computer's history.
    void theInterlock_data() {
        QTest::addColumn<bool>("databaseUp");
        QTest::addColumn<QString>("serial");
        QTest::newRow("asked of the database") << true << "ZD-0042";
        QTest::newRow("the database away: the local records") << false << "ZD-0042";
        QTest::newRow("the database away, a label with quotes and a backslash")
            << false << "ZD\"0042\\A";
    }
    void theInterlock() {
        QFETCH(bool, databaseUp);
        QFETCH(QString, serial);
        const QByteArray image = MakeImage(1500, 72);
        Flash first(image);
        QCOMPARE(first.unit({"--serial", serial}), 0);
        // The second run is on this computer when the database is away, else on another.
        Flash other(image);
        Flash& second = databaseUp ? other : first;
        if (!databaseUp) g_server->stop();
        SimProcess sim(Fast);
        QVERIFY(sim.started());
        QCOMPARE(second.run({"--port", sim.link(), "--no-flash-command", "--serial", serial}), 5);
        QVERIFY2(
            second.err.contains("serial " + serial.toLatin1() + " was flashed with this image at "),
            second.err);
        QVERIFY(sim.received().isEmpty());
        QCOMPARE(second.out.contains("[WARN] The records database was not asked"), !databaseUp);

        QCOMPARE(second.unit({"--serial", serial, "--again"}), 0);
        QCOMPARE(second.history().last()["attempt"].toInt(), 2);
        // Another image is an update.
        const QString otherImage = second.folder() + "/other.rad";
        QVERIFY(WriteFile(otherImage, MakeImage(1600, 73)));
        QCOMPARE(second.unit({"--serial", serial, "--image", otherImage}), 0);
        QVERIFY2(second.out.contains("was flashed with another image before: this is an update"),
                 second.out);
    }

    // A unit flashed while the database was away is in this computer's spool and history: with
    // the database back, the same command does not flash it again, and the spool goes in.
    void aUnitFlashedWhileTheDatabaseWasAwayIsNotFlashedAgain() {
        Flash flash;
        g_server->stop();
        QCOMPARE(flash.unit({"--serial", "DUP-1"}), 0);
        QCOMPARE(QDir(flash.spool()).entryList(QDir::Files).size(), 1);
        QVERIFY(g_server->start());
        QCOMPARE(flash.unit({"--serial", "DUP-1"}), 5);
        QCOMPARE(flash.history().size(), 1);
        QCOMPARE(rows("serial = 'DUP-1'"), 1);
        QVERIFY(QDir(flash.spool()).entryList(QDir::Files).isEmpty());
    }

    // A history or a spool that cannot be written costs the record nothing on its way to the
    // database: a record the spool could not take goes straight from memory.
    void aRecordOneStoreCannotTakeStillArrives_data() {
        QTest::addColumn<QString>("store");
        QTest::newRow("the history is a folder") << "history";
        QTest::newRow("the spool is a file") << "spool";
        QTest::newRow("neither takes it") << "both";
    }
    void aRecordOneStoreCannotTakeStillArrives() {
        QFETCH(QString, store);
        Flash flash;
        QStringList arguments = {"--serial", "ZD-0050"};
        const QString history = flash.folder() + "/history-is-a-folder";
        if (store != "spool") {
            QVERIFY(QDir().mkdir(history));
            arguments << "--history" << history;
        }
        if (store != "history") {
            QVERIFY(QDir().mkpath(QFileInfo(flash.spool()).absolutePath()));
            QVERIFY(WriteFile(flash.spool(), "not a folder"));
        }
        QCOMPARE(flash.unit(arguments), 0);
        if (store != "spool")
            QVERIFY2(flash.err.contains("the history " + history.toLocal8Bit()), flash.err);
        if (store != "history")
            QVERIFY2(flash.err.contains("the spool " + flash.spool().toLocal8Bit()), flash.err);
        // Said as it stands: in the database, whatever could not take it here.
        QVERIFY2(!flash.err.contains("did not take it") && !flash.err.contains("not recorded"),
                 flash.err);
        if (store == "both")
            QVERIFY2(flash.err.contains("is in the records database only"), flash.err);
        QCOMPARE(rows("serial = 'ZD-0050'"), 1);
    }

    // The time a unit takes is its own: the database's time-out bounds the waits on the
    // database, not the run, and the run's record goes in at its end.
    void aLongRunStillSendsItsRecord() {
        Flash flash(MakeImage(4096, 72));
        QProcessEnvironment env = flash.process.processEnvironment();
        env.insert("ZIDARI_RECORDS",
                   g_server->connection(PgServer::Station) + "&connect_timeout=1");
        flash.process.setProcessEnvironment(env);
        SimProcess sim({"--start", "isp"}); // paced: the unit takes seconds
        QElapsedTimer took;
        took.start();
        QCOMPARE(flash.run({"--port", sim.link(), "--no-flash-command", "--serial", "ZD-0060"}), 0);
        QVERIFY2(took.elapsed() > 2000, "the unit was too quick to show it");
        QVERIFY2(!flash.err.contains("wait in"), flash.err);
        QCOMPARE(rows("serial = 'ZD-0060'"), 1);
    }

    // What waits in a station's spool goes in when the station starts, unit or no unit.
    void theSpoolIsSentAtStartUp() {
        Flash flash;
        QVERIFY(QDir().mkpath(flash.spool()));
        const QString id = "00000000-0000-4000-8000-000000000777";
        QVERIFY(
            WriteFile(flash.spool() + "/" + id + ".json",
                      QStringLiteral("{\"record_id\":\"%1\",\"start\":\"2026-12-01T08:00:00.000Z\","
                                     "\"outcome\":\"flashed\",\"log\":[]}")
                          .arg(id)
                          .toUtf8()));
        SimProcess sim({"--no-pace", "--dead"});
        QVERIFY(sim.started());
        flash.start({"--station", "--port", sim.link()});
        QVERIFY(QTest::qWaitFor([&] { return rows("record_id = '" + id + "'") == 1; }, 30000));
        ::kill(pid_t(flash.process.processId()), SIGINT);
        QVERIFY(flash.process.waitForFinished(30000));
        QVERIFY(QDir(flash.spool()).entryList(QDir::Files).isEmpty());
    }

    // A board stopped by a signal mid-flash stops the run as a stop does, and the aborted
    // record is kept and reaches the database. A second signal while the board ends (a
    // shutdown that sends SIGTERM and then SIGINT) ends nothing before the record is kept, and
    // the status is the first signal's.
    void aBoardStoppedBySignalKeepsItsRecord_data() {
        QTest::addColumn<QList<int>>("stops"); // the first, then the rest while it ends
        QTest::newRow("SIGTERM") << QList<int>{SIGTERM};
        QTest::newRow("SIGINT") << QList<int>{SIGINT};
        QTest::newRow("SIGHUP") << QList<int>{SIGHUP};
        QTest::newRow("SIGTERM, then SIGINT while it ends") << QList<int>{SIGTERM, SIGINT};
        QTest::newRow("SIGINT, then SIGTERM and SIGHUP") << QList<int>{SIGINT, SIGTERM, SIGHUP};
    }
    void aBoardStoppedBySignalKeepsItsRecord() {
        QFETCH(QList<int>, stops);
        SimProcess sim({"--no-pace", "--program-ms", "60"});
        QVERIFY(sim.started());
        BoardProcess board(MakeImage(12000, 79), sim.link());
        QVERIFY(board.process.waitForStarted());
        QVERIFY(QTest::qWaitFor([&] { return sim.copies() > 0; }, 60000));
        const pid_t pid = pid_t(board.process.processId());
        ::kill(pid, stops.first());
        // The first is taken before the others come (two at once have no first); they come
        // again and again until the board has ended, its last moments too.
        QVERIFY(QTest::qWaitFor([&] { return !Pending(pid, stops.first()); }, 10000));
        QTest::qWait(10); // the board's last moments: the signals keep coming into them
        for (int n = 0; stops.size() > 1 && !board.process.waitForFinished(2) && n < 15000; ++n)
            for (int signal : stops.mid(1))
                ::kill(pid, signal);
        QVERIFY(board.process.state() == QProcess::NotRunning ||
                board.process.waitForFinished(30000));
        QCOMPARE(board.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(board.process.exitCode(), 128 + stops.first());
        const QList<QJsonObject> history = board.history();
        QCOMPARE(history.size(), 1);
        QCOMPARE(history.first()["outcome"].toString(), QString("aborted"));
        const QString why = "stopped by " + SignalName(stops.first());
        QVERIFY2(history.first()["result"].toString().startsWith(why),
                 qPrintable(history.first()["result"].toString()));
        QCOMPARE(rows("record_id = '" + history.first()["record_id"].toString() +
                      "' AND outcome = 'aborted'"),
                 1);
    }

    // The reader of the board's journal going away stops nothing: the unit in hand is flashed.
    void aBoardGoesOnWithoutItsReader() {
        SimProcess sim({"--no-pace", "--program-ms", "60"});
        QVERIFY(sim.started());
        BoardProcess board(MakeImage(12000, 80), sim.link());
        QVERIFY(board.process.waitForStarted());
        QVERIFY(QTest::qWaitFor([&] { return sim.copies() > 0; }, 60000));
        ::kill(pid_t(board.process.processId()), SIGPIPE);
        QVERIFY(QTest::qWaitFor([&] { return board.history().size() == 1; }, 60000));
        QCOMPARE(board.history().first()["outcome"].toString(), QString("flashed"));
        QCOMPARE(board.process.state(), QProcess::Running);
        ::kill(pid_t(board.process.processId()), SIGTERM);
        QVERIFY(board.process.waitForFinished(30000));
        QCOMPARE(board.process.exitCode(), 128 + SIGTERM);
    }

    // A board closed mid-flash: the aborted record reaches the database too.
    void aBoardClosedMidFlashSendsItsRecord() {
        const EnvGuard passFile("PGPASSFILE", g_server->passFile());
        SimProcess sim({"--no-pace", "--program-ms", "60"});
        QVERIFY(sim.started());
        QTemporaryDir dir;
        const QByteArray image = MakeImage(12000, 80);
        QVERIFY(WriteFile(dir.filePath("release.rad"), image));
        QVERIFY(WriteFile(dir.filePath("line.ini"),
                          QStringLiteral("[line]\nname=Line 9\nimage=release.rad\nrecords=%1\n"
                                         "[fixture1]\nname=F1\nport=%2\n")
                              .arg(g_server->connection(PgServer::Station), sim.link())
                              .toUtf8()));
        QString error;
        const auto config = LineConfig::Read(dir.filePath("line.ini"), error);
        QVERIFY2(config, qPrintable(error));
        auto board = std::make_unique<Board>(*config);
        board->sounds().setMuted(true);
        board->show();
        QVERIFY(confirmImage(*board, image));
        QVERIFY(QTest::qWaitFor([&] { return sim.copies() > 0; }, 60000));
        board.reset(); // as the operator's confirmed close ends it
        QCOMPARE(rows("outcome = 'aborted' AND fixture = 'F1'"), 1);
    }

    // One label goes to one unit: scanned twice while two tiles ask, the second scan is refused
    // with who holds it; once its unit's record is kept, the label is known as flashed.
    void aLabelScannedTwiceGoesToOneUnit() {
        const EnvGuard passFile("PGPASSFILE", g_server->passFile());
        std::vector<std::unique_ptr<SimProcess>> sims;
        QTemporaryDir dir;
        const QByteArray image = MakeImage(1500, 81);
        QVERIFY(WriteFile(dir.filePath("release.rad"), image));
        QString ini = QStringLiteral("[line]\nname=Line 9\nimage=release.rad\nserials=required\n"
                                     "records=%1\n")
                          .arg(g_server->connection(PgServer::Station));
        for (int n = 1; n <= 2; ++n) {
            sims.push_back(std::make_unique<SimProcess>(QStringList{"--no-pace"}));
            QVERIFY(sims.back()->started());
            ini +=
                QStringLiteral("[fixture%1]\nname=F%1\nport=%2\n").arg(n).arg(sims.back()->link());
        }
        QVERIFY(WriteFile(dir.filePath("line.ini"), ini.toUtf8()));
        QString error;
        const auto config = LineConfig::Read(dir.filePath("line.ini"), error);
        QVERIFY2(config, qPrintable(error));
        Board board(*config);
        board.sounds().setMuted(true);
        board.show();
        QVERIFY(confirmImage(board, image));
        for (FixtureTile* tile : board.tiles())
            QVERIFY(QTest::qWaitFor(
                [&] { return tile->state() == FixtureTile::State::WaitingForLabel; }, 30000));
        // Two units wait for their labels: the operator names the fixture of the first.
        board.scanEntry()->setText("ZD-0500");
        QTest::keyClick(board.scanEntry(), Qt::Key_Return);
        QVERIFY(QTest::qWaitFor([&] { return board.line().askingFixture() == "ZD-0500"; }, 5000));
        board.line().ChooseFixture(0);
        // What became of the second scan, as the line tells its faces.
        std::vector<LabelEvent> events;
        connect(&board.line(), &Line::labelEvent, this, [&](const LabelEvent& event) {
            if (event.label == "ZD-0500") events.push_back(event);
        });
        board.scanEntry()->setText("ZD-0500");
        QTest::keyClick(board.scanEntry(), Qt::Key_Return);
        // Held while its unit is flashed; on a loaded machine that unit may already be flashed
        // and kept when the second scan is looked up, and then the second fixture asks first;
        // or the second fixture has not looked into itself in time, and the line asks where.
        using Kind = LabelEvent::Kind;
        QVERIFY(QTest::qWaitFor(
            [&] {
                return std::any_of(events.begin(), events.end(), [](const LabelEvent& e) {
                    return e.kind == Kind::Held || e.kind == Kind::Again ||
                           e.kind == Kind::NotAgain || e.kind == Kind::AskFixture;
                });
            },
            20000));
        // The first fixture's own lookup may end after the second scan: it is given there.
        QVERIFY(std::none_of(events.begin(), events.end(), [](const LabelEvent& e) {
            return e.kind == Kind::Given && e.fixture != 0;
        }));
        QVERIFY(QTest::qWaitFor([&] { return rows("serial = 'ZD-0500'") == 1; }, 60000));
        QTest::qWait(2000); // nothing happens: no second record of the label comes
        QCOMPARE(rows("serial = 'ZD-0500'"), 1);
        QCOMPARE(sims[0]->copies() + sims[1]->copies() > 0, true);
        QVERIFY(sims[0]->copies() == 0 || sims[1]->copies() == 0);
    }

    // A failed run of a serial is no obstacle: the next run flashes it, as its second attempt.
    void aFailedRunIsNoObstacle() {
        Flash flash;
        SimProcess wrongPart(QStringList{"--part-id", "1"} + Fast);
        QVERIFY(wrongPart.started());
        QCOMPARE(
            flash.run({"--port", wrongPart.link(), "--no-flash-command", "--serial", "ZD-0060"}),
            1);
        QCOMPARE(flash.unit({"--serial", "ZD-0060"}), 0);
        QCOMPARE(flash.history().last()["attempt"].toInt(), 2);
        QCOMPARE(rows("serial = 'ZD-0060'"), 2);
    }

    // A database whose processes stand still (a silent network partition) holds no run past
    // its time-out: the unit is flashed, its record waits in the spool, and goes in once the
    // database moves again.
    void aFrozenDatabaseHoldsNoRun() {
        Flash flash;
        {
            Frozen frozen;
            QVERIFY(frozen.ok);
            QCOMPARE(flash.unit({"--serial", "ZD-0070"}), 0);
            QVERIFY2(flash.err.contains("wait in"), flash.err);
            QCOMPARE(QDir(flash.spool()).entryList(QDir::Files).size(), 1);
            // Asked again meanwhile, this computer's records know the unit.
            QCOMPARE(flash.unit({"--serial", "ZD-0070"}), 5);
        }
        QCOMPARE(flash.unit({"--serial", "ZD-0071"}), 0);
        QCOMPARE(rows("serial IN ('ZD-0070', 'ZD-0071')"), 2);
    }

    // A station asking for labels goes on with the database frozen: each label is decided from
    // this computer's records after the time-out, and a stop ends it.
    void aStationGoesOnWithTheDatabaseFrozen() {
        Flash flash(MakeImage(1500, 82));
        SimProcess sim({"--no-pace", "--units", "2"});
        QVERIFY(sim.started());
        Frozen frozen;
        QVERIFY(frozen.ok);
        flash.startAskingStation(sim.link());
        QByteArray& out = flash.said;
        flash.process.write("ZD-0080\n");
        QVERIFY(flash.saw("unit 1: FLASHED"));
        QVERIFY2(out.contains("was not asked"), out);
        sim.swapUnit();
        flash.process.write("ZD-0080\nZD-0081\n");
        QVERIFY(flash.saw("unit 2: FLASHED"));
        QVERIFY2(out.contains("serial ZD-0080 was flashed with this image at "), out);
        ::kill(pid_t(flash.process.processId()), SIGINT);
        QVERIFY(flash.process.waitForFinished(30000));
        QCOMPARE(flash.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(QDir(flash.spool()).entryList(QDir::Files).size(), 2);
        // Its last words say what it leaves for the database.
        const QByteArray err = flash.process.readAllStandardError();
        QVERIFY2(err.contains("2 record(s) wait in " + flash.spool().toLocal8Bit()), err);
    }

    // A database that did not answer a moment ago is asked again at the next label: a unit
    // flashed on another computer is known as soon as the database answers again.
    void aThawedDatabaseIsAskedAtOnce() {
        const QByteArray image = MakeImage(1500, 84);
        Flash elsewhere(image);
        QCOMPARE(elsewhere.unit({"--serial", "ZD-0085"}), 0);
        Flash flash(image);
        SimProcess sim({"--no-pace", "--units", "2"});
        QVERIFY(sim.started());
        flash.startAskingStation(sim.link());
        QByteArray& out = flash.said;
        {
            Frozen frozen;
            QVERIFY(frozen.ok);
            flash.process.write("ZD-0086\n");
            QVERIFY2(flash.saw("unit 1: FLASHED"), out + flash.process.readAllStandardError());
        }
        sim.swapUnit();
        flash.process.write("ZD-0085\n");
        QVERIFY(flash.saw("serial ZD-0085 was flashed with this image at "));
        ::kill(pid_t(flash.process.processId()), SIGINT);
        QVERIFY(flash.process.waitForFinished(30000));
        QCOMPARE(rows("serial = 'ZD-0085'"), 1);
    }

    // The board with the database frozen: a scan is decided, the unit flashed, and the board
    // closes; the record waits in the spool.
    void theBoardGoesOnWithTheDatabaseFrozen() {
        const EnvGuard passFile("PGPASSFILE", g_server->passFile());
        SimProcess sim({"--no-pace"});
        QVERIFY(sim.started());
        QTemporaryDir dir;
        QVERIFY(WriteFile(dir.filePath("release.rad"), MakeImage(1500, 83)));
        QVERIFY(WriteFile(dir.filePath("line.ini"),
                          QStringLiteral("[line]\nname=Line 9\nimage=release.rad\nserials="
                                         "required\nrecords=%1\n[fixture1]\nname=F1\nport=%2\n")
                              .arg(g_server->connection(PgServer::Station), sim.link())
                              .toUtf8()));
        Frozen frozen;
        QVERIFY(frozen.ok);
        auto board = openBoard(dir);
        QVERIFY(board);
        FixtureTile& tile = *board->tiles().first();
        QVERIFY(QTest::qWaitFor([&] { return tile.state() == FixtureTile::State::WaitingForLabel; },
                                30000));
        board->scanEntry()->setText("ZD-0090");
        QTest::keyClick(board->scanEntry(), Qt::Key_Return);
        QVERIFY(QTest::qWaitFor([&] { return tile.flashed() == 1; }, 60000));
        board.reset();
        const QList<QJsonObject> history = ReadJsonLines(RunHistory::DefaultPath());
        QVERIFY(!history.isEmpty());
        QCOMPARE(history.last()["serial"].toString(), QString("ZD-0090"));
        QVERIFY(QFile::exists(RecordSpool().Folder() + "/" +
                              history.last()["record_id"].toString() + ".json"));
    }

    // A record the database refuses is set aside with the database's own reason, and the
    // records behind it go in.
    void aRefusedRecordIsSetAside_data() {
        QTest::addColumn<QString>("trouble");
        QTest::addColumn<QString>("reason");
        QTest::newRow("a constraint of the factory's DBA") << "constraint"
                                                           << "no_bad_labels";
        QTest::newRow("a spool file whose start is no time") << "start"
                                                             << "not a time";
        QTest::newRow("a rule of the factory's DBA in a trigger") << "trigger"
                                                                  << "line 9 is closed";
        QTest::newRow("a spool file too large to be a record") << "large"
                                                               << "too large to be a record";
    }
    void aRefusedRecordIsSetAside() {
        QFETCH(QString, trouble);
        QFETCH(QString, reason);
        Flash flash;
        QByteArray said;
        if (trouble == "constraint") {
            QVERIFY(g_server->sql("ALTER TABLE zidari.records ADD CONSTRAINT no_bad_labels CHECK "
                                  "(serial IS DISTINCT FROM 'BAD-1')"));
            QCOMPARE(flash.unit({"--serial", "BAD-1"}), 0);
            said += flash.err;
        } else if (trouble == "trigger") {
            QVERIFY(g_server->sql(
                "CREATE FUNCTION no_bad() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF "
                "NEW.serial = 'BAD-1' THEN RAISE EXCEPTION 'line 9 is closed'; END IF; RETURN NEW; "
                "END $$; CREATE TRIGGER no_bad BEFORE INSERT ON zidari.records FOR EACH ROW "
                "EXECUTE FUNCTION no_bad()"));
            QCOMPARE(flash.unit({"--serial", "BAD-1"}), 0);
            said += flash.err;
        } else if (trouble == "large") {
            QVERIFY(QDir().mkpath(flash.spool()));
            QVERIFY(WriteFile(flash.spool() + "/00000000-0000-4000-8000-000000000998.json",
                              QByteArray(9 * 1024 * 1024, ' ')));
        } else {
            QVERIFY(QDir().mkpath(flash.spool()));
            QVERIFY(WriteFile(flash.spool() + "/00000000-0000-4000-8000-000000000999.json",
                              "{\"record_id\":\"00000000-0000-4000-8000-000000000999\","
                              "\"start\":\"not a time\",\"outcome\":\"flashed\",\"log\":[]}"));
        }
        QCOMPARE(flash.unit({"--serial", "GOOD-1"}), 0);
        said += flash.err;
        QVERIFY2(said.contains("set aside in") && said.contains(reason.toUtf8()), said);
        // The warning names the record: its id, its unit's serial, and where it lies now.
        QVERIFY2(said.contains("/state/zidari-update/refused/"), said);
        if (trouble == "constraint" || trouble == "trigger")
            QVERIFY2(said.contains("of serial BAD-1 ("), said);
        QCOMPARE(rows("serial = 'GOOD-1'"), 1);
        QVERIFY(QDir(flash.spool()).entryList(QDir::Files).isEmpty());
        const QDir refused(flash.folder() + "/state/zidari-update/refused");
        QCOMPARE(refused.entryList({"*.json"}, QDir::Files).size(), 1);
        const QString why = refused.entryList({"*.why"}, QDir::Files).value(0);
        QVERIFY2(ReadFile(refused.filePath(why)).contains(reason.toUtf8()),
                 ReadFile(refused.filePath(why)));
        // Sent again, the spool holds nothing that blocks: the next record goes in at once.
        QCOMPARE(flash.unit({"--serial", "GOOD-2"}), 0);
        QVERIFY2(!flash.err.contains("warning"), flash.err);
        QCOMPARE(rows("serial = 'GOOD-2'"), 1);
    }

    // With a database set up, the report is the database's or none: a role that may only read
    // gets it; a database without the schema, or one that does not answer in time, ends the
    // report with status 6 and the reason, never this computer's history in its place.
    void theReportIsTheDatabasesOrNone_data() {
        QTest::addColumn<QString>("database");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("said");
        QTest::newRow("a role that may only read") << "reader" << 0 << "";
        QTest::newRow("no schema yet") << "empty" << 6 << "zidari-release --setup";
        QTest::newRow("frozen past the report's time-out") << "frozen" << 6 << "no report";
    }
    void theReportIsTheDatabasesOrNone() {
        QFETCH(QString, database);
        QFETCH(int, status);
        QFETCH(QString, said);
        Flash flash;
        QCOMPARE(flash.unit({"--serial", "ZD-0100"}), 0);
        QProcessEnvironment env = flash.process.processEnvironment();
        env.insert("ZIDARI_RECORDS", g_server->connection(PgServer::Reader));
        flash.process.setProcessEnvironment(env);
        if (database == "empty") QVERIFY(g_server->recreate());
        std::optional<Frozen> frozen;
        if (database == "frozen") frozen.emplace();
        QCOMPARE(flash.run({"--report", "--csv", "--report-timeout", "2"}), status);
        QVERIFY2(flash.err.contains(said.toUtf8()), flash.err);
        if (status == 0) {
            QCOMPARE(QString::fromUtf8(flash.out).split("\r\n", Qt::SkipEmptyParts).size(), 2);
        } else {
            QVERIFY(flash.out.isEmpty());
        }
    }

    // A serial is data: stored as it is, never run as SQL; one that is no label is refused.
    void serialsAreData_data() {
        QTest::addColumn<QString>("serial");
        QTest::addColumn<int>("status");
        QTest::newRow("SQL in a label") << "'; DROP TABLE zidari.records; --" << 0;
        QTest::newRow("quotes and a backslash") << "A\"B\\C'D" << 0;
        QTest::newRow("not printable ASCII") << QString::fromUtf8("ZD-\xC3\xA9") << 2;
        QTest::newRow("too long") << QString(65, 'X') << 2;
        QTest::newRow("empty") << "" << 2;
    }
    void serialsAreData() {
        QFETCH(QString, serial);
        QFETCH(int, status);
        Flash flash;
        QCOMPARE(flash.unit({"--serial", serial}), status);
        if (status != 0) {
            QVERIFY2(flash.err.contains("--serial"), flash.err);
            return;
        }
        QCOMPARE(rows(), 1);
        QCOMPARE(g_server->sql("SELECT serial FROM zidari.records").value_or("(failed)"), serial);
    }

    // A wrong password is said in words; the password is nowhere: not on the screen, in the
    // history or in what waits to be sent.
    void aWrongPasswordIsSaidButNeverShown() {
        Flash flash(MakeImage(1500, 74), false);
        QCOMPARE(flash.unit({"--serial", "ZD-0007"}), 0);
        QVERIFY2(flash.err.contains("password authentication failed"), flash.err);
        for (const QByteArray& password :
             {QByteArray(PgServer::Password), QByteArray(PgServer::WrongPassword)}) {
            QVERIFY(!flash.out.contains(password) && !flash.err.contains(password));
            QVERIFY(!ReadFile(flash.historyPath()).contains(password));
            for (const QString& file : QDir(flash.spool()).entryList(QDir::Files))
                QVERIFY(!ReadFile(flash.spool() + "/" + file).contains(password));
        }
        // Nothing reached the database.
        QCOMPARE(rows(), 0);

        // A connection string that holds a password is refused without repeating it, and no
        // unit is flashed whose record could never reach the database.
        Flash holder;
        QProcessEnvironment env = holder.process.processEnvironment();
        env.insert("ZIDARI_RECORDS",
                   "postgresql://zidari:" + QString(PgServer::Password) + "@localhost/zidari");
        holder.process.setProcessEnvironment(env);
        SimProcess sim(Fast);
        QCOMPARE(holder.run({"--port", sim.link(), "--no-flash-command"}), 2);
        QVERIFY2(holder.err.contains("holds a password"), holder.err);
        QVERIFY(!holder.err.contains(PgServer::Password));
        QCOMPARE(sim.copies(), 0);
    }

    // A station whose history and spool can take no record, with the database up: each record
    // goes to the database straight from memory, which is said, and the station goes on; it
    // never calls a record that reached the database lost.
    void aRecordOnlyTheDatabaseTookIsNoLostRecord() {
        Flash flash(MakeImage(1500, 79));
        QVERIFY(QDir().mkpath(flash.folder() + "/state/zidari-update"));
        QVERIFY(WriteFile(flash.spool(), "not a folder")); // the spool cannot be made
        const QString history = flash.folder() + "/history-is-a-folder";
        QVERIFY(QDir().mkpath(history));
        SimProcess sim({"--no-pace", "--units", "2"});
        QVERIFY(sim.started());
        flash.process.setProcessChannelMode(QProcess::SeparateChannels);
        flash.start({"--station", "--port", sim.link(), "--history", history});
        QVERIFY(flash.saw("unit 1: FLASHED"));
        QVERIFY(QTest::qWaitFor(
            [&] {
                flash.err += flash.process.readAllStandardError();
                return flash.err.contains("the run's record is in the records database only");
            },
            30000));
        sim.swapUnit();
        QVERIFY2(flash.saw("unit 2: FLASHED"), flash.said + flash.err);
        ::kill(pid_t(flash.process.processId()), SIGINT);
        QVERIFY(flash.process.waitForFinished(30000));
        flash.err += flash.process.readAllStandardError();
        QCOMPARE(flash.process.exitCode(), 0);
        QVERIFY2(!flash.err.contains("not recorded") && !flash.said.contains("kept nowhere"),
                 flash.err + flash.said);
        QCOMPARE(rows(), 2);
    }

    // A station that asks for labels: one from standard input for each unit, a label flashed
    // before refused on the spot, and its end when no more labels come.
    void aStationAsksForEachLabel() {
        const QByteArray image = MakeImage(1500, 77);
        Flash flash(image);
        SimProcess sim({"--no-pace", "--units", "2"});
        QVERIFY(sim.started());
        flash.startAskingStation(sim.link());
        QByteArray& out = flash.said;
        QTest::qWait(1500); // nothing happens: no label, no flash
        QCOMPARE(sim.copies(), 0);
        flash.process.write("ZD-0100\n");
        QVERIFY(flash.saw("unit 1: FLASHED"));
        sim.swapUnit();
        flash.process.write("ZD-0100\nZD-0101\n");
        QVERIFY(flash.saw("unit 2: FLASHED"));
        QVERIFY2(out.contains("serial ZD-0100 was flashed with this image at "), out);
        flash.process.closeWriteChannel(); // no more labels: the station ends
        sim.removeUnit();
        QVERIFY(flash.process.waitForFinished(30000));
        out += flash.process.readAllStandardOutput();
        QCOMPARE(flash.process.exitCode(), 0);
        QVERIFY2(out.trimmed().endsWith("2 flashed, 0 failed"), out);
        QCOMPARE(g_server
                     ->sql("SELECT string_agg(serial, ',' ORDER BY serial) FROM "
                           "zidari.records")
                     .value_or("(failed)"),
                 QString("ZD-0100,ZD-0101"));
    }

    // The board: a label flashed on another computer is known from the database, and the
    // tile asks before flashing it again; its units' records go to the database.
    void theBoardAsksTheDatabase() {
        const QByteArray image = MakeImage(1500, 78);
        Flash elsewhere(image);
        QCOMPARE(elsewhere.unit({"--serial", "ZD-0300"}), 0);

        const EnvGuard passFile("PGPASSFILE", g_server->passFile());
        SimProcess sim({"--no-pace", "--units", "2"});
        QVERIFY(sim.started());
        QTemporaryDir dir;
        QVERIFY(WriteFile(dir.filePath("release.rad"), image));
        QVERIFY(WriteFile(dir.filePath("line.ini"),
                          QStringLiteral("[line]\nname=Line 9\nimage=release.rad\nserials="
                                         "required\nrecords=%1\n[fixture1]\nname=F1\nport=%2\n")
                              .arg(g_server->connection(PgServer::Station), sim.link())
                              .toUtf8()));
        QString error;
        const auto config = LineConfig::Read(dir.filePath("line.ini"), error);
        QVERIFY2(config, qPrintable(error));
        Board board(*config);
        board.sounds().setMuted(true);
        board.show();
        QVERIFY(confirmImage(board, image));
        FixtureTile& tile = *board.tiles().first();
        QVERIFY(QTest::qWaitFor([&] { return tile.state() == FixtureTile::State::WaitingForLabel; },
                                30000));
        const auto scan = [&](const QString& label) {
            board.scanEntry()->setText(label);
            QTest::keyClick(board.scanEntry(), Qt::Key_Return);
        };
        scan("ZD-0300");
        auto* no = tile.findChild<QPushButton*>("doNotFlash");
        QVERIFY(QTest::qWaitFor([&] { return no->isVisible(); }, 10000));
        QTest::mouseClick(no, Qt::LeftButton);
        scan("ZD-0301");
        QVERIFY(QTest::qWaitFor([&] { return tile.flashed() == 1; }, 60000));
        QVERIFY(QTest::qWaitFor([&] { return rows() == 2; }, 10000));
        QCOMPARE(g_server
                     ->sql("SELECT line || ' ' || fixture FROM zidari.records WHERE serial = "
                           "'ZD-0301'")
                     .value_or("(failed)"),
                 QString("Line 9 F1"));
    }

    // The report counts units, flashed, failed runs, first-pass yield and units flashed more
    // than once, per line, fixture, computer, image and day: from the history and from the
    // database alike, as counted by hand.
    void theReportCountsAsByHand() {
        const auto record = [](const QString& serial, const QString& fixture, const QString& start,
                               bool flashed) {
            static int n = 0;
            return QJsonObject{
                {"record_id",
                 QStringLiteral("00000000-0000-4000-8000-%1").arg(++n, 12, 10, QChar('0'))},
                {"start", start},
                {"line", "Line 2"},
                {"fixture", fixture},
                {"computer", "pc1"},
                {"image", QJsonObject{{"name", "r.rad"}, {"sha256", "abcdef0123456789"}}},
                {"outcome", flashed ? "flashed" : "step failed"},
                {"serial", serial.isEmpty() ? QJsonValue() : QJsonValue(serial)},
                {"log", QJsonArray()}};
        };
        // Fixture 1: A passes; B fails, then passes; C passes twice; two units without a label
        // fail (two units, not one). Fixture 2: D passes; F fails twice (two failed runs of one
        // unit). Next day, fixture 1: E fails.
        const QList<QJsonObject> records = {record("A", "F1", "2026-12-01T08:00:00.000Z", true),
                                            record("B", "F1", "2026-12-01T08:01:00.000Z", false),
                                            record("B", "F1", "2026-12-01T08:02:00.000Z", true),
                                            record("C", "F1", "2026-12-01T08:03:00.000Z", true),
                                            record("C", "F1", "2026-12-01T08:04:00.000Z", true),
                                            record("", "F1", "2026-12-01T08:05:00.000Z", false),
                                            record("", "F1", "2026-12-01T08:06:00.000Z", false),
                                            record("D", "F2", "2026-12-01T09:00:00.000Z", true),
                                            record("F", "F2", "2026-12-01T09:01:00.000Z", false),
                                            record("F", "F2", "2026-12-01T09:02:00.000Z", false),
                                            record("E", "F1", "2026-12-02T08:00:00.000Z", false)};
        const QStringList expected = {
            "\"LINE\",\"FIXTURE\",\"COMPUTER\",\"IMAGE\",\"PERIOD\",\"UNITS\",\"FLASHED\","
            "\"FAILED\",\"FIRST-PASS %\",\"FLASHED TWICE+\"",
            "\"Line 2\",\"F1\",\"pc1\",\"r.rad "
            "abcdef01\",\"2026-12-01\",\"5\",\"3\",\"3\",\"40.0\",\"1\"",
            "\"Line 2\",\"F1\",\"pc1\",\"r.rad "
            "abcdef01\",\"2026-12-02\",\"1\",\"0\",\"1\",\"0.0\",\"0\"",
            "\"Line 2\",\"F2\",\"pc1\",\"r.rad "
            "abcdef01\",\"2026-12-01\",\"2\",\"1\",\"2\",\"50.0\",\"0\""};

        // From the local history.
        Flash local(MakeImage(1000, 75));
        QByteArray history;
        for (const QJsonObject& r : records)
            history += QJsonDocument(r).toJson(QJsonDocument::Compact) + '\n';
        QVERIFY(WriteFile(local.historyPath(), history));
        QProcessEnvironment env = local.process.processEnvironment();
        env.remove("ZIDARI_RECORDS");
        local.process.setProcessEnvironment(env);
        QCOMPARE(local.run({"--report", "--csv"}), 0);
        QCOMPARE(QString::fromUtf8(local.out).split("\r\n", Qt::SkipEmptyParts), expected);

        // From the database, the same records sent there from a line computer's spool.
        Flash factory(MakeImage(1000, 76));
        QVERIFY(QDir().mkpath(factory.spool()));
        for (const QJsonObject& r : records)
            QVERIFY(WriteFile(factory.spool() + "/" + r["record_id"].toString() + ".json",
                              QJsonDocument(r).toJson(QJsonDocument::Compact)));
        {
            const EnvGuard state("XDG_STATE_HOME", factory.folder() + "/state");
            const EnvGuard passFile("PGPASSFILE", g_server->passFile());
            FactoryRecords sender(factory.historyPath(), g_server->connection());
            const FactoryRecords::Sending sent = sender.SendPending(QDeadlineTimer(30000), 30000);
            QCOMPARE(sent.sent, records.size());
            QCOMPARE(sent.waiting, 0);
        }
        QProcessEnvironment reader = factory.process.processEnvironment();
        reader.insert("ZIDARI_RECORDS", g_server->connection(PgServer::Reader));
        factory.process.setProcessEnvironment(reader);
        QCOMPARE(factory.run({"--report", "--csv"}), 0);
        QCOMPARE(QString::fromUtf8(factory.out).split("\r\n", Qt::SkipEmptyParts), expected);
        QCOMPARE(rows(), records.size());
    }
};

ZIDARI_PG_TEST_MAIN(QApplication, TestRecords, (PgServer::Options{}), PgPasswords::Unset)

#include "tst_records.moc"
