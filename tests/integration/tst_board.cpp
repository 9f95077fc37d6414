// The station board's widgets: a tile shows each state of its fixture as the Line gives it,
// and only a person's deliberate act answers its question; the board's header says what the
// line runs with; a barcode scanner's keys reach the line's labels whatever has the focus and
// press, toggle or open nothing; closing while units are flashed asks first; the sounds; what
// the board shows, a line for each change.
#include <QApplication>
#include <QCheckBox>
#include <QCryptographicHash>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <memory>

#include "board.h"
#include "boardlog.h"
#include "fixturetile.h"
#include "image.h"
#include "line.h"
#include "runrecord.h"
#include "scancatcher.h"
#include "simline.h"
#include "simprocess.h"
#include "sounds.h"
#include "testenv.h"

namespace {

using State = FixtureStatus::State;

class FakeBoardAsker : public BoardAsker {
public:
    bool ConfirmClose(QWidget*) override {
        ++questions;
        return answer;
    }
    void ShowLog(QWidget*, const QString& title, const QStringList& lines) override {
        logs << title + ": " + lines.join('\n');
    }
    bool answer = false;
    int questions = 0;
    QStringList logs;
};

QByteArray sha256(const QByteArray& bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// A board over a line of simulated fixtures.
struct BoardLine : SimLine {
    explicit BoardLine(const QList<QStringList>& fixtures, const QString& lineExtra = {},
                       const QByteArray& image = MakeImage(3000, 61))
        : SimLine(fixtures, lineExtra, image, QStringLiteral("Line 2")) {}

    bool open() {
        if (!started()) return false;
        const auto config = read();
        if (!config) return false;
        board = std::make_unique<Board>(*config);
        auto fake = std::make_unique<FakeBoardAsker>();
        asker = fake.get();
        board->setAsker(std::move(fake));
        board->sounds().setMuted(true);
        board->show();
        return QTest::qWaitForWindowExposed(board.get());
    }
    // The operator types the work order's digits into the gate, as a person types: more than
    // a scanner's gap between keys.
    bool confirm() {
        if (!QTest::qWaitFor([&] { return board->gateEntry()->isVisible(); }, 10000)) return false;
        const int pause = 2 * ScanCatcher::GapMs;
        QTest::keyClicks(board->gateEntry(), QString::fromLatin1(sha256(image).left(8)),
                         Qt::NoModifier, pause);
        QTest::keyClick(board->gateEntry(), Qt::Key_Return, Qt::NoModifier, pause);
        return QTest::qWaitFor([&] { return board->gateOpen(); }, 5000);
    }
    FixtureTile& tile(int n) const { return *board->tiles().at(n - 1); }
    // A barcode scanner types `label` and Enter into whatever has the focus.
    // As a scanner in keyboard mode types: Shift pressed and let go around each capital.
    static void scan(QWidget* focus, const QString& label) {
        for (const QChar c : label) {
            const bool shifted =
                c.isUpper() || QStringLiteral("~!@#$%^&*()_+{}|:\"<>?").contains(c);
            if (shifted) QTest::keyPress(focus, Qt::Key_Shift);
            QTest::keyClick(focus, c.toLatin1(), shifted ? Qt::ShiftModifier : Qt::NoModifier);
            if (shifted) QTest::keyRelease(focus, Qt::Key_Shift, Qt::ShiftModifier);
        }
        QTest::keyClick(focus, Qt::Key_Return);
    }
    // The next unit, once the tile shows the last one gone.
    void nextUnit(int n) {
        const FixtureTile::State was = tile(n).state();
        if (!SimLine::nextUnit(n, [&] { return tile(n).state() != was; }))
            qWarning() << "fixture" << n << "did not show its unit gone";
    }

    std::unique_ptr<Board> board;
    FakeBoardAsker* asker = nullptr;
};

} // namespace

class TestBoard : public QObject {
    Q_OBJECT

private slots:
    void init() { QFile::remove(RunHistory::DefaultPath()); }

