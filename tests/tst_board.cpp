// The station board with real widgets and simulated fixtures (zidari-sim --units, units plugged
// and pulled by its signals): the gate of the shift's image, a verdict per tile and never two
// for one unit, an adapter pulled and back, a worn fixture stopped while the others go on, the
// image changed mid-shift, closing while units are flashed; the line file and the sounds.
#include <QApplication>
#include <QCryptographicHash>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include "board.h"
#include "fixturetile.h"
#include "image.h"
#include "lineconfig.h"
#include "simprocess.h"
#include "sounds.h"
#include "testenv.h"

namespace {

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

const QList<QStringList> OneFixture{QStringList{}};

QByteArray sha256(const QByteArray& bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// A line of simulated fixtures, its line file, and the board over it.
struct Line {
    // One simulator's arguments a fixture; `lineExtra` goes into the [line] section.
    explicit Line(const QList<QStringList>& fixtures, const QString& lineExtra = {},
                  const QByteArray& image = MakeImage(3000, 61))
        : image(image) {
        WriteFile(imagePath(), image);
        QString ini = QStringLiteral("[line]\nname=Line 2\nimage=%1\nbaud=38400\nverify=true\n%2\n")
                          .arg(imagePath(), lineExtra);
        for (const QStringList& arguments : fixtures) {
            sims.push_back(std::make_unique<SimProcess>(QStringList{"--no-pace"} + arguments));
            const int n = int(sims.size());
            ini += QStringLiteral("[fixture%1]\nname=Fixture %1\nport=%2\n")
                       .arg(n)
                       .arg(sims.back()->link());
        }
        WriteFile(dir.filePath("line.ini"), ini.toUtf8());
    }
    QString imagePath() const { return dir.filePath("release-2.4.rad"); }

    // The board, as the operator opens it.
    bool open() {
        for (const auto& sim : sims)
            if (!sim->started()) return false;
        QString error;
        const auto config = LineConfig::Read(dir.filePath("line.ini"), error);
        if (!config) {
            qWarning() << error;
            return false;
        }
        board = std::make_unique<Board>(*config);
        auto fake = std::make_unique<FakeBoardAsker>();
        asker = fake.get();
        board->setAsker(std::move(fake));
        board->sounds().setMuted(true);
        board->show();
        return true;
    }
    // The operator types the work order's prefix into the gate.
    void confirm(const QByteArray& prefix) {
        board->gateEntry()->setText(QString::fromLatin1(prefix));
        QTest::keyClick(board->gateEntry(), Qt::Key_Return);
    }
    FixtureTile& tile(int n) const { return *board->tiles().at(n - 1); }
    bool waitFor(const std::function<bool()>& condition, int ms = 60000) {
        return QTest::qWaitFor(condition, ms);
    }
    void nextUnit(int n) {
        sims[n - 1]->removeUnit();
        QTest::qWait(300);
        sims[n - 1]->plugNextUnit();
    }
    QList<QJsonObject> history() const { return ReadJsonLines(RunHistory::DefaultPath()); }

    QTemporaryDir dir;
    QByteArray image;
    std::vector<std::unique_ptr<SimProcess>> sims;
    std::unique_ptr<Board> board;
    FakeBoardAsker* asker = nullptr;
};

} // namespace

class TestBoard : public QObject {
    Q_OBJECT

private slots:
    void init() { QFile::remove(RunHistory::DefaultPath()); }

