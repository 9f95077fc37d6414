// A production line without a window: simulated fixtures (zidari-sim --units, units plugged and
// pulled by its signals) driven through a Line as a board would drive it, and the line file read
// strictly. The gate of the shift's image and the digits it never shows, the image going and
// coming back, the worn-fixture guard, the shift's counts, the labels and their questions, a
// port that will not open at first, and a stop.
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>

#include "harmless.h"
#include "image.h"
#include "line.h"
#include "runrecord.h"
#include "simline.h"
#include "simprocess.h"
#include "testenv.h"
#include "wornfixture.h"

namespace {

using State = FixtureStatus::State;

QByteArray sha256(const QByteArray& bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// A line of simulated fixtures, its line file, and the Line over it.
struct TestLine : SimLine {
    // One simulator's arguments a fixture; `lineExtra` goes into the [line] section.
    explicit TestLine(const QList<QStringList>& fixtures, const QString& lineExtra = {},
                      const QByteArray& image = MakeImage(3000, 81))
        : SimLine(fixtures, lineExtra, image, QStringLiteral("Line 4")) {}

    bool open() {
        if (!started()) return false;
        const auto config = read();
        if (!config) return false;
        line = std::make_unique<Line>(*config);
        return true;
    }
    // The line's gate asks, and the work order's digits are typed.
    bool confirm(const QByteArray& digits) {
        return waitFor([&] { return line->gate() == Line::Gate::AskDigits; }, 10000) &&
               line->ConfirmImage(QString::fromLatin1(digits));
    }
    const FixtureStatus& status(int n) const { return line->status(n - 1); }
    bool waitFor(const std::function<bool()>& condition, int ms = 60000) {
        return QTest::qWaitFor(condition, ms);
    }
    bool waitForState(int n, State state, int ms = 60000) {
        return waitFor([&] { return status(n).state == state; }, ms);
    }
    // The next unit, once the fixture shows the last one gone.
    void nextUnit(int n) {
        const State was = status(n).state;
        if (!SimLine::nextUnit(n, [&] { return status(n).state != was; }))
            qWarning() << "fixture" << n << "did not show its unit gone";
    }

    std::unique_ptr<Line> line;
};

const QList<QStringList> OneFixture{QStringList{}};

} // namespace

class TestLineEngine : public QObject {
    Q_OBJECT

private slots:
    void init() {
        QDir(RunHistory::DefaultPath()).removeRecursively();
        QFile::remove(RunHistory::DefaultPath());
        QFile::remove(QFileInfo(RunHistory::DefaultPath()).absolutePath() + "/shifts.jsonl");
    }

    // Two fixtures, each unit after unit: a verdict each, a unit left in never flashed twice,
    // the shift's counts from its records, and the shift itself on record.
    void fixturesFlashUnitAfterUnit() {
        TestLine line(
            {QStringList{"--units", "2"}, QStringList{"--units", "2", "--faulty-unit", "1"}});
        QVERIFY(line.open());
        QCOMPARE(line.status(1).state, State::NotStarted);
        QVERIFY(line.confirm(sha256(line.image).left(8).toUpper()));
        QVERIFY(line.waitForState(1, State::TakeOut));
        QVERIFY(line.waitForState(2, State::TakeOut));
        QCOMPARE(line.status(1).verdict, FixtureStatus::Verdict::Pass);
        QCOMPARE(line.status(2).words(), QString("FAIL — TAKE THE UNIT OUT"));
        QVERIFY2(line.status(2).detail.startsWith(
                     "Wrong part: the unit answered part id 1, not 327441. Take the unit out"),
                 qPrintable(line.status(2).detail));
        QTest::qWait(1000); // nothing happens: the units stay in, none is flashed again
        QCOMPARE(line.history().size(), 2);
        for (int n : {1, 2})
            line.nextUnit(n);
        QVERIFY(line.waitFor([&] { return line.status(1).flashed == 2; }));
        QVERIFY(line.waitFor([&] { return line.status(2).flashed == 1; }));
        QCOMPARE(line.status(2).failed, 1);
        QCOMPARE(line.status(2).yield(), QString("50 %"));
        const QList<QJsonObject> history = line.history();
        QCOMPARE(history.size(), 4);
        for (const QJsonObject& record : history) {
            QCOMPARE(record["line"].toString(), QString("Line 4"));
            QCOMPARE(record["shift"].toString(), line.line->shift());
        }
        const QList<QJsonObject> shifts =
            ReadJsonLines(QFileInfo(RunHistory::DefaultPath()).absolutePath() + "/shifts.jsonl");
        QCOMPARE(shifts.size(), 1);
        QCOMPARE(shifts.first()["shift"].toString(), line.line->shift());
        line.line.reset();
        QCOMPARE(line.sims[0]->dump(2).left(line.image.size()), line.image);
    }

