// The line's rules in memory: a Line whose fixtures are FakeFixtures (fakefixture.h), each
// telling what a station would when the test says, and no simulator, port or wait. Where each
// label goes whatever the order of plugging and scanning, the wait for the fixtures to look,
// the worn-fixture guard, the labels given back, and a stop and a finish. tst_line keeps what
// only simulated units show: real stations on pseudo-terminals, the image's gate, the records
// kept on the way.
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <memory>

#include "fakefixture.h"
#include "line.h"
#include "linefile.h"
#include "runrecord.h"
#include "testenv.h"

namespace {

using State = FixtureStatus::State;

// A line of `fixtures` fake fixtures, its gate opened by the release the line file names.
struct FakeLine {
    explicit FakeLine(int fixtures, const QString& lineExtra = {}) : file(MakeImage(1500, 86)) {
        for (int n = 1; n <= fixtures; ++n)
            ports << QStringLiteral("/dev/fake%1").arg(n);
        const QByteArray sha =
            QCryptographicHash::hash(file.image, QCryptographicHash::Sha256).toHex();
        file.write(ports, lineExtra + "\nimage_sha256=" + QString::fromLatin1(sha));
    }
    bool open() {
        const auto config = file.read();
        if (!config) return false;
        line = std::make_unique<Line>(*config, nullptr, &engines);
        if (!QTest::qWaitFor([&] { return line->gateOpen(); }, 10000)) return false;
        for (int n = 1; n <= ports.size(); ++n)
            fixture(n).ready();
        return true;
    }
    FakeFixture& fixture(int n) const { return *engines.on(ports[n - 1]); }
    const FixtureStatus& status(int n) const { return line->status(n - 1); }
    // Every fixture looks into itself, as each does within a second or two, strictly after
    // anything the line heard before: the steady clock is let tick once first.
    void everyFixtureLooks() {
        const qint64 before = QDeadlineTimer::current().deadline();
        QTRY_VERIFY_WITH_TIMEOUT(QDeadlineTimer::current().deadline() > before, 100);
        for (int n = 1; n <= ports.size(); ++n)
            if (engines.on(ports[n - 1])) fixture(n).look();
    }

    LineFile file;
    QStringList ports;
    FakeFixtures engines;
    std::unique_ptr<Line> line;
};

} // namespace

class TestLinePolicy : public QObject {
    Q_OBJECT

private slots:
    void init() { QFile::remove(RunHistory::DefaultPath()); }

