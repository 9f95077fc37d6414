// Fixtures side by side in one process, each a station on a thread of its own against a
// simulated unit of its own: they do not take turns, one fixture's trouble holds up no other,
// and the face hears of everything on its own thread.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <memory>

#include "fixture.h"
#include "image.h"
#include "simprocess.h"
#include "testenv.h"

namespace {

// A fixture's face that keeps what it heard, and on which thread.
class Face : public QObject {
public:
    Face(Fixture& fixture, const QElapsedTimer& clock) : clock(clock) {
        connect(&fixture, &Fixture::logLine, this, [this](const QByteArray& entry) {
            note();
            log << entry;
        });
        connect(&fixture, &Fixture::stageChanged, this, [this](RunStage stage, int block) {
            note();
            stages << StageName(stage, block);
        });
        connect(&fixture, &Fixture::progressed, this, [this](double) {
            note();
            progress << this->clock.elapsed();
        });
        connect(&fixture, &Fixture::runEnded, this, [this](const RunRecord& record) {
            note();
            records << record;
        });
        connect(&fixture, &Fixture::verdict, this, [this](const UnitVerdict& verdict) {
            note();
            verdicts << verdict;
            stagesBeforeVerdict = stages;
        });
    }

    const QElapsedTimer& clock;
    QList<QByteArray> log;
    QStringList stages, stagesBeforeVerdict;
    QList<qint64> progress; // when each step of the image's progress was shown
    QList<RunRecord> records;
    QList<UnitVerdict> verdicts;
    bool elsewhere = false; // an event came on another thread than the face's

private:
    void note() { elsewhere |= QThread::currentThread() != thread(); }
};

// One fixture of a line: its simulated unit, the fixture itself and its face.
struct Position {
    Position(const QStringList& simArguments, const QString& imagePath, const QElapsedTimer& clock,
             qint32 baud = 38400, bool verify = false)
        : sim(simArguments), fixture(options(sim, imagePath, baud, verify)), face(fixture, clock) {}
    bool passed() const { return !face.verdicts.isEmpty() && face.verdicts.first().passed(); }

    static UpdateRun::Options options(const SimProcess& sim, const QString& imagePath, qint32 baud,
                                      bool verify) {
        UpdateRun::Options options;
        options.device = sim.link();
        options.imagePath = imagePath;
        options.baudRate = baud;
        options.verify = verify;
        options.waiting = Link::Waiting::OnArrival;
        return options;
    }

    SimProcess sim;
    Fixture fixture;
    Face face;
};

} // namespace

class TestFixture : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    QString imagePath;
    QByteArray image;
    QElapsedTimer clock;