    // A unit the last shift started counts in the last shift, not in the new one; the next
    // unit is the new shift's.
    void aVerdictCountsInTheShiftItsRunStartedIn() {
        TestLine line({QStringList{"--units", "2", "--program-ms", "30"}}, {},
                      MakeImage(12000, 82));
        QVERIFY(line.open());
        QVERIFY(line.confirm(sha256(line.image).left(8)));
        // The unit is taken once it is written to.
        QVERIFY(line.waitFor([&] { return line.status(1).detail.startsWith("Writing block"); }));
        const QString before = line.line->shift();
        QTRY_VERIFY(QDateTime::currentDateTime() > line.line->shiftStarted()); // named to the ms
        line.line->NewShift();
        QVERIFY(line.line->shift() != before);
        QVERIFY(line.waitForState(1, State::TakeOut));
        QCOMPARE(line.history().last()["shift"].toString(), before);
        QCOMPARE(line.status(1).flashed + line.status(1).failed, 0);
        line.nextUnit(1);
        QVERIFY(line.waitFor([&] { return line.status(1).flashed == 1; }));
        QCOMPARE(line.history().last()["shift"].toString(), line.line->shift());
        // A new shift starts its counts from nothing.
        line.line->NewShift();
        QCOMPARE(line.status(1).flashed + line.status(1).failed, 0);
        QCOMPARE(line.status(1).yield(), QString("-"));
    }

    // The gate asks for the first 8 digits of the image's SHA-256 and takes nothing less and
    // nothing else; it never shows them, nor the hash, before they are confirmed, and no
    // fixture speaks to its unit meanwhile.
    void theGateTakesOnlyTheImagesDigitsAndNeverShowsThem() {
        TestLine line(OneFixture);
        QVERIFY(line.open());
        QVERIFY(line.waitFor([&] { return line.line->gate() == Line::Gate::AskDigits; }, 10000));
        const QByteArray right = sha256(line.image).left(8);
        QByteArray wrongLast = right;
        wrongLast[7] = wrongLast[7] == '0' ? '1' : '0';
        QByteArray wrongFirst = right;
        wrongFirst[0] = wrongFirst[0] == '0' ? '1' : '0';
        const QByteArray whole = sha256(line.image);
        for (const QByteArray& entry :
             {QByteArray(), right.left(1), right.left(7), wrongLast, wrongFirst, right + "0",
              QByteArray("zzzzzzzz"), whole.mid(1, 8), whole.mid(28, 8), whole.right(8)}) {
            QVERIFY2(!line.line->ConfirmImage(QString::fromLatin1(entry)), entry);
            QVERIFY(!line.line->gateOpen());
            QVERIFY(line.line->gateTrouble());
            QVERIFY2(!line.line->gateMessage().contains(QString::fromLatin1(right)),
                     qPrintable(line.line->gateMessage()));
            QVERIFY(!line.line->imageText().contains(QString::fromLatin1(right)));
        }
        QTest::qWait(1000); // nothing happens: no fixture speaks to its unit
        QCOMPARE(line.sims[0]->copies(), 0);
        QCOMPARE(line.status(1).state, State::NotStarted);
        QVERIFY(line.line->ConfirmImage(QString::fromLatin1(right)));
        QVERIFY(line.line->imageText().contains(QString::fromLatin1(sha256(line.image))));
        QVERIFY(line.waitFor([&] { return line.status(1).flashed == 1; }));
    }

    // An image that goes, comes, changes or cannot be read at first: the gate closes (the
    // fixtures finish the unit in hand and take no new one) and comes back by itself when the
    // file can be used again. A pinned release lets the fixtures go on alone once the bytes
    // match; otherwise a person confirms the image that came.
    void troublesWithTheImagePass_data() {
        QTest::addColumn<QString>("trouble");
        QTest::addColumn<bool>("pinned");
        QTest::newRow("renamed away for 3 s, pinned") << "away" << true;
        QTest::newRow("renamed away for 3 s") << "away" << false;
        QTest::newRow("missing at start, copied in later") << "missing" << false;
        QTest::newRow("a new release copied over it") << "changed" << false;
    }
    void troublesWithTheImagePass() {
        QFETCH(QString, trouble);
        QFETCH(bool, pinned);
        const QByteArray image = MakeImage(2500, 83);
        TestLine line({QStringList{"--units", "3"}}, pinned ? "image_sha256=" + sha256(image) : "",
                      image);
        const QString aside = line.imagePath() + ".aside";
        if (trouble == "missing") QVERIFY(QFile::rename(line.imagePath(), aside));
        QVERIFY(line.open());
        QByteArray next = image;
        if (trouble == "missing") {
            QVERIFY(
                line.waitFor([&] { return line.line->gate() == Line::Gate::ImageTrouble; }, 10000));
            QVERIFY2(line.line->gateMessage().contains("cannot be read"),
                     qPrintable(line.line->gateMessage()));
            QTest::qWait(1000); // nothing happens: no fixture starts
            QCOMPARE(line.sims[0]->copies(), 0);
            QVERIFY(QFile::rename(aside, line.imagePath()));
        } else {
            if (!pinned) QVERIFY(line.confirm(sha256(image).left(8)));
            QVERIFY(line.waitFor([&] { return line.status(1).flashed == 1; }));
            if (trouble == "away") {
                QVERIFY(QFile::rename(line.imagePath(), aside));
                QVERIFY(line.waitFor([&] { return !line.line->gateOpen(); }, 10000));
                line.nextUnit(1);
                QTest::qWait(1000);                 // nothing happens: the next unit waits
                QCOMPARE(line.history().size(), 1); // the next unit waits for the image
                QCOMPARE(line.status(1).state, State::NotStarted);
                QVERIFY(QFile::rename(aside, line.imagePath()));
            } else {
                next = MakeImage(2600, 84);
                QVERIFY(WriteFile(line.imagePath(), next));
                QVERIFY(line.waitFor([&] { return !line.line->gateOpen(); }, 10000));
                QVERIFY2(line.line->gateMessage().contains("changed on disk"),
                         qPrintable(line.line->gateMessage()));
                line.nextUnit(1);
                QTest::qWait(1000); // nothing happens: the next unit waits
                QCOMPARE(line.history().size(), 1);
            }
        }
        if (!pinned) QVERIFY(line.confirm(sha256(next).left(8)));
        QVERIFY(line.waitFor([&] { return line.line->gateOpen(); }, 10000));
        const int units = trouble == "missing" ? 1 : 2;
        QVERIFY(line.waitFor([&] { return line.history().size() == units; }));
        const QJsonObject last = line.history().last();
        QCOMPARE(last["image"]["sha256"].toString(), QString(sha256(next)));
        QCOMPARE(last["outcome"].toString(), QString("flashed"));
    }