    // A label goes to the unit it is stuck on, or to none, whatever the order of plugging and
    // scanning. Each step is an operator's act (`in 2 A`: the unit labelled A goes into
    // fixture 2 and answers; `scan A`, after which every fixture looks; `touch 2` and
    // `barcode 2` name fixture 2 for the label the line asks about; `out 2`; `pull 2` and
    // `plug 2`: its adapter goes, the unit left in, and comes back) or what the operator sees
    // (`held 2`: fixture 2 holds a unit without its label; `done 2`: its unit, with its label,
    // is flashed and its verdict stands; `ready 2`; `asks A`: the line asks which fixture A is
    // for; `next 2 A`: fixture 2 holds A for its next unit).
    void everyLabelIsItsUnits_data() {
        QTest::addColumn<int>("fixtures");
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("records"); // "<fixture>: <serial>", in order
        const auto steps = [](const char* text) {
            return QString::fromLatin1(text).split(';', Qt::SkipEmptyParts);
        };
        QTest::newRow("scan then plug, the fixture named")
            << 2 << steps("scan A;asks A;touch 2;next 2 A;in 2 A;done 2") << QStringList{"2: A"};
        QTest::newRow("scan then plug, one fixture ready")
            << 2 << steps("in 1 A;held 1;scan A;done 1;scan B;next 2 B;in 2 B;done 2")
            << QStringList{"1: A", "2: B"};
        QTest::newRow("two units in before a scan")
            << 2
            << steps("in 1 A;in 2 B;held 1;held 2;scan B;asks B;barcode 2;scan A;done 1;done 2")
            << QStringList{"1: A", "2: B"};
        // The board of the report gave U1's label to the first tile that asked, and U2 was
        // flashed under it there.
        QTest::newRow("plug then scan, another fixture ready")
            << 2 << steps("in 2 A;held 2;scan A;done 2;in 1 B;held 1;scan B;done 1")
            << QStringList{"2: A", "1: B"};
        QTest::newRow("a unit into a fixture that waits for another's label")
            << 2
            << steps("scan A;asks A;touch 1;next 1 A;in 2 A;held 2;out 2;ready 2;in 1 A;done 1")
            << QStringList{"1: A"};
        QTest::newRow("a unit pulled and another plugged")
            << 1 << steps("in 1 A;held 1;out 1;ready 1;in 1 B;held 1;scan B;done 1")
            << QStringList{"1: B"};
        QTest::newRow("a new label while the line asks")
            << 2 << steps("scan A;asks A;scan B;asks B;touch 1;in 1 B;done 1")
            << QStringList{"1: B"};
        QTest::newRow("the fixture's barcode right after the label")
            << 2 << steps("in 1 A;held 1;in 2 B;held 2;scan B;barcode 2;done 2;scan A;done 1")
            << QStringList{"2: B", "1: A"};
        QTest::newRow("a label read twice by the scanner")
            << 2 << steps("in 1 A;held 1;scan A;scan A;done 1;in 2 B;held 2;scan B;done 2")
            << QStringList{"1: A", "2: B"};
        QTest::newRow("a fixture's adapter away after its verdict")
            << 1
            << steps("in 1 A;held 1;scan A;done 1;scan B;next 1 B;pull 1;plug 1;out 1;ready 1;"
                     "in 1 C;held 1;scan C;done 1")
            << QStringList{"1: A", "1: C"};
        QTest::newRow("labels scanned ahead go in their order")
            << 1
            << steps("scan A;scan B;scan C;next 1 A;in 1 A;done 1;out 1;in 1 B;done 1;out 1;"
                     "in 1 C;done 1")
            << QStringList{"1: A", "1: B", "1: C"};
    }
    void everyLabelIsItsUnits() {
        QFETCH(int, fixtures);
        QFETCH(QStringList, steps);
        QFETCH(QStringList, records);
        FakeLine line(fixtures, "serials=required");
        QVERIFY(line.open());
        QStringList stuck(fixtures); // the label on the unit in each fixture
        for (const QString& step : steps) {
            const QStringList word = step.split(' ');
            const int n = word.value(1).toInt();
            const QString why = step + ": " + line.line->scanMessage();
            if (word[0] == "in") {
                stuck[n - 1] = word[2];
                line.fixture(n).unitAnswers();
            } else if (word[0] == "out") {
                line.fixture(n).unitOut();
            } else if (word[0] == "scan") {
                line.line->Scan(word[1]);
                line.everyFixtureLooks();
            } else if (word[0] == "pull") {
                line.fixture(n).adapterGoes();
                QVERIFY2(line.status(n).detail.contains("went away"), qPrintable(step));
            } else if (word[0] == "plug") {
                emit line.fixture(n).takeOut(1, line.ports[n - 1]);
            } else if (word[0] == "touch") {
                line.line->ChooseFixture(n - 1);
            } else if (word[0] == "barcode") {
                line.line->Scan(line.line->fixture(n - 1).barcode);
            } else if (word[0] == "held") {
                QTRY_COMPARE_WITH_TIMEOUT(line.status(n).state, State::WaitingForLabel, 5000);
            } else if (word[0] == "ready") {
                QTRY_COMPARE_WITH_TIMEOUT(line.status(n).state, State::WaitingForUnit, 5000);
            } else if (word[0] == "done") {
                // The unit runs once its label reached it.
                QTRY_VERIFY2_WITH_TIMEOUT(line.status(n).state == State::Flashing, qPrintable(why),
                                          5000);
                line.fixture(n).flash();
                QCOMPARE(line.status(n).state, State::TakeOut);
                QCOMPARE(line.status(n).verdict, FixtureStatus::Verdict::Pass);
                QCOMPARE(line.fixture(n).records.last().serial, stuck[n - 1]);
            } else if (word[0] == "asks") {
                QTRY_COMPARE_WITH_TIMEOUT(line.line->askingFixture(), word[1], 5000);
            } else if (word[0] == "next") {
                QTRY_COMPARE_WITH_TIMEOUT(line.status(n).label, "Next unit: " + word[2], 5000);
            } else {
                QFAIL(qPrintable("no such step: " + step));
            }
        }
        QStringList kept;
        for (int n = 1; n <= fixtures; ++n)
            for (FakeFixture* engine : line.engines.made)
                if (engine && engine->options.device == line.ports[n - 1])
                    for (const RunRecord& record : engine->records)
                        kept << QString::number(n) + ": " + record.serial;
        const auto byFixture = [](const QString& a, const QString& b) { return a[0] < b[0]; };
        std::stable_sort(records.begin(), records.end(), byFixture);
        QCOMPARE(kept, records);
    }