    // A tile shows what its fixture's status says: the state in large letters and its colour,
    // the detail, the progress while a unit is flashed, the acknowledgement a check waits for,
    // and a screen reader hears the same.
    void aTileShowsEachState_data() {
        QTest::addColumn<FixtureStatus>("status");
        QTest::addColumn<QString>("big");         // the state's large letters
        QTest::addColumn<QString>("description"); // how the accessible description begins
        QTest::addColumn<bool>("progress");
        QTest::addColumn<bool>("acknowledge");
        const auto status = [](State state, const QString& detail, bool passed = false) {
            FixtureStatus s;
            s.state = state;
            s.detail = detail;
            s.verdict = passed ? FixtureStatus::Verdict::Pass : FixtureStatus::Verdict::Fail;
            s.percent = 42;
            return s;
        };
        QTest::newRow("not started") << status(State::NotStarted, "Stopped") << "NOT STARTED"
                                     << "NOT STARTED. Stopped" << false << false;
        QTest::newRow("no adapter")
            << status(State::NoAdapter, "Plug in the adapter of /dev/x") << "NO ADAPTER"
            << "NO ADAPTER. Plug in the adapter of /dev/x" << false << false;
        QTest::newRow("a port that will not open")
            << status(State::PortTrouble, "/dev/x will not open: not a serial port")
            << "PORT WILL NOT OPEN"
            << "PORT WILL NOT OPEN. /dev/x will not open" << false << false;
        QTest::newRow("flashing") << status(State::Flashing, "Writing block 3") << "FLASHING"
                                  << "FLASHING. Writing block 3" << true << false;
        QTest::newRow("reading back")
            << status(State::ReadingBack, "Reading the flash back") << "READING BACK"
            << "READING BACK. Reading the flash back" << true << false;
        QTest::newRow("waiting for a unit's label")
            << status(State::WaitingForLabel, "A unit is in, nothing written yet: scan its label")
            << "SCAN ITS LABEL"
            << "SCAN ITS LABEL. A unit is in" << false << false;
        FixtureStatus ask = status(State::AskAgain, "ZD-7: flashed with this image at 10:42 on "
                                                    "Line 2: flash again?");
        ask.question = ask.detail;
        QTest::newRow("a question")
            << ask << "FLASH AGAIN?"
            << "FLASH AGAIN?. ZD-7: flashed with this image" << false << false;
        FixtureStatus pass = status(State::TakeOut, "Flashed. Take the unit out", true);
        pass.lastSerial = "ZD-0001";
        QTest::newRow("a pass taken out")
            << pass << "PASS\nZD-0001\nTAKE THE UNIT OUT"
            << "PASS — TAKE THE UNIT OUT. label ZD-0001. Flashed. Take the unit out" << false
            << false;
        QTest::newRow("a fail taken out")
            << status(State::TakeOut, "Wrong part: the unit answered part id 1, not 327441. "
                                      "Take the unit out")
            << "FAIL\nTAKE THE UNIT OUT"
            << "FAIL — TAKE THE UNIT OUT. Wrong part: the unit answered part id 1" << false
            << false;
        FixtureStatus recalled = status(State::TakeOut, "Flashed. Set the unit aside");
        recalled.verdict = FixtureStatus::Verdict::Recalled;
        recalled.lastSerial = "ZD-0002";
        QTest::newRow("a pass whose image is recalled")
            << recalled << "RECALLED\nZD-0002\nSET THE UNIT ASIDE"
            << "RECALLED — SET THE UNIT ASIDE. label ZD-0002" << false << false;
        FixtureStatus letGo = status(State::TakeOut, "Not flashed: the fixture takes no unit "
                                                     "now. Take the unit out");
        letGo.verdict = FixtureStatus::Verdict::None;
        QTest::newRow("a unit let go") << letGo << "TAKE THE UNIT OUT"
                                       << "TAKE THE UNIT OUT. Not flashed" << false << false;
        FixtureStatus check = status(State::FixtureCheck, "3 failures in a row (wrong part)");
        check.acknowledgeable = true;
        QTest::newRow("fixture check")
            << check << "FIXTURE CHECK"
            << "FIXTURE CHECK. 3 failures in a row (wrong part)" << false << true;
        FixtureStatus unrecorded = status(State::NotRecorded, "A unit's record could be kept "
                                                              "nowhere");
        unrecorded.acknowledgeable = true;
        QTest::newRow("not recorded") << unrecorded << "NOT RECORDED"
                                      << "NOT RECORDED. A unit's record" << false << true;
    }
    void aTileShowsEachState() {
        QFETCH(FixtureStatus, status);
        QFETCH(QString, big);
        QFETCH(QString, description);
        QFETCH(bool, progress);
        QFETCH(bool, acknowledge);
        FixtureTile tile({"fixture1", "Fixture 1", "/dev/x", "Fixture 1", 0});
        tile.show();
        QSignalSpy changed(&tile, &FixtureTile::stateChanged);
        tile.showStatus(status);
        QCOMPARE(changed.size(), 1);
        QCOMPARE(tile.findChild<QLabel*>("state")->text(), big);
        QCOMPARE(tile.findChild<QLabel*>("detail")->text(), status.detail);
        QVERIFY2(tile.accessibleDescription().startsWith(description),
                 qPrintable(tile.accessibleDescription()));
        QCOMPARE(tile.findChild<QProgressBar*>()->isVisible(), progress);
        QVERIFY(tile.findChild<QProgressBar*>()->accessibleName().startsWith("Fixture 1: "));
        if (progress) QCOMPARE(tile.findChild<QProgressBar*>()->value(), 42);
        QCOMPARE(tile.findChild<QPushButton*>("acknowledge")->isVisible(), acknowledge);
        tile.showStatus(status);
        QCOMPARE(changed.size(), 1); // the same status again is no change
        QSignalSpy acknowledged(&tile, &FixtureTile::acknowledged);
        if (acknowledge) {
            QTest::mouseClick(tile.findChild<QPushButton*>("acknowledge"), Qt::LeftButton);
            QCOMPARE(acknowledged.size(), 1);
        }
    }