    // The guard, case by case: a pass and an acknowledgement each start the row again, a stop
    // counts for nothing, and the kinds come from the failures' codes.
    void theWornFixtureGuard_data() {
        QTest::addColumn<QList<int>>("verdicts"); // a code each; -1 a pass, -2 an acknowledgement
        QTest::addColumn<bool>("stopped");
        QTest::addColumn<QString>("kinds");
        const int noAnswer = int(FailureCode::NoAnswer), wrongPart = int(FailureCode::WrongPart),
                  differs = int(FailureCode::ReadBackDiffers), other = int(FailureCode::Other),
                  stop = int(FailureCode::Stopped);
        QTest::newRow("three in a row") << QList<int>{noAnswer, wrongPart, differs} << true
                                        << "no answer or contact lost, wrong part, read-back "
                                           "mismatch";
        QTest::newRow("a pass between")
            << QList<int>{noAnswer, wrongPart, -1, differs} << false << "read-back mismatch";
        QTest::newRow("acknowledged")
            << QList<int>{other, other, other, -2, other, other} << false << "other";
        QTest::newRow("a stop counts for nothing")
            << QList<int>{other, stop, other, stop} << false << "other";
        QTest::newRow("contact lost is no answer")
            << QList<int>{noAnswer, int(FailureCode::Port), noAnswer} << true
            << "no answer or contact lost";
    }
    void theWornFixtureGuard() {
        QFETCH(QList<int>, verdicts);
        QFETCH(bool, stopped);
        QFETCH(QString, kinds);
        WornFixture guard(3);
        for (int verdict : verdicts) {
            if (verdict == -2)
                guard.acknowledge();
            else
                guard.take(verdict == -1, verdict == -1 ? FailureCode::None : FailureCode(verdict));
        }
        QCOMPARE(guard.stopped(), stopped);
        QCOMPARE(guard.kinds(), kinds);
    }