    // A label scanned the moment its unit went in, before the fixture has heard it, is placed
    // only once every fixture that may hold such a unit has looked since the scan: the unit
    // that answers then takes it, and the ready fixture beside it does not.
    void aLabelWaitsUntilTheFixturesHaveLooked() {
        FakeLine line(2, "serials=required");
        QVERIFY(line.open());
        line.fixture(1).unitAnswers(); // held, without its label
        QTRY_COMPARE(line.status(1).state, State::WaitingForLabel);
        line.line->Scan("B"); // B went into fixture 2, which has not answered yet
        QVERIFY(line.line->labelsPending());
        QCOMPARE(line.line->scanMessage(), QString("B: finding the fixture its unit is in ..."));
        QVERIFY(line.line->askingFixture().isEmpty());
        line.fixture(2).unitAnswers();
        QTRY_COMPARE(line.line->askingFixture(), QString("B")); // two units without labels now
        line.line->ChooseFixture(1);
        QTRY_COMPARE(line.status(2).state, State::Flashing);
        QVERIFY(line.fixture(1).next().isEmpty());

        // With one unit held and every fixture looked, the label is the held unit's at once.
        FakeLine other(2, "serials=required");
        QVERIFY(other.open());
        other.fixture(2).unitAnswers();
        other.everyFixtureLooks();
        other.line->Scan("C");
        other.everyFixtureLooks();
        QTRY_COMPARE(other.status(2).state, State::Flashing);
        QVERIFY(other.line->askingFixture().isEmpty());
    }

    // Failures in a row stop a fixture for a check with their kinds; a pass between them, or
    // the acknowledgement, starts the row again; acknowledged, the fixture first asks for the
    // failed unit to be taken out, and its next engine starts only then.
    void aWornFixtureIsStoppedForACheck() {
        FakeLine line(1, "failures_in_a_row=2");
        QVERIFY(line.open());
        FakeFixture* first = &line.fixture(1);
        const auto unit = [&](bool passed) {
            line.fixture(1).unitAnswers();
            line.fixture(1).flash(passed, FailureCode::WrongPart);
        };
        unit(false);
        line.fixture(1).unitOut();
        unit(true);
        QCOMPARE(line.status(1).verdict, FixtureStatus::Verdict::Pass);
        line.fixture(1).unitOut();
        unit(false);
        QCOMPARE(line.status(1).state, State::TakeOut); // a pass started the row again
        QCOMPARE(line.status(1).verdict, FixtureStatus::Verdict::Fail);
        line.fixture(1).unitOut();
        unit(false);
        QCOMPARE(line.status(1).state, State::FixtureCheck);
        QCOMPARE(line.status(1).detail,
                 QString("2 failures in a row (wrong part): check the fixture, then acknowledge"));
        QVERIFY(line.status(1).acknowledgeable);
        QCOMPARE(line.status(1).flashed, 1);
        QCOMPARE(line.status(1).failed, 3);
        emit line.fixture(1).takeOut(4, line.ports[0]); // still in: the check stands
        QCOMPARE(line.status(1).state, State::FixtureCheck);

        line.line->Acknowledge(0);
        QCOMPARE(line.status(1).state, State::TakeOut);
        QVERIFY2(line.status(1).detail.contains("Take the failed unit out"),
                 qPrintable(line.status(1).detail));
        // The guard had the engine finish: taken out, it ends, and a new one starts.
        QVERIFY(!first->isRunning());
        QTRY_VERIFY(line.engines.made.size() == 2 && line.engines.made.last());
        QVERIFY(line.engines.made.first().isNull());
        line.fixture(1).ready();
        unit(false);
        QCOMPARE(line.status(1).state, State::TakeOut); // the acknowledgement started the row again
    }