    // What a sighted operator reads on a tile a screen reader hears: the counts, the label,
    // the question, and what is wrong with its binding.
    void aTileSaysAllItShows() {
        FixtureTile tile({"fixture1", "Fixture 1", "/dev/x", "Fixture 1", 0});
        FixtureStatus status;
        status.state = State::WaitingForUnit;
        status.detail = "Put the next unit in";
        status.flashed = 3;
        status.failed = 1;
        status.binding = "Port: /dev/x";
        status.warning = "the same device as Fixture 2";
        status.label = "Serial: ZD-0001";
        tile.showStatus(status);
        const QString description = tile.accessibleDescription();
        for (const char* said : {"This shift: 3 flashed, 1 failed, first-pass yield 75 %",
                                 "Warning: the same device as Fixture 2", "Serial: ZD-0001"})
            QVERIFY2(description.contains(said), qPrintable(description));
        QCOMPARE(tile.findChild<QLabel*>("binding")->toolTip(), status.warning);
    }

    // "Flash again?" is answered by a click or a touch on its buttons, or F8 and F9 on the
    // tile: never by Space or Enter (a scanner's keys), which the buttons cannot even get.
    void aQuestionIsAnsweredOnlyByADeliberateAct() {
        FixtureTile tile({"fixture1", "Fixture 1", "/dev/x", "Fixture 1", 0});
        tile.show();
        FixtureStatus status;
        status.state = State::WaitingForUnit;
        status.question = "ZD-0001: flashed with this image at 10:42 on Line 2: flash again?";
        tile.showStatus(status);
        auto* yes = tile.findChild<QPushButton*>("flashAgain");
        auto* no = tile.findChild<QPushButton*>("doNotFlash");
        QVERIFY(yes->isVisible() && no->isVisible());
        QCOMPARE(yes->focusPolicy(), Qt::NoFocus);
        QCOMPARE(no->focusPolicy(), Qt::NoFocus);
        QVERIFY(tile.accessibleDescription().contains(status.question));
        QSignalSpy answered(&tile, &FixtureTile::againAnswered);
        for (Qt::Key key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Y})
            QTest::keyClick(&tile, key);
        QVERIFY(answered.isEmpty());
        QTest::keyClick(&tile, FixtureTile::DoNotFlashKey);
        QTest::mouseClick(yes, Qt::LeftButton);
        QCOMPARE(answered.size(), 2);
        QCOMPARE(answered[0].at(0).toBool(), false);
        QCOMPARE(answered[1].at(0).toBool(), true);
        status.question.clear();
        tile.showStatus(status);
        QVERIFY(!yes->isVisible());
        QTest::keyClick(&tile, FixtureTile::FlashAgainKey);
        QCOMPARE(answered.size(), 2); // no question, no answer
    }