    // Labels on a line of one fixture: a unit that comes before its label is identified and
    // held, nothing written, until its label is scanned; a label flashed with this image before
    // is a question only a person answers, in the tile's band, and a scan while it stands is
    // the next unit's own label, never this one's.
    void labelsGoWhereTheyBelong() {
        TestLine line({QStringList{"--units", "4"}}, "serials=required");
        QVERIFY(line.open());
        QVERIFY(line.waitFor([&] { return line.line->gate() == Line::Gate::AskDigits; }, 10000));
        line.line->Scan("ZD-0000");
        QCOMPARE(line.line->scanMessage(),
                 QString("ZD-0000 was not taken: the shift's image is not confirmed yet"));
        QVERIFY(line.line->waitingLabels().isEmpty());
        QVERIFY(line.confirm(sha256(line.image).left(8)));
        // The refusal of before is no trouble now.
        QVERIFY(line.line->scanMessage().isEmpty());
        QVERIFY(line.waitForState(1, State::WaitingForLabel, 10000));
        QCOMPARE(line.status(1).band(), QStringList{"SCAN ITS LABEL"});
        QCOMPARE(line.status(1).label, QString("Scan the label of the unit in it"));
        QTest::qWait(1000);                  // nothing happens: the unit is held
        QCOMPARE(line.sims[0]->copies(), 0); // in, but no label yet
        line.line->Scan(QString::fromUtf8("ZD-\u00e9"));
        QVERIFY(line.line->scanMessage().startsWith("Label refused"));
        line.line->Scan("ZD-0400");
        QVERIFY(line.waitFor([&] { return line.status(1).flashed == 1; }));
        QCOMPARE(line.history().last()["serial"].toString(), QString("ZD-0400"));
        QCOMPARE(line.history().last()["attempt"].toInt(), 1);
        // The verdict says the label it was for.
        QVERIFY(line.waitForState(1, State::TakeOut));
        QCOMPARE(line.status(1).band(), (QStringList{"PASS", "ZD-0400", "TAKE THE UNIT OUT"}));

        line.nextUnit(1);
        QVERIFY(line.waitForState(1, State::WaitingForLabel));
        line.line->Scan("ZD-0400");
        QVERIFY(line.waitForState(1, State::AskAgain, 10000));
        QCOMPARE(line.status(1).band(), QStringList{"FLASH AGAIN?"});
        QVERIFY2(line.status(1).question.startsWith("ZD-0400: flashed with this image at "),
                 qPrintable(line.status(1).question));
        QCOMPARE(line.status(1).detail, line.status(1).question);
        line.line->Scan("ZD-0401"); // while the question stands
        QTest::qWait(1000);         // nothing happens: the question stands
        QVERIFY(line.status(1).question.startsWith("ZD-0400"));
        QCOMPARE(line.line->waitingLabels(), QStringList{"ZD-0401 (Fixture 1)"});
        QCOMPARE(line.history().size(), 1);
        line.line->AnswerAgain(0, false);
        QVERIFY(line.waitFor([&] { return line.status(1).flashed == 2; }));
        QCOMPARE(line.history().last()["serial"].toString(), QString("ZD-0401"));

        line.nextUnit(1);
        QVERIFY(line.waitForState(1, State::WaitingForLabel));
        line.line->Scan("ZD-0400");
        QVERIFY(line.waitFor([&] { return !line.status(1).question.isEmpty(); }, 10000));
        line.line->AnswerAgain(0, true);
        QVERIFY(line.waitFor([&] { return line.status(1).flashed == 3; }));
        const QJsonObject again = line.history().last();
        QCOMPARE(again["serial"].toString(), QString("ZD-0400"));
        QCOMPARE(again["attempt"].toInt(), 2);
        QCOMPARE(again["again"]["why"].toString(),
                 QString("the operator of Fixture 1 answered \"Flash again\""));
    }