private slots:
    void initTestCase() {
        image = MakeImage(8192, 20);
        imagePath = dir.filePath("DUZIZU.rad");
        QVERIFY(WriteFile(imagePath, image));
        clock.start();
    }

    // The second fixture starts while the first is flashing: both go on at once, each to its
    // verdict, and the first moves while the second does (it does not wait its turn).
    void fixturesGoSideBySide() {
        Position first({}, imagePath, clock), second({}, imagePath, clock);
        QVERIFY(first.sim.started() && second.sim.started());
        first.fixture.Start();
        QVERIFY(QTest::qWaitFor([&] { return !first.face.progress.isEmpty(); }, 60000));
        second.fixture.Start();
        QVERIFY(QTest::qWaitFor([&] { return first.passed() && second.passed(); }, 120000));

        const QList<qint64>& a = first.face.progress;
        const QList<qint64>& b = second.face.progress;
        const auto during = std::count_if(
            a.begin(), a.end(), [&](qint64 at) { return at > b.first() && at < b.last(); });
        QVERIFY2(during >= 2, qPrintable(QStringLiteral("%1 of the first's %2 steps while the "
                                                        "second flashed")
                                             .arg(during)
                                             .arg(a.size())));
        QVERIFY(!first.face.elsewhere && !second.face.elsewhere);
        QCOMPARE(first.sim.dump().left(image.size()), image);
        QCOMPARE(second.sim.dump().left(image.size()), image);
    }

    // A unit that floods the line, one whose replies stop coming, and one whose adapter is
    // pulled: the healthy fixture beside them flashes its unit while they are still in trouble.
    void oneFixturesTroubleHoldsUpNoOther() {
        Position flood({"--flood-after", "3"}, imagePath, clock);
        QStringList ignored; // three attempts of the first block: their copies go unanswered
        for (int n = 1; n <= 9; ++n)
            ignored << "--ignore" << QStringLiteral("C:%1").arg(n);
        Position silent(ignored, imagePath, clock);
        Position pulled({"--vanish-after", "12"}, imagePath, clock);
        Position healthy({}, imagePath, clock);
        for (Position* p : {&flood, &silent, &pulled, &healthy})
            QVERIFY(p->sim.started());
        for (Position* p : {&flood, &silent, &pulled})
            p->fixture.Start();
        QTest::qWait(500); // the troubles are under way: their start is the case, no event
        healthy.fixture.Start();

        QVERIFY(QTest::qWaitFor([&] { return healthy.passed(); }, 120000));
        // The silent unit's first block still waits out its copies' replies.
        QVERIFY(silent.face.verdicts.isEmpty());
        QCOMPARE(healthy.sim.dump().left(image.size()), image);

        // And each troubled fixture comes to its own end.
        QVERIFY(QTest::qWaitFor([&] { return !flood.face.verdicts.isEmpty(); }, 120000));
        QVERIFY(!flood.passed());
        QVERIFY(QTest::qWaitFor([&] { return !pulled.face.records.isEmpty(); }, 120000));
        QVERIFY(pulled.face.verdicts.isEmpty() || !pulled.passed());
    }

    // A stop reaches the run under way in its own thread: the record says so, and the fixture
    // ends with its tally.
    void aStopReachesTheRunInItsThread() {
        Position position({"--program-ms", "40"}, imagePath, clock, 9600);
        QVERIFY(position.sim.started());
        QSignalSpy ended(&position.fixture, &Fixture::ended);
        position.fixture.Start();
        QVERIFY(QTest::qWaitFor([&] { return !position.face.progress.isEmpty(); }, 60000));
        position.fixture.Stop(QStringLiteral("stopped by the test"));
        QVERIFY(ended.wait(30000));
        QCOMPARE(ended.first().at(0).value<Station::End>(), Station::End::Stopped);
        QCOMPARE(ended.first().at(2).toInt(), 1); // the unit under way counts as failed
        QCOMPARE(position.face.records.size(), 1);
        QCOMPARE(position.face.records.first().outcome, RunRecord::Outcome::Aborted);
        QVERIFY2(
            position.face.records.first().result.startsWith("stopped by the test during block "),
            qPrintable(position.face.records.first().result));
        QTRY_VERIFY(!position.fixture.isRunning());
    }

    // A stop asked before the fixture's thread has made its station, or before the fixture
    // started at all, is kept: the station ends at once and never speaks to the unit.
    void aStopBeforeTheStationIsKept_data() {
        QTest::addColumn<bool>("beforeStart");
        QTest::newRow("before it starts") << true;
        QTest::newRow("as it starts") << false;
    }
    void aStopBeforeTheStationIsKept() {
        QFETCH(bool, beforeStart);
        Position position({}, imagePath, clock);
        QVERIFY(position.sim.started());
        QSignalSpy ended(&position.fixture, &Fixture::ended);
        if (beforeStart) position.fixture.Stop(QStringLiteral("stopped by the test"));
        position.fixture.Start();
        if (!beforeStart) position.fixture.Stop(QStringLiteral("stopped by the test"));
        QVERIFY(ended.wait(30000));
        QCOMPARE(ended.first().at(0).value<Station::End>(), Station::End::Stopped);
        QCOMPARE(ended.first().at(1).toInt() + ended.first().at(2).toInt(), 0);
        QVERIFY(position.face.verdicts.isEmpty());
        if (beforeStart) QVERIFY(position.sim.received().isEmpty());
    }

    // The face hears where the run is as typed stages, in the order of the protocol, on its own
    // thread: the wait, then the unit's steps, every block (block 0 last), the read-back.
    void theStagesReachTheFaceInOrder() {
        Position position({}, imagePath, clock, 38400, true);
        QVERIFY(position.sim.started());
        position.fixture.Start();
        QVERIFY(QTest::qWaitFor([&] { return position.passed(); }, 60000));
        QStringList expected{"the image",
                             "the port",
                             "the wait for a unit",
                             "the hand-over",
                             "the synchronisation",
                             "the crystal frequency",
                             "echo off",
                             "the boot loader's version",
                             "the part check",
                             "the unlock",
                             "the erase",
                             "the blank check",
                             "the unlock"};
        for (int block = 2; block <= 16; ++block)
            expected << QStringLiteral("block %1").arg(block);
        expected << "block 1"
                 << "the read-back"
                 << "the end";
        QCOMPARE(position.face.stagesBeforeVerdict, expected);
        QVERIFY(!position.face.elsewhere);
    }

    // When a unit fails, the step that failed sets the code of its record, whatever the words:
    // silence and a lost contact are "no answer", another part names the part id it answered.
    void eachFailureCarriesTheCodeOfItsStep_data() {
        QTest::addColumn<QStringList>("simArguments");
        QTest::addColumn<bool>("pullMidWrite"); // the unit falls silent once a block is copied
        QTest::addColumn<bool>("verify");
        QTest::addColumn<FailureCode>("code");
        QTest::addColumn<QString>("stage");
        QTest::addColumn<QString>("result");
        QTest::newRow("another part")
            << QStringList{"--part-id", "123456"} << false << false << FailureCode::WrongPart
            << "the part check"
            << "wrong part: the unit answered part id 123456 (327441 expected)";
        QTest::newRow("contact lost mid-write")
            << QStringList{} << true << false << FailureCode::NoAnswer << ""
            << "Failed sending block: ";
        QTest::newRow("the adapter pulled mid-write")
            << QStringList{"--vanish-after", "12"} << false << false << FailureCode::NoAnswer << ""
            << "The serial port went away: ";
        QTest::newRow("an error code from the boot loader")
            << FailEach("E", 1, 3, 9) << false << false << FailureCode::Other << "the erase"
            << "Flash Erase";
        QTest::newRow("the flash differs")
            << QStringList{"--spoil-flash", "700"} << false << true << FailureCode::ReadBackDiffers
            << "the read-back"
            << "Read back: the flash differs from the image at address 700 ";
    }
    void eachFailureCarriesTheCodeOfItsStep() {
        QFETCH(QStringList, simArguments);
        QFETCH(bool, pullMidWrite);
        QFETCH(bool, verify);
        QFETCH(FailureCode, code);
        QFETCH(QString, stage);
        QFETCH(QString, result);
        Position position(simArguments, imagePath, clock, 38400, verify);
        QVERIFY(position.sim.started());
        position.fixture.Start();
        if (pullMidWrite) {
            QVERIFY(QTest::qWaitFor([&] { return position.sim.copies() >= 1; }, 60000));
            position.sim.removeUnit();
        }
        QVERIFY(QTest::qWaitFor([&] { return !position.face.verdicts.isEmpty(); }, 120000));
        const RunRecord& record = position.face.verdicts.first().record;
        QCOMPARE(record.code, code);
        QVERIFY2(record.result.startsWith(result), qPrintable(record.result));
        const QJsonObject json = QJsonDocument::fromJson(record.toJsonLine()).object();
        QCOMPARE(json["code"].toString(), FailureCodeName(code));
        if (!stage.isEmpty()) QCOMPARE(json["stage"].toString(), stage);
        if (code == FailureCode::WrongPart) {
            QCOMPARE(record.partId, QString("123456"));
            // The log keeps its own words.
            QVERIFY(record.log.contains("[ERROR] Micro Signature does not match: 327441"));
        }
    }
};

ZIDARI_TEST_MAIN_WITH(QCoreApplication, TestFixture)
#include "tst_fixture.moc"