    // The header says what the line runs with, the records' database without its user, and
    // how the records stand; the image's SHA-256 only once the gate has opened for it.
    void theHeaderSaysWhatTheLineRunsWith() {
        QTemporaryDir sockets;
        BoardLine line({QStringList{}},
                       QStringLiteral("verify=true\nblock_size=4096\nserials=required\n"
                                      "records=postgresql://flasher@/zidari?host=%1")
                           .arg(sockets.path()));
        QVERIFY(line.open());
        const QString settings = "38400 bit/s · every unit read back · blocks of 4096 bytes · a "
                                 "label scanned for each unit";
        QVERIFY2(line.board->headerText().contains(settings), qPrintable(line.board->headerText()));
        QVERIFY2(line.board->headerText().contains(
                     "records to the records database zidari on this computer"),
                 qPrintable(line.board->headerText()));
        QVERIFY(line.board->accessibleDescription().contains(settings));
        QVERIFY(line.board->headerText().contains(line.board->line().records().text()));
        QVERIFY(!line.board->headerText().contains("flasher"));
        const QString digits = QString::fromLatin1(sha256(line.image).left(8));
        QVERIFY(QTest::qWaitFor([&] { return line.board->gateEntry()->isVisible(); }, 10000));
        QVERIFY(!line.board->headerText().contains(digits));
        QVERIFY(!line.board->gateMessage().contains(digits));
        QVERIFY(line.confirm());
        QVERIFY(line.board->headerText().contains(QString::fromLatin1(sha256(line.image))));
    }

    // While labels are required, a scanner's label reaches the line whatever has the focus (the
    // Sound box, a tile, a tile whose question stands), and presses, toggles and opens nothing;
    // a person's keys still do what they always did, and only a person's click answers.
    void aScanGoesToTheLabelsWhateverHasTheFocus() {
        BoardLine line({QStringList{"--units", "3"}}, "serials=required");
        QVERIFY(line.open());
        QVERIFY(QTest::qWaitForWindowActive(line.board.get()));
        // The keyboard goes where a person is to type: the gate, then the labels.
        QVERIFY(QTest::qWaitFor([&] { return line.board->gateEntry()->hasFocus(); }, 10000));
        QVERIFY(line.confirm());
        QVERIFY(line.board->scanEntry()->hasFocus());
        auto* sound = line.board->findChild<QCheckBox*>();
        FixtureTile& tile = line.tile(1);
        QVERIFY(QTest::qWaitFor(
            [&] { return tile.status().label == "Scan the label of the unit in it"; }, 10000));
        BoardLine::scan(sound, "ZD-0600");
        QVERIFY(QTest::qWaitFor([&] { return tile.flashed() == 1; }, 60000));
        QCOMPARE(line.history().last()["serial"].toString(), QString("ZD-0600"));
        QVERIFY(sound->isChecked());

        line.nextUnit(1);
        QVERIFY(QTest::qWaitFor(
            [&] { return tile.status().label == "Scan the label of the unit in it"; }, 60000));
        BoardLine::scan(&tile, "ZD-0600"); // its Enter would open the tile's log
        QVERIFY(QTest::qWaitFor([&] { return !tile.status().question.isEmpty(); }, 10000));
        // While the question stands: a label with spaces, and its Enter, on the tile.
        BoardLine::scan(&tile, "ZD 0601 B");
        QVERIFY(QTest::qWaitFor(
            [&] {
                return line.board->line().waitingLabels() == QStringList{"ZD 0601 B (Fixture 1)"};
            },
            5000));
        QTest::qWait(2 * ScanCatcher::GapMs + 200); // nothing happens: the keys were a person's
        QVERIFY(tile.status().question.startsWith("ZD-0600"));
        QVERIFY(line.asker->logs.isEmpty());
        QCOMPARE(line.history().size(), 1);
        QVERIFY(sound->isChecked());

        // A person's keys: Space on the box toggles it, Enter on the tile opens its log.
        QTest::keyClick(sound, Qt::Key_Space);
        QVERIFY(QTest::qWaitFor([&] { return !sound->isChecked(); }, 5000));
        QTest::keyClick(&tile, Qt::Key_Return);
        QVERIFY(QTest::qWaitFor([&] { return line.asker->logs.size() == 1; }, 5000));
        QVERIFY(line.asker->logs.first().contains("Programming complete"));

        QTest::mouseClick(tile.findChild<QPushButton*>("doNotFlash"), Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([&] { return tile.flashed() == 2; }, 60000));
        QCOMPARE(line.history().last()["serial"].toString(), QString("ZD 0601 B"));
    }