    // Four fixtures: the operator confirms the image, each tile gives its unit a verdict, a
    // unit left in is never flashed twice, and the next unit in each is flashed in turn.
    void fourFixturesFlashSideBySide() {
        Line line({QStringList{"--units", "2"}, QStringList{"--units", "2"},
                   QStringList{"--units", "2", "--faulty-unit", "1"}, QStringList{"--units", "2"}});
        QVERIFY(line.open());
        QVERIFY(!line.board->gateOpen());
        QCOMPARE(line.tile(1).state(), FixtureTile::State::Idle);
        line.confirm(sha256(line.image).left(8).toUpper());
        QVERIFY(line.board->gateOpen());
        QVERIFY(line.waitFor([&] {
            for (int n = 1; n <= 4; ++n)
                if (line.tile(n).flashed() + line.tile(n).failed() < 1) return false;
            return true;
        }));
        QCOMPARE(line.tile(1).flashed(), 1);
        QCOMPARE(line.tile(3).failed(), 1);
        QCOMPARE(line.tile(3).state(), FixtureTile::State::TakeOut);
        QVERIFY2(line.tile(3).accessibleDescription().startsWith("FAIL — TAKE THE UNIT OUT"),
                 qPrintable(line.tile(3).accessibleDescription()));
        QTest::qWait(3000); // the units stay in: none is flashed again
        QCOMPARE(line.history().size(), 4);

        for (int n = 1; n <= 4; ++n)
            line.nextUnit(n);
        QVERIFY(line.waitFor([&] { return line.history().size() == 8; }));
        for (int n = 1; n <= 4; ++n)
            QVERIFY(line.waitFor([&] { return line.tile(n).flashed() == (n == 3 ? 1 : 2); }));
        const QList<QJsonObject> history = line.history();
        for (const QJsonObject& record : history) {
            QCOMPARE(record["line"].toString(), QString("Line 2"));
            QCOMPARE(record["shift"].toString(), line.board->shift());
            QCOMPARE(record["image"]["sha256"].toString(), QString(sha256(line.image)));
        }
        QCOMPARE(history.first()["fixture"].toString().left(8), QString("Fixture "));
        line.board.reset();
        QCOMPARE(line.sims[0]->dump(2).left(line.image.size()), line.image);

        // The last run's log is a click (or Enter) away.
        Line again(OneFixture);
        QVERIFY(again.open());
        again.confirm(sha256(again.image).left(8));
        QVERIFY(again.waitFor([&] { return again.tile(1).flashed() == 1; }));
        again.tile(1).setFocus();
        QTest::keyClick(&again.tile(1), Qt::Key_Return);
        QCOMPARE(again.asker->logs.size(), 1);
        QVERIFY(again.asker->logs.first().contains("Programming complete"));
    }

    // The line file names the release's SHA-256: an image that does not match starts no tile;
    // one that matches needs no typing.
    void theReleaseSha256GatesTheShift_data() {
        QTest::addColumn<bool>("matches");
        QTest::newRow("another image") << false;
        QTest::newRow("the release") << true;
    }
    void theReleaseSha256GatesTheShift() {
        QFETCH(bool, matches);
        const QByteArray image = MakeImage(2000, 62);
        const QByteArray expected = matches ? sha256(image) : QByteArray(64, 'a');
        Line line(OneFixture, "image_sha256=" + expected, image);
        QVERIFY(line.open());
        QCOMPARE(line.board->gateOpen(), matches);
        if (!matches) {
            const QString message = line.board->gateMessage();
            QVERIFY2(message.contains(line.imagePath()) && message.contains(expected) &&
                         message.contains(sha256(image)),
                     qPrintable(message));
            QTest::qWait(1500);
            QVERIFY(!line.tile(1).running());
            QVERIFY(line.sims[0]->received().isEmpty());
        } else {
            QVERIFY(line.waitFor([&] { return line.tile(1).flashed() == 1; }));
        }
    }

    // A prefix that is not the image's starts nothing; the right one starts the shift.
    void aWrongPrefixStartsNoTile() {
        Line line(OneFixture);
        QVERIFY(line.open());
        const QByteArray right = sha256(line.image).left(8);
        QByteArray wrong = right;
        wrong[0] = wrong[0] == '0' ? '1' : '0';
        line.confirm(wrong);
        QVERIFY(!line.board->gateOpen());
        QVERIFY2(line.board->gateMessage().contains("is not this image's"),
                 qPrintable(line.board->gateMessage()));
        QTest::qWait(1500);
        QVERIFY(!line.tile(1).running());
        line.confirm(right);
        QVERIFY(line.board->gateOpen());
        QVERIFY(line.waitFor([&] { return line.tile(1).flashed() == 1; }));
    }