    // A label goes to the unit it is stuck on, or to none, with real stations and their timing:
    // a unit put in the moment its label is scanned has not answered yet, and an adapter really
    // goes (the rest of the orders of plugging and scanning are tst_linepolicy's, in memory).
    // Every record's label is the label of the unit that was in its fixture. Each
    // step is an operator's act (`in 2 A`: a unit labelled A goes into fixture 2; `scan A`;
    // `touch 2` and `barcode 2` name fixture 2 for the label the line asks about; `out 2`;
    // `pull 2` and `plug 2`: its adapter goes, the unit left in, and comes back; `busy 2` and
    // `mend 2`: its port will not open, and opens again) or a wait for what the operator sees
    // (`held 2`: fixture 2 holds a unit without its label, `done 2`: its verdict stands,
    // `shut 2`: its pass stands, its unit out, and its port will not open, `ready 2`: it waits
    // for a unit, `asks A`: the line asks which fixture A is for, `next 2 A`: fixture 2 holds A
    // for its next unit).
    void everyLabelIsItsUnits_data() {
        QTest::addColumn<int>("fixtures");
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("records"); // "<fixture>: <serial>", in order
        const auto steps = [](const char* text) {
            return QString::fromLatin1(text).split(';', Qt::SkipEmptyParts);
        };
        QTest::newRow("scan then plug, one fixture ready")
            << 2 << steps("in 1 A;held 1;scan A;done 1;scan B;next 2 B;in 2 B;done 2")
            << QStringList{"1: A", "2: B"};
        // A label scanned the moment its unit went in: the fixture has not heard the unit yet,
        // and the unit held elsewhere must not take it.
        QTest::newRow("plug and scan at once, another unit held")
            << 2 << steps("in 1 A;held 1;in 2 B;scan B;asks B;barcode 2;scan A;done 1;done 2")
            << QStringList{"1: A", "2: B"};
        QTest::newRow("plug, scan and the fixture's barcode at once, another unit held")
            << 2 << steps("in 1 A;held 1;in 2 B;scan B;barcode 2;done 2;scan A;done 1")
            << QStringList{"2: B", "1: A"};
        // The label waiting for the next unit of a fixture whose adapter went away is given
        // back: the unit in it when the adapter is back may be any.
        QTest::newRow("a fixture's adapter away after its verdict")
            << 1
            << steps("in 1 A;held 1;scan A;done 1;scan B;next 1 B;pull 1;plug 1;out 1;ready 1;"
                     "in 1 C;held 1;scan C;done 1")
            << QStringList{"1: A", "1: C"};
        // Its port will not open once the unit is out (another program holds it, or it is not
        // the adapter it was): the verdict stands without asking for a unit that is out, and the
        // label waiting there goes back as for an adapter away.
        QTest::newRow("a fixture's port shut after its verdict")
            << 1
            << steps("in 1 A;held 1;scan A;done 1;scan B;next 1 B;busy 1;out 1;shut 1;mend 1;"
                     "ready 1;in 1 C;held 1;scan C;done 1")
            << QStringList{"1: A", "1: C"};
    }
    void everyLabelIsItsUnits() {
        QFETCH(int, fixtures);
        QFETCH(QStringList, steps);
        QFETCH(QStringList, records);
        const QByteArray image = MakeImage(1500, 86);
        QList<QStringList> sims;
        for (int n = 0; n < fixtures; ++n)
            sims << QStringList{"--units", "4"};
        TestLine line(sims, "serials=required\nimage_sha256=" + sha256(image), image);
        for (const auto& sim : line.sims)
            sim->removeUnit(); // the fixtures start empty
        QVERIFY(line.open());
        QVERIFY(line.waitFor([&] { return line.line->gateOpen(); }, 10000));
        for (int n = 1; n <= fixtures; ++n)
            QVERIFY(line.waitForState(n, State::WaitingForUnit, 10000));
        QMap<int, QString> shut; // the devices of fixtures whose port is shut
        for (const QString& step : steps) {
            const QStringList word = step.split(' ');
            const int n = word.value(1).toInt();
            const auto in = [&](State state) {
                return line.waitFor([&] { return line.status(n).state == state; }, 30000);
            };
            if (word[0] == "in") {
                line.sims[n - 1]->plugNextUnit();
            } else if (word[0] == "out") {
                const State was = line.status(n).state;
                line.sims[n - 1]->removeUnit();
                QVERIFY2(line.waitFor([&] { return line.status(n).state != was; }, 30000),
                         qPrintable(step));
            } else if (word[0] == "scan") {
                line.line->Scan(word[1]);
            } else if (word[0] == "pull" || word[0] == "plug") {
                // The adapter goes, with the unit left in the fixture; or comes back.
                line.sims[n - 1]->toggleAdapter();
                if (word[0] == "pull")
                    QVERIFY2(
                        line.waitFor([&] { return line.status(n).detail.contains("went away"); },
                                     10000),
                        qPrintable(step + ": " + line.status(n).detail));
            } else if (word[0] == "busy") {
                // The device is there, and no serial port: it will not open.
                const QString link = line.sims[n - 1]->link();
                shut[n] = QFileInfo(link).symLinkTarget();
                QVERIFY(QFile::remove(link) && WriteFile(link, "not a serial port"));
            } else if (word[0] == "mend") {
                const QString link = line.sims[n - 1]->link();
                QVERIFY(QFile::remove(link) && QFile::link(shut.take(n), link));
            } else if (word[0] == "shut") {
                QVERIFY2(line.waitFor(
                             [&] {
                                 return line.status(n).state == State::Pass &&
                                        line.status(n).detail.contains("will not open");
                             },
                             10000),
                         qPrintable(step + ": " + line.status(n).detail));
            } else if (word[0] == "touch") {
                line.line->ChooseFixture(n - 1);
            } else if (word[0] == "barcode") {
                line.line->Scan(line.line->fixture(n - 1).barcode);
            } else if (word[0] == "held") {
                QVERIFY2(in(State::WaitingForLabel), qPrintable(step));
            } else if (word[0] == "done") {
                QVERIFY2(in(State::TakeOut), qPrintable(step));
            } else if (word[0] == "ready") {
                QVERIFY2(in(State::WaitingForUnit), qPrintable(step));
            } else if (word[0] == "asks") {
                QVERIFY2(line.waitFor([&] { return line.line->askingFixture() == word[1]; }, 5000),
                         qPrintable(step + ": " + line.line->scanMessage()));
            } else if (word[0] == "next") {
                QVERIFY2(
                    line.waitFor([&] { return line.status(n).label == "Next unit: " + word[2]; },
                                 10000),
                    qPrintable(step + ": " + line.status(n).label));
            } else {
                QFAIL(qPrintable("no such step: " + step));
            }
        }
        QTest::qWait(300); // no other unit is flashed
        QStringList kept;
        for (const QJsonObject& record : line.history())
            kept << record["fixture"].toString().section(' ', 1) + ": " +
                        record["serial"].toString();
        // Each fixture's records in the order of its units; the fixtures side by side.
        const auto byFixture = [](const QString& a, const QString& b) { return a[0] < b[0]; };
        std::stable_sort(kept.begin(), kept.end(), byFixture);
        std::stable_sort(records.begin(), records.end(), byFixture);
        QCOMPARE(kept, records);
    }