    // While the line asks which fixture a scanned label is for, the fixtures that may take it
    // say so, and a touch on one gives it the label; the unit that goes in there is flashed
    // under it.
    void aTouchOnATileNamesItsFixture() {
        BoardLine line({QStringList{"--units", "2"}, QStringList{"--units", "2"}},
                       "serials=required");
        for (const auto& sim : line.sims)
            sim->removeUnit();
        QVERIFY(line.open());
        QVERIFY(line.confirm());
        for (int n : {1, 2})
            QVERIFY(QTest::qWaitFor([&] { return line.tile(n).state() == State::WaitingForUnit; },
                                    10000));
        BoardLine::scan(line.board->scanEntry(), "ZD-T1");
        QVERIFY(
            QTest::qWaitFor([&] { return line.board->line().askingFixture() == "ZD-T1"; }, 5000));
        QVERIFY2(line.board->scanMessage().contains("which fixture"),
                 qPrintable(line.board->scanMessage()));
        for (int n : {1, 2})
            QVERIFY2(line.tile(n).accessibleDescription().contains("TOUCH HERE"),
                     qPrintable(line.tile(n).accessibleDescription()));
        QTest::mouseClick(&line.tile(2), Qt::LeftButton);
        QVERIFY(line.asker->logs.isEmpty()); // the touch named the fixture, and opened nothing
        QVERIFY(QTest::qWaitFor([&] { return line.tile(2).status().label == "Next unit: ZD-T1"; },
                                10000));
        QVERIFY(!line.tile(1).accessibleDescription().contains("TOUCH HERE"));
        // Named wrong: given back at a touch, and named again.
        auto* giveBack = line.tile(2).findChild<QPushButton*>("giveBack");
        QVERIFY(giveBack->isVisible());
        QTest::mouseClick(giveBack, Qt::LeftButton);
        QVERIFY(QTest::qWaitFor(
            [&] { return line.tile(2).status().label == "Scan the next unit's label"; }, 10000));
        QVERIFY2(line.board->scanMessage().startsWith("ZD-T1 was given back"),
                 qPrintable(line.board->scanMessage()));
        BoardLine::scan(line.board->scanEntry(), "ZD-T1");
        QVERIFY(
            QTest::qWaitFor([&] { return line.board->line().askingFixture() == "ZD-T1"; }, 5000));
        QTest::mouseClick(&line.tile(2), Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([&] { return line.tile(2).status().label == "Next unit: ZD-T1"; },
                                10000));
        line.sims[1]->plugNextUnit();
        QVERIFY(QTest::qWaitFor([&] { return line.tile(2).flashed() == 1; }, 60000));
        QCOMPARE(line.history().last()["serial"].toString(), QString("ZD-T1"));
        QCOMPARE(line.history().last()["fixture"].toString(), QString("Fixture 2"));
        QCOMPARE(line.tile(1).flashed(), 0);
    }