    // The image file changes mid-shift: the unit in hand is finished, no new unit is taken,
    // and the gate comes back; the next unit gets the new image once it is confirmed.
    void theImageChangedMidShift() {
        Line line({QStringList{"--units", "3"}});
        QVERIFY(line.open());
        line.confirm(sha256(line.image).left(8));
        QVERIFY(line.waitFor([&] { return line.tile(1).flashed() == 1; }));
        const QByteArray next = MakeImage(2600, 63);
        QVERIFY(WriteFile(line.imagePath(), next));
        QVERIFY(line.waitFor([&] { return !line.board->gateOpen(); }, 10000));
        QVERIFY2(line.board->gateMessage().contains("changed on disk"),
                 qPrintable(line.board->gateMessage()));
        line.nextUnit(1);
        QTest::qWait(3000);
        QCOMPARE(line.history().size(), 1); // the new unit waits for the gate
        line.confirm(sha256(next).left(8));
        QVERIFY(line.waitFor([&] { return line.history().size() == 2; }));
        const QJsonObject last = line.history().last();
        QCOMPARE(last["image"]["sha256"].toString(), QString(sha256(next)));
        QCOMPARE(last["outcome"].toString(), QString("flashed"));
        line.board.reset();
        QCOMPARE(line.sims[0]->dump(2).left(next.size()), next);
    }

    // A fixture that fails three times in a row is stopped for a check, with the kinds of its
    // failures; the other fixture goes on; acknowledged, it takes units again.
    void aWornFixtureIsStoppedWhileTheOthersGoOn() {
        Line line({QStringList{"--units", "4", "--faulty-unit", "1", "--faulty-unit", "2",
                               "--faulty-unit", "3"},
                   QStringList{"--units", "4"}});
        QVERIFY(line.open());
        line.confirm(sha256(line.image).left(8));
        for (int unit = 1; unit <= 3; ++unit) {
            QVERIFY(line.waitFor([&] { return line.tile(1).failed() == unit; }));
            if (unit < 3) line.nextUnit(1);
        }
        QVERIFY(
            line.waitFor([&] { return line.tile(1).state() == FixtureTile::State::FixtureCheck; }));
        QVERIFY(line.tile(1).accessibleDescription().contains("wrong part"));
        line.nextUnit(1); // a good unit: the worn fixture takes it not
        QVERIFY(line.waitFor([&] { return line.tile(2).flashed() == 1; }));
        line.nextUnit(2);
        QVERIFY(line.waitFor([&] { return line.tile(2).flashed() == 2; }));
        QCOMPARE(line.tile(1).flashed(), 0);
        QCOMPARE(line.tile(1).state(), FixtureTile::State::FixtureCheck);

        auto* ack = line.tile(1).findChild<QPushButton*>();
        QVERIFY(ack && ack->isVisible());
        QTest::mouseClick(ack, Qt::LeftButton);
        QVERIFY(line.waitFor([&] { return line.tile(1).flashed() == 1; }));
    }

    // An adapter pulled with its unit shows NO ADAPTER, and is taken again when it is back.
    void anAdapterPulledAndBack() {
        Line line({QStringList{"--units", "2", "--vanish-with-unit"}});
        QVERIFY(line.open());
        line.confirm(sha256(line.image).left(8));
        QVERIFY(line.waitFor([&] { return line.tile(1).flashed() == 1; }));
        line.sims[0]->removeUnit();
        QVERIFY(line.waitFor([&] { return line.tile(1).state() == FixtureTile::State::NoAdapter; },
                             10000));
        line.sims[0]->plugNextUnit();
        QVERIFY(line.waitFor([&] { return line.tile(1).flashed() == 2; }));
    }