    // A label waiting for a unit not yet in goes back when its fixture's adapter goes, or when
    // a person asks for it; one its unit has taken stays with it.
    void labelsWaitingForAUnitGoBack() {
        FakeLine line(1, "serials=required");
        QVERIFY(line.open());
        QSignalSpy events(line.line.get(), &Line::labelEvent);
        line.line->Scan("A");
        QTRY_COMPARE(line.fixture(1).next(), QString("A"));
        line.line->GiveBack(0);
        QTRY_VERIFY(line.fixture(1).next().isEmpty());
        QTRY_VERIFY(std::any_of(events.begin(), events.end(), [](const QList<QVariant>& e) {
            const auto event = e.first().value<LabelEvent>();
            return event.kind == LabelEvent::Kind::GivenBack && event.label == "A";
        }));
        QVERIFY(line.line->waitingLabels().isEmpty());

        line.line->Scan("B");
        QTRY_COMPARE(line.fixture(1).next(), QString("B"));
        line.fixture(1).adapterGoes();
        QCOMPARE(line.status(1).state, State::NoAdapter);
        QVERIFY(line.fixture(1).next().isEmpty());
        QTRY_VERIFY(line.line->waitingLabels().isEmpty());
        line.line->Scan("C");
        QCOMPARE(line.line->scanMessage(),
                 QString("C was not taken: no fixture takes a label now"));

        line.fixture(1).ready();
        line.line->Scan("D");
        QTRY_COMPARE(line.fixture(1).next(), QString("D"));
        line.fixture(1).unitAnswers(); // its unit takes it
        line.line->GiveBack(0);
        QCOMPARE(line.status(1).label, QString("Serial: D"));
    }

    // A stop reaches every engine with its reason and ended() follows once all have ended; a
    // finish lets the unit in hand finish first.
    void aStopAndAFinishEndEveryFixture() {
        FakeLine line(2);
        QVERIFY(line.open());
        QSignalSpy ended(line.line.get(), &Line::ended);
        line.fixture(2).unitAnswers();
        line.line->Finish();
        QTRY_VERIFY(line.engines.made.first().isNull()); // fixture 1 held no unit
        QVERIFY(line.engines.made.last());
        QCOMPARE(ended.count(), 0);
        line.fixture(2).flash();
        QVERIFY(ended.wait(5000));
        QCOMPARE(line.status(2).flashed, 1);

        FakeLine stopped(2);
        QVERIFY(stopped.open());
        QSignalSpy stopEnded(stopped.line.get(), &Line::ended);
        stopped.fixture(1).unitAnswers();
        const QPointer<FakeFixture> engine = &stopped.fixture(1);
        stopped.line->Stop("stopped by the test");
        QCOMPARE(engine->stopWhy, QString("stopped by the test"));
        QVERIFY(stopEnded.wait(5000));
        QVERIFY(engine.isNull());
        QCOMPARE(stopped.status(1).detail, QString("Stopped"));
        QVERIFY(stopped.line->stopped());
    }
};

ZIDARI_TEST_MAIN_WITH(QCoreApplication, TestLinePolicy)
#include "tst_linepolicy.moc"