    // What a fixture's tile says, read as a screen reader reads it: a fixture without its
    // adapter says so and takes no label; a failed unit's verdict stands while its adapter is
    // away, until the unit is out and the fixture ready again.
    void theScreenNeverMisleads_data() {
        QTest::addColumn<QString>("trouble");
        QTest::newRow("adapter away") << "adapter away";
        QTest::newRow("failed, then the adapter gone") << "adapter gone";
    }
    void theScreenNeverMisleads() {
        QFETCH(QString, trouble);
        const bool away = trouble == "adapter away";
        BoardLine line({away ? QStringList{"--units", "2"}
                             : QStringList{"--units", "2", "--program-ms", "40"}},
                       away ? "serials=required" : "", MakeImage(away ? 1500 : 12000, 66));
        if (away) line.sims[0]->toggleAdapter();
        QVERIFY(line.open());
        FixtureTile& tile = line.tile(1);
        const auto says = [&](const QString& start, int ms = 30000) {
            return QTest::qWaitFor([&] { return tile.accessibleDescription().startsWith(start); },
                                   ms);
        };
        if (away) {
            QVERIFY(line.confirm());
            QVERIFY2(says("NO ADAPTER. Plug in the adapter of "),
                     qPrintable(tile.accessibleDescription()));
            QVERIFY(tile.status().label.isEmpty()); // no label asked for
            BoardLine::scan(line.board->scanEntry(), "ZD-A1");
            QVERIFY(QTest::qWaitFor(
                [&] { return line.board->scanMessage().contains("ZD-A1 was not taken"); }, 5000));
            QVERIFY(line.board->line().waitingLabels().isEmpty());
            line.sims[0]->toggleAdapter();
            QVERIFY2(says("SCAN ITS LABEL"), qPrintable(tile.accessibleDescription()));
            // The label the fixture did not take is nobody's.
            BoardLine::scan(line.board->scanEntry(), "ZD-A1");
            QVERIFY(QTest::qWaitFor([&] { return tile.flashed() == 1; }, 60000));
            QCOMPARE(line.history().last()["serial"].toString(), QString("ZD-A1"));
            return;
        }
        QVERIFY(line.confirm());
        QVERIFY(QTest::qWaitFor([&] { return tile.status().detail.startsWith("Writing block"); },
                                60000));
        line.sims[0]->toggleAdapter(); // pulled in the middle of the write
        QVERIFY2(says("FAIL"), qPrintable(tile.accessibleDescription()));
        QVERIFY(QTest::qWaitFor(
            [&] { return tile.accessibleDescription().contains("went away: plug it back in"); },
            10000));
        QTest::qWait(2500); // from two metres, it still says FAIL
        QVERIFY2(tile.accessibleDescription().startsWith("FAIL"),
                 qPrintable(tile.accessibleDescription()));
        // The run's words end with a question: no full stop after it.
        QVERIFY2(tile.status().detail.contains("unplugged? The adapter of "),
                 qPrintable(tile.status().detail));
        QCOMPARE(tile.status().verdict, FixtureStatus::Verdict::Fail);
        line.sims[0]->toggleAdapter();
        QTest::qWait(2500); // back, with the half-written unit still in
        QVERIFY2(tile.accessibleDescription().startsWith("FAIL — TAKE THE UNIT OUT"),
                 qPrintable(tile.accessibleDescription()));
        QVERIFY2(tile.status().detail.endsWith("unplugged? Take the unit out"),
                 qPrintable(tile.status().detail));
        line.sims[0]->removeUnit();
        QVERIFY2(says("WAITING FOR A UNIT"), qPrintable(tile.accessibleDescription()));
    }