    // Closing while a unit is flashed asks first; confirmed, the run stops as a stop does.
    void closingWhileFlashingAsksFirst() {
        Line line({QStringList{"--program-ms", "60"}}, {}, MakeImage(12000, 64));
        QVERIFY(line.open());
        line.confirm(sha256(line.image).left(8));
        QVERIFY(line.waitFor([&] { return line.tile(1).flashing(); }));
        QVERIFY(!line.board->close());
        QCOMPARE(line.asker->questions, 1);
        QVERIFY(line.tile(1).flashing());
        line.asker->answer = true;
        QVERIFY(line.board->close());
        line.board.reset(); // the fixtures' threads end with it
        const QList<QJsonObject> history = line.history();
        QCOMPARE(history.size(), 1);
        QCOMPARE(history.first()["outcome"].toString(), QString("aborted"));
        QVERIFY(history.first()["result"].toString().startsWith(
            "stopped by the operator closing the board during "));
    }

    // serials=required: each tile asks for its unit's label; a scan goes to the tile that
    // asked first, a label that is no label is refused on the spot, and a unit flashed with
    // this image before is flashed again only when the operator says so.
    void eachUnitsLabelIsScanned() {
        Line line({QStringList{"--units", "3"}}, "serials=required");
        QVERIFY(line.open());
        line.confirm(sha256(line.image).left(8));
        QVERIFY(line.board->scanEntry()->isVisible());
        const auto scan = [&](const QString& label) {
            line.board->scanEntry()->setText(label);
            QTest::keyClick(line.board->scanEntry(), Qt::Key_Return);
        };
        QTest::qWait(1500);
        QCOMPARE(line.sims[0]->copies(), 0); // plugged in, but no label yet
        scan(QString::fromUtf8("ZD-Ã©"));
        QVERIFY2(line.board->scanMessage().startsWith("Label refused"),
                 qPrintable(line.board->scanMessage()));
        scan("ZD-0200");
        QVERIFY(line.waitFor([&] { return line.tile(1).flashed() == 1; }));
        QCOMPARE(line.history().last()["serial"].toString(), QString("ZD-0200"));
        QCOMPARE(line.history().last()["attempt"].toInt(), 1);

        line.nextUnit(1);
        QVERIFY(line.waitFor(
            [&] { return line.tile(1).state() == FixtureTile::State::WaitingForUnit; }));
        scan("ZD-0200");
        auto* no = line.tile(1).findChild<QPushButton*>("doNotFlash");
        QVERIFY(line.waitFor([&] { return no->isVisible(); }, 5000));
        QTest::mouseClick(no, Qt::LeftButton);
        QTest::qWait(1000);
        QCOMPARE(line.history().size(), 1);
        scan("ZD-0200");
        auto* yes = line.tile(1).findChild<QPushButton*>("flashAgain");
        QVERIFY(line.waitFor([&] { return yes->isVisible(); }, 5000));
        QTest::mouseClick(yes, Qt::LeftButton);
        QVERIFY(line.waitFor([&] { return line.tile(1).flashed() == 2; }));
        QCOMPARE(line.history().last()["attempt"].toInt(), 2);
    }

    // Two fixtures that name one device (here by two names) are said on both tiles.
    void twoFixturesOnOneDeviceAreSaid() {
        Line line({QStringList{}, QStringList{}});
        QVERIFY(line.sims[0]->started());
        const QString alias = line.dir.filePath("alias");
        QVERIFY(QFile::link(line.sims[0]->link(), alias));
        QString ini = QString::fromUtf8(ReadFile(line.dir.filePath("line.ini")));
        ini.replace(line.sims[1]->link(), alias);
        QVERIFY(WriteFile(line.dir.filePath("line.ini"), ini.toUtf8()));
        QVERIFY(line.open());
        for (int n : {1, 2}) {
            const QString other = n == 1 ? "Fixture 2" : "Fixture 1";
            const QString binding = line.tile(n).findChild<QLabel*>("binding")->toolTip();
            QVERIFY2(binding.contains("the same device as " + other), qPrintable(binding));
        }
    }

    // The line file: each mistake named with the file, where in it, and what is wrong.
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
                                            << "[fixtures]: an unknown section";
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