    // A fixture whose port will not open when the shift starts (here not a serial port, until
    // its link is mended) says why and is tried again until it opens.
    void aPortThatWillNotOpenIsTriedAgain() {
        TestLine line(OneFixture);
        const QString port = line.dir.filePath("fixture-port");
        QVERIFY(WriteFile(port, "not a serial port"));
        QString ini = QString::fromUtf8(ReadFile(line.dir.filePath("line.ini")));
        ini.replace(line.sims[0]->link(), port);
        QVERIFY(WriteFile(line.dir.filePath("line.ini"), ini.toUtf8()));
        QVERIFY(line.open());
        QVERIFY(line.confirm(sha256(line.image).left(8)));
        QVERIFY(line.waitForState(1, State::PortTrouble, 10000));
        QVERIFY2(line.status(1).detail.startsWith(port + " will not open: ") &&
                     line.status(1).detail.endsWith("It is tried again every 2 s."),
                 qPrintable(line.status(1).detail));
        QVERIFY(QFile::remove(port));
        QVERIFY(QFile::link(line.sims[0]->link(), port));
        QVERIFY(line.waitFor([&] { return line.status(1).flashed == 1; }));
    }

    // A unit whose record can be kept nowhere (no database, and a history that is a folder)
    // stops its fixture once the unit is out: the fixture says so and takes no unit until a
    // person has seen to the records.
    void aRecordKeptNowhereStopsItsFixture() {
        QVERIFY(QDir().mkpath(RunHistory::DefaultPath()));
        TestLine line({QStringList{"--units", "3"}});
        QVERIFY(line.open());
        QVERIFY(line.confirm(sha256(line.image).left(8)));
        QVERIFY(line.waitFor([&] { return line.status(1).flashed == 1; }));
        QVERIFY2(line.status(1).detail.contains("the record is not kept everywhere"),
                 qPrintable(line.status(1).detail));
        line.nextUnit(1);
        QVERIFY(line.waitForState(1, State::NotRecorded));
        QVERIFY(line.status(1).acknowledgeable);
        const int copies = line.sims[0]->copies();
        QTest::qWait(1000);                       // nothing happens: the next unit waits
        QCOMPARE(line.sims[0]->copies(), copies); // the next unit waits
        QVERIFY(QDir(RunHistory::DefaultPath()).removeRecursively());
        line.line->Acknowledge(0);
        QVERIFY(line.waitFor([&] { return line.history().size() == 1; }));
        QCOMPARE(line.history().first()["outcome"].toString(), QString("flashed"));
    }

    // A label given to a fixture is given back when the fixture stops taking units (here the
    // image goes away): scanned again, it is free, not held by the fixture that had it.
    void aStoppedFixtureGivesItsLabelBack() {
        const QByteArray image = MakeImage(1500, 87);
        TestLine line({QStringList{"--units", "2"}},
                      "serials=required\nimage_sha256=" + sha256(image), image);
        line.sims[0]->removeUnit();
        QVERIFY(line.open());
        QVERIFY(line.waitForState(1, State::WaitingForUnit, 10000));
        line.line->Scan("ZD-0700");
        QVERIFY(line.waitFor([&] { return line.status(1).label == "Next unit: ZD-0700"; }, 10000));
        const QString aside = line.imagePath() + ".aside";
        QVERIFY(QFile::rename(line.imagePath(), aside));
        QVERIFY(line.waitForState(1, State::NotStarted, 10000));
        QVERIFY2(line.line->scanMessage().contains("ZD-0700 was given back"),
                 qPrintable(line.line->scanMessage()));
        QVERIFY(QFile::rename(aside, line.imagePath()));
        QVERIFY(line.waitForState(1, State::WaitingForUnit, 10000));
        line.line->Scan("ZD-0700");
        QVERIFY2(line.waitFor([&] { return line.status(1).label == "Next unit: ZD-0700"; }, 10000),
                 qPrintable(line.line->scanMessage()));
        line.sims[0]->plugNextUnit();
        QVERIFY(line.waitFor([&] { return line.status(1).flashed == 1; }));
        QCOMPARE(line.history().last()["serial"].toString(), QString("ZD-0700"));
    }

    // A line file that pins the release's SHA-256 refuses an image that is not it, before the
    // factory's releases are asked anything.
    void aPinnedReleaseThatDoesNotMatchIsRefusedFirst() {
        QTemporaryDir sockets;
        TestLine line(OneFixture, QStringLiteral("image_sha256=%1\nreleases=required\n"
                                                 "records=postgresql://line7@/zidari?host=%2")
                                      .arg(QString(64, 'e'), sockets.path()));
        QVERIFY(line.open());
        QVERIFY(line.waitFor([&] { return line.line->gate() != Line::Gate::Reading; }, 10000));
        QCOMPARE(line.line->gate(), Line::Gate::Mismatch);
        QVERIFY2(line.line->gateMessage().contains("is not the release the line file names"),
                 qPrintable(line.line->gateMessage()));
        QTest::qWait(500); // nothing happens: the gate stays shut
        QCOMPARE(line.line->gate(), Line::Gate::Mismatch);
        QCOMPARE(line.sims[0]->copies(), 0);
    }