    // Eight fixtures fit a line screen of 1024x600, every tile whole and its band's words in
    // it, and four fill a 1920x1080 one; a screenshot of each is kept beside the test.
    void theBoardFitsItsScreen_data() {
        QTest::addColumn<QSize>("screen");
        QTest::addColumn<int>("fixtures");
        QTest::newRow("eight fixtures at 1024x600") << QSize(1024, 600) << 8;
        QTest::newRow("eight fixtures at 1920x1080") << QSize(1920, 1080) << 8;
        QTest::newRow("four fixtures at 1920x1080") << QSize(1920, 1080) << 4;
    }
    void theBoardFitsItsScreen() {
        QFETCH(QSize, screen);
        QFETCH(int, fixtures);
        QList<QStringList> sims;
        for (int n = 1; n <= fixtures; ++n)
            sims << (n == 3 ? QStringList{"--faulty-unit", "1"} : QStringList{});
        BoardLine line(sims, "verify=true\nserials=none\nblock_size=4096");
        if (fixtures > 4) line.sims[4]->removeUnit();
        if (fixtures > 6) line.sims[6]->toggleAdapter();
        QVERIFY(line.open());
        line.board->resize(screen);
        QVERIFY(line.confirm());
        QVERIFY(QTest::qWaitFor([&] { return line.tile(1).state() == State::TakeOut; }, 60000));
        QVERIFY(QTest::qWaitFor([&] { return line.tile(3).state() == State::TakeOut; }, 60000));
        QCOMPARE(line.board->size(), screen);
        const QRect board = line.board->rect();
        QList<QRect> tiles;
        for (FixtureTile* tile : line.board->tiles()) {
            const QRect at(tile->mapTo(line.board.get(), QPoint(0, 0)), tile->size());
            QVERIFY2(board.contains(at), qPrintable(tile->fixture().name + " is cut off"));
            for (const QRect& other : tiles)
                QVERIFY2(!other.intersects(at), qPrintable(tile->fixture().name + " overlaps"));
            tiles << at;
        }
        // Every line a tile shows is whole, and the band's words are in the band, once the
        // layout has taken in the last texts (it is laid out a moment after a text changes).
        const auto firstCut = [&]() -> QString {
            for (FixtureTile* tile : line.board->tiles()) {
                auto* band = tile->findChild<QLabel*>("state");
                const QRect words = band->fontMetrics().boundingRect(
                    band->contentsRect(), Qt::AlignCenter | Qt::TextWordWrap, band->text());
                if (!band->contentsRect().adjusted(-2, -2, 2, 2).contains(words))
                    return tile->fixture().name + ": " + band->text();
                for (QLabel* label : tile->findChildren<QLabel*>())
                    if (label->isVisible() && label->wordWrap() &&
                        label->heightForWidth(label->width()) > label->height() + 2)
                        return tile->fixture().name + ": " + label->objectName() +
                               " is cut: " + label->text();
            }
            return {};
        };
        const bool whole = QTest::qWaitFor([&] { return firstCut().isEmpty(); }, 5000);
        QVERIFY2(whole, qPrintable(firstCut()));
        const QString shot =
            QCoreApplication::applicationDirPath() +
            QString("/board-%1-%2x%3.png").arg(fixtures).arg(screen.width()).arg(screen.height());
        QVERIFY(line.board->grab().save(shot));
    }

