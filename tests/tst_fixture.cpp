// Fixtures side by side in one process, each a station on a thread of its own against a
// simulated unit of its own: they do not take turns, one fixture's trouble holds up no other,
// and the face hears of everything on its own thread.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <memory>

#include "fixture.h"
#include "fixtureview.h"
#include "image.h"
#include "simprocess.h"
#include "testenv.h"

namespace {

// A fixture's face that keeps what it was shown, and on which thread.
class Face : public FixtureView {
public:
    void AddLogLine(const QByteArray& entry) override { note(), log << entry; }
    void ClearLog() override { note(); }
    void SetStatus(const QString&) override { note(); }
    void SetLed(bool) override { note(); }
    void SetControlsEnabled(bool) override { note(); }
    void ShowProgress(double) override { note(), progress << clock.elapsed(); }
    void ResetProgressBar() override { note(); }
    void ShowCountdown(int) override { note(); }
    void ShowPortTrouble(int, const QString&, const QString&) override { note(); }
    void ShowWaiting(const QString&) override { note(); }
    void RunEnded(const RunRecord& record) override { note(), records << record; }
    void ShowAdapterAway(const QString&) override { note(); }
    void ShowPortBusy(const QString&, const QString&) override { note(); }
    void ShowVerdict(const UnitVerdict& verdict) override {
        note(), verdicts << verdict;
        verdictAt = clock.elapsed();
    }
    void ShowTakeOut(int, const QString&) override { note(); }

    explicit Face(const QElapsedTimer& clock) : clock(clock) {}

    const QElapsedTimer& clock;
    QList<QByteArray> log;
    QList<qint64> progress; // when each step of the image's progress was shown
    QList<RunRecord> records;
    QList<UnitVerdict> verdicts;
    qint64 verdictAt = -1;
    bool elsewhere = false; // a call came on another thread than the face's

private:
    void note() { elsewhere |= QThread::currentThread() != qApp->thread(); }
};

// One fixture of a line: its simulated unit, its face and the fixture itself.
struct Position {
    Position(const QStringList& simArguments, const QString& imagePath, const QElapsedTimer& clock,
             qint32 baud = 38400)
        : sim(simArguments), face(clock) {
        UpdateRun::Options options;
        options.device = sim.link();
        options.imagePath = imagePath;
        options.baudRate = baud;
        options.waiting = Link::Waiting::OnArrival;
        fixture = std::make_unique<Fixture>(options, nullptr, face);
    }
    bool passed() const { return !face.verdicts.isEmpty() && face.verdicts.first().passed(); }

    SimProcess sim;
    Face face;
    std::unique_ptr<Fixture> fixture;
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
        first.fixture->Start();
        QVERIFY(QTest::qWaitFor([&] { return !first.face.progress.isEmpty(); }, 60000));
        second.fixture->Start();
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
            p->fixture->Start();
        QTest::qWait(500); // the troubles are under way
        healthy.fixture->Start();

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
        QSignalSpy ended(position.fixture.get(), &Fixture::ended);
        position.fixture->Start();
        QVERIFY(QTest::qWaitFor([&] { return !position.face.progress.isEmpty(); }, 60000));
        position.fixture->Stop(QStringLiteral("stopped by the test"));
        QVERIFY(ended.wait(30000));
        QCOMPARE(ended.first().at(0).value<Station::End>(), Station::End::Stopped);
        QCOMPARE(ended.first().at(2).toInt(), 1); // the unit under way counts as failed
        QCOMPARE(position.face.records.size(), 1);
        QCOMPARE(position.face.records.first().outcome, RunRecord::Outcome::Aborted);
        QVERIFY2(
            position.face.records.first().result.startsWith("stopped by the test during block "),
            qPrintable(position.face.records.first().result));
        QTRY_VERIFY(!position.fixture->isRunning());
    }
};

ZIDARI_TEST_MAIN_WITH(QCoreApplication, TestFixture)
#include "tst_fixture.moc"