    // Two fixtures on one device are said on both tiles, whatever names they give it and
    // whether it is plugged in; two adapters of one serial number too.
    void aBindingSaysWhatIsWrongWithIt_data() {
        QTest::addColumn<QStringList>("ports");
        QTest::addColumn<QStringList>("serialNumbers"); // of the adapters the system lists
        QTest::addColumn<QString>("warning");           // on the first fixture
        QTest::newRow("one absent device named twice")
            << QStringList{"/dev/serial/by-path/absent", "/dev/serial/by-path/absent"}
            << QStringList{} << "the same device as F2";
        QTest::newRow("two devices")
            << QStringList{"/dev/serial/by-path/a", "/dev/serial/by-path/b"} << QStringList{} << "";
        QTest::newRow("two adapters with one serial number")
            << QStringList{"/dev/ttyUSB0", "/dev/ttyUSB1"} << QStringList{"A5028", "A5028"}
            << "the same adapter serial number as F2";
    }
    void aBindingSaysWhatIsWrongWithIt() {
        QFETCH(QStringList, ports);
        QFETCH(QStringList, serialNumbers);
        QFETCH(QString, warning);
        QList<LineConfig::Fixture> fixtures;
        QList<SerialPortInfo> system;
        for (int i = 0; i < ports.size(); ++i) {
            fixtures << LineConfig::Fixture{QString("fixture%1").arg(i + 1),
                                            QString("F%1").arg(i + 1), ports[i],
                                            QString("F%1").arg(i + 1), 0};
            if (i < serialNumbers.size())
                system << SerialPortInfo{ports[i], "FT232R", "FTDI", serialNumbers[i], {}};
        }
        const QList<PortBinding> bindings = PortWatch::Describe(fixtures, system);
        QCOMPARE(bindings.size(), ports.size());
        QVERIFY2(warning.isEmpty() ? bindings[0].warning.isEmpty()
                                   : bindings[0].warning.startsWith(warning),
                 qPrintable(bindings[0].warning));
        QCOMPARE(bindings[1].warning.isEmpty(), warning.isEmpty());
    }

    // Texts from outside shown on a terminal, in a journal or on the board: a control
    // character is shown, never acted on.
    void anOutsideTextIsMadeHarmless_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        QTest::newRow("plain") << "resets on boards of revision C"
                               << "resets on boards of revision C";
        QTest::newRow("a line break that would forge a line") << "bad\n[ERROR] forged"
                                                              << "bad\\n[ERROR] forged";
        QTest::newRow("an escape code") << "x\x1b[2Jy"
                                        << "x\\x1b[2Jy";
        QTest::newRow("a carriage return") << "a\rb"
                                           << "a\\rb";
        QTest::newRow("a bell and a delete") << "a\x07\x7f"
                                             << "a\\x07\\x7f";
        QTest::newRow("a C1 control") << QString("a") + QChar(0x9b) + "b"
                                      << "a\\x9bb";
        QTest::newRow("text turned around") << QString("a") + QChar(0x202e) + "b"
                                            << "a\\u202eb";
        QTest::newRow("letters of other scripts")
            << QString::fromUtf8("Linie 2, Halle Ö") << QString::fromUtf8("Linie 2, Halle Ö");
    }
    void anOutsideTextIsMadeHarmless() {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        QCOMPARE(Harmless(text), shown);
    }

    // A stop (a signal, a confirmed close) stops every run as a stop does, keeps each record,
    // and says when every fixture has ended; nothing starts after it.
    void aStopEndsEveryFixture() {
        TestLine line({QStringList{"--program-ms", "40"}, QStringList{"--ignore-flash"}}, {},
                      MakeImage(12000, 85));
        QVERIFY(line.open());
        QVERIFY(line.confirm(sha256(line.image).left(8)));
        QVERIFY(line.waitFor([&] { return line.status(1).state == State::Flashing; }));
        QSignalSpy ended(line.line.get(), &Line::ended);
        line.line->Stop(QStringLiteral("stopped by SIGTERM"));
        QVERIFY(ended.wait(30000));
        QVERIFY(line.line->stopped());
        const QList<QJsonObject> history = line.history();
        QCOMPARE(history.size(), 1);
        QCOMPARE(history.first()["outcome"].toString(), QString("aborted"));
        QCOMPARE(history.first()["code"].toString(), QString("aborted"));
        QVERIFY2(history.first()["result"].toString().startsWith("stopped by SIGTERM during "),
                 qPrintable(history.first()["result"].toString()));
        for (int n : {1, 2})
            QCOMPARE(line.status(n).state, State::NotStarted);
        line.line->NewShift(); // nothing starts again
        QTest::qWait(1000);    // nothing happens: nothing starts again
        QCOMPARE(line.status(1).state, State::NotStarted);
    }