    // A question of the command line (--help, --version) is answered without a display.
    void aQuestionNeedsNoDisplay_data() {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("option");
        QTest::addColumn<QString>("answer");
        QTest::newRow("zidari-board --help") << ZIDARI_BOARD_PATH << "--help"
                                             << "--line <file>";
        QTest::newRow("zidari-board --version") << ZIDARI_BOARD_PATH << "--version"
                                                << "zidari-board " ZIDARI_VERSION;
        QTest::newRow("zidari-update --help") << ZIDARI_PROGRAM_PATH << "--help"
                                              << "DUZIZU.rad";
    }
    void aQuestionNeedsNoDisplay() {
        QFETCH(QString, program);
        QFETCH(QString, option);
        QFETCH(QString, answer);
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* display : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(display);
        process.setProcessEnvironment(env);
        process.start(program, {option});
        QVERIFY(process.waitForFinished(30000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        const QByteArray out = process.readAllStandardOutput();
        QVERIFY2(out.contains(answer.toUtf8()), out + process.readAllStandardError());
    }

    // Closing while a unit is flashed asks first; confirmed, the run stops as a stop does.
    void closingWhileFlashingAsksFirst() {
        BoardLine line({QStringList{"--program-ms", "60"}}, {}, MakeImage(12000, 64));
        QVERIFY(line.open());
        QVERIFY(line.confirm());
        QVERIFY(QTest::qWaitFor([&] { return line.tile(1).flashing(); }, 60000));
        QVERIFY(!line.board->close());
        QCOMPARE(line.asker->questions, 1);
        QVERIFY(line.tile(1).flashing());
        line.asker->answer = true;
        QVERIFY(line.board->close());
        line.board.reset(); // the line's fixtures end with it, each keeping its record
        const QList<QJsonObject> history = line.history();
        QCOMPARE(history.size(), 1);
        QCOMPARE(history.first()["outcome"].toString(), QString("aborted"));
        QVERIFY(history.first()["result"].toString().startsWith(
            "stopped by the operator closing the board during "));
    }

    // Two fixtures that name one device (here by two names) are said on both tiles.
    void twoFixturesOnOneDeviceAreSaid() {
        BoardLine line({QStringList{}, QStringList{}});
        QVERIFY(line.sims[0]->started());
        const QString alias = line.dir.filePath("alias");
        QVERIFY(QFile::link(line.sims[0]->link(), alias));
        QString ini = QString::fromUtf8(ReadFile(line.dir.filePath("line.ini")));
        ini.replace(line.sims[1]->link(), alias);
        QVERIFY(WriteFile(line.dir.filePath("line.ini"), ini.toUtf8()));
        QVERIFY(line.open());
        for (int n : {1, 2}) {
            const QString said = QString("the same device as Fixture %1").arg(n == 1 ? 2 : 1);
            QVERIFY(QTest::qWaitFor(
                [&] { return line.tile(n).accessibleDescription().contains(said); }, 10000));
            QVERIFY(line.tile(n).findChild<QLabel*>("binding")->toolTip().contains(said));
        }
    }

    // The board's log says each change of the gate's message and of a fixture's state once, in
    // the board's words, a line each: a unit's progress, block after block, is no change.
    void theLogSaysEachChange() {
        BoardLine line({QStringList{"--units", "2"}});
        QVERIFY(line.open());
        std::FILE* out = std::tmpfile();
        QVERIFY(out);
        {
            BoardLog log(line.board->line(), out);
            QVERIFY(line.confirm());
            const auto done = [&](int units) {
                return QTest::qWaitFor(
                    [&] {
                        return line.tile(1).flashed() == units &&
                               line.tile(1).state() == State::TakeOut;
                    },
                    60000);
            };
            QVERIFY(done(1));
            line.nextUnit(1);
            QVERIFY(done(2));
        } // every line written
        std::rewind(out);
        QByteArray written(65536, 0);
        written.resize(qsizetype(std::fread(written.data(), 1, size_t(written.size()), out)));
        std::fclose(out);
        QStringList gate, states;
        for (const QString& said : QString::fromUtf8(written).split('\n', Qt::SkipEmptyParts)) {
            if (said.startsWith("Line 2: ")) gate << said;
            if (said.startsWith("Fixture 1: ")) states << said;
        }
        QVERIFY2(gate.size() >= 2, qPrintable(gate.join('\n')));
        QCOMPARE(gate.mid(gate.size() - 2),
                 QStringList({"Line 2: Type the first 8 hex digits of the image's SHA-256 from "
                              "the work order to start the shift.",
                              "Line 2: Shift image confirmed: every unit gets these bytes."}));
        QVERIFY(!states.isEmpty());
        QCOMPARE(states.first(), QString("Fixture 1: NOT STARTED (Waiting for the shift's image)"));
        QCOMPARE(states.last(), QString("Fixture 1: PASS — TAKE THE UNIT OUT (Flashed. Take the "
                                        "unit out)"));
        for (QString& said : states)
            said = said.section(" (", 0, 0).section(": ", 1);
        const QStringList unit{"WAITING FOR A UNIT", "FLASHING", "PASS",
                               "PASS — TAKE THE UNIT OUT"};
        QCOMPARE(states, QStringList{"NOT STARTED"} + unit + unit);
    }

    // A pass and a fail never sound alike: two short rising tones, one long low buzz.
    void passAndFailSoundApart() {
        const QByteArray pass = Sounds::Samples(true), fail = Sounds::Samples(false);
        QVERIFY(!pass.isEmpty() && !fail.isEmpty());
        const auto crossingsPerSecond = [](const QByteArray& samples) {
            const auto* s = reinterpret_cast<const qint16*>(samples.constData());
            const qsizetype n = samples.size() / 2;
            int crossings = 0;
            for (qsizetype i = 1; i < n; ++i)
                crossings += (s[i - 1] < 0) != (s[i] < 0);
            return double(crossings) * Sounds::SampleRate / double(n);
        };
        QVERIFY(crossingsPerSecond(pass) > 3 * crossingsPerSecond(fail));
        QVERIFY(fail.size() > pass.size());
        Sounds sounds;
        sounds.setMuted(true);
        sounds.Play(false); // muted: nothing to hear, nothing to wait for
    }
};

ZIDARI_TEST_MAIN_WITH(QApplication, TestBoard)
#include "tst_board.moc"