    // The line file is read whole and strictly: each mistake named with the file, its line,
    // the section and the key, and what is wrong.
    void aWrongLineFileIsSaidClearly_data() {
        QTest::addColumn<QString>("ini");
        QTest::addColumn<QString>("said");
        const QString fixture = "[fixture1]\nname=F1\nport=/dev/ttyUSB0\n";
        const QString head = "[line]\nname=L\nimage=img.rad\n";
        QTest::newRow("no file") << QString() << "there is no line file";
        QTest::newRow("no [line]") << fixture << "[line]: the section is missing";
        QTest::newRow("no image") << "[line]\nname=L\n" + fixture
                                  << "line 1, [line] image: the image's path is missing";
        QTest::newRow("a rate the crystal cannot make")
            << head + "baud=57600\n" + fixture << "line 4, [line] baud: '57600'";
        QTest::newRow("not a SHA-256") << head + "image_sha256=9f86\n" + fixture
                                       << "line 4, [line] image_sha256: not a SHA-256";
        QTest::newRow("a block size the part cannot take")
            << head + "block_size=2048\n" + fixture << "[line] block_size: '2048'";
        QTest::newRow("verify neither true nor false")
            << head + "verify=maybe\n" + fixture << "[line] verify: 'maybe'";
        QTest::newRow("no failures in a row")
            << head + "failures_in_a_row=0\n" + fixture << "line 4, [line] failures_in_a_row: '0'";
        QTest::newRow("no fixture") << head << "the line has no fixture";
        QTest::newRow("a fixture without its device") << head + "[fixture1]\nname=F1\n"
                                                      << "line 4, [fixture1] port:";
        QTest::newRow("two fixtures of one name")
            << head + fixture + "[fixture2]\nname=F1\nport=/dev/ttyUSB1\n"
            << "line 8, [fixture2] name: 'F1' is the name of [fixture1] too";
        QTest::newRow("a password in the records' connection string")
            << head + "records=postgresql://u:hunter2@db/zidari\n" + fixture
            << "[line] records: the records' connection string holds a password";
        QTest::newRow("serials neither required nor none")
            << head + "serials=sometimes\n" + fixture << "[line] serials: 'sometimes'";
        QTest::newRow("an unknown section") << head + fixture + "[fixtures]\nname=F\n"
                                            << "line 7, [fixtures]: an unknown section";
        QTest::newRow("a misspelt key")
            << head + "verfy=true\n" + fixture << "line 4, [line] verfy: an unknown key";
        QTest::newRow("serial for serials")
            << head + "serial=required\n" + fixture << "line 4, [line] serial: an unknown key";
        QTest::newRow("blocksize for block_size")
            << head + "blocksize=4096\n" + fixture << "line 4, [line] blocksize: an unknown key";
        QTest::newRow("a fixture's unknown key") << head + fixture + "speed=38400\n"
                                                 << "line 7, [fixture1] speed: an unknown key";
        QTest::newRow("a key given twice") << head + "baud=38400\nbaud=9600\n" + fixture
                                           << "line 5, [line] baud: given twice (first at line 4)";
        QTest::newRow("a section given twice") << head + fixture + fixture
                                               << "line 7, [fixture1]: the section is given "
                                                  "twice (first at line 4)";
        QTest::newRow("a key before any section")
            << "name=L\n" + head + fixture << "line 1: 'name' comes before the first section";
    }
    void aWrongLineFileIsSaidClearly() {
        QFETCH(QString, ini);
        QFETCH(QString, said);
        QTemporaryDir dir;
        const QString path = dir.filePath("line.ini");
        if (!ini.isNull()) QVERIFY(WriteFile(path, ini.toUtf8()));
        QString error;
        QVERIFY(!LineConfig::Read(path, error));
        QVERIFY2(error.startsWith(path + ": ") && error.contains(said), qPrintable(error));
        QVERIFY(!error.contains("hunter2"));
    }

    // Values are taken as written, commas included; comments are left out; the fixtures come
    // in the order of their numbers, [fixture10] after [fixture2]; the settings are said in
    // words, the records' database without its user.
    void aLineFileIsReadAsWritten() {
        QTemporaryDir dir;
        const QString path = dir.filePath("line.ini");
        QVERIFY(WriteFile(path, "; the east hall's line\n"
                                "[line]\n"
                                "name=Line 2, east hall\n"
                                "image=release.rad   ; the release of the week\n"
                                "baud=38400\nverify=true\nblock_size=4096\nserials=required\n"
                                "records=postgresql://flasher@records.factory/zidari\n"
                                "[fixture10]\nname=Ten, by the window\nport=/dev/ttyUSB9\n"
                                "[fixture2]\nname=Two\nport=/dev/ttyUSB1\n"
                                "[fixture1]\nname=One\nport=/dev/ttyUSB0\n"));
        QString error;
        const auto config = LineConfig::Read(path, error);
        QVERIFY2(config, qPrintable(error));
        QCOMPARE(config->name, QString("Line 2, east hall"));
        QCOMPARE(config->image, dir.filePath("release.rad"));
        QStringList names;
        for (const LineConfig::Fixture& fixture : config->fixtures)
            names << fixture.name;
        QCOMPARE(names, (QStringList{"One", "Two", "Ten, by the window"}));
        const QString settings = config->describe();
        for (const char* said : {"38400 bit/s", "every unit read back", "blocks of 4096 bytes",
                                 "a label scanned for each unit",
                                 "records to the records database zidari on records.factory"})
            QVERIFY2(settings.contains(said), qPrintable(settings));
        QVERIFY(!settings.contains("flasher"));
    }
};

ZIDARI_TEST_MAIN_WITH(QCoreApplication, TestLineEngine)
#include "tst_line.moc"
