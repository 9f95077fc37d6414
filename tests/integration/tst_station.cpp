// zidari-flash --station at a simulated fixture: units plugged in and taken out one after
// another as an operator does, a verdict for each, records, stops and the summary.
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <csignal>

#include "flashprocess.h"
#include "image.h"
#include "ptypair.h"
#include "simprocess.h"
#include "testenv.h"

namespace {

// A station on a simulated fixture, and the operator in front of it.
struct Line {
    Line(const QStringList& simArguments, const QStringList& stationArguments,
         const QByteArray& image = MakeImage(3000, 51))
        : noCom1("ZIDARI_COM1", QByteArray("/dev/no-such-com1")),
          sim(QStringList{"--no-pace"} + simArguments), flash(image), image(image) {
        if (!sim.started()) return;
        flash.start(QStringList{"--station", "--port", sim.link()} + stationArguments);
    }

    // Waits for the station to say `text`.
    bool saw(const QString& text, int ms = 60000) {
        return QTest::qWaitFor(
            [&] {
                out += flash.process.readAllStandardOutput();
                return QString::fromLocal8Bit(out).contains(text);
            },
            ms);
    }
    QStringList verdicts() const {
        return QString::fromLocal8Bit(out).split('\n').filter(QRegularExpression("^unit \\d+: "));
    }
    // The operator takes the unit out and plugs the next one in.
    void nextUnit() { sim.swapUnit(200); }
    // Stops the station as Ctrl-C does; its exit status.
    int interrupt() {
        ::kill(pid_t(flash.process.processId()), SIGINT);
        if (!flash.process.waitForFinished(30000)) return -1;
        out += flash.process.readAllStandardOutput();
        return flash.process.exitStatus() == QProcess::NormalExit ? flash.process.exitCode() : -1;
    }
    QString lastLine() const { return QString::fromLocal8Bit(out).trimmed().split('\n').last(); }

    // The station is given its port by --port: what COM1 would be is no business of it.
    EnvGuard noCom1;
    SimProcess sim;
    FlashProcess flash;
    QByteArray image;
    QByteArray out;
};

} // namespace

class TestStation : public QObject {
    Q_OBJECT

private slots:
    // Three units in a row, the second of them another part: each gets its verdict and its
    // record, the good ones the image byte for byte, and a unit left in the fixture is never
    // updated twice.
    void unitAfterUnit() {
        Line line({"--units", "3", "--faulty-unit", "2"}, {"--verify"});
        QVERIFY(line.sim.started());
        QVERIFY(line.saw("unit 1: "));
        QTest::qWait(2500); // the operator is slow; the station waits for the unit to go
        QCOMPARE(line.flash.history().size(), 1);
        line.nextUnit();
        QVERIFY(line.saw("unit 2: "));
        line.nextUnit();
        QVERIFY(line.saw("unit 3: "));
        line.sim.removeUnit();
        QCOMPARE(line.interrupt(), 1); // one unit failed

        const QStringList verdicts = line.verdicts();
        QCOMPARE(verdicts.size(), 3);
        // Each verdict names the image every unit got.
        const QString image =
            ", image 3000 bytes, SHA-256 " +
            QCryptographicHash::hash(line.image, QCryptographicHash::Sha256).toHex().left(8);
        QVERIFY2(verdicts[0].startsWith("unit 1: FLASHED, ") &&
                     verdicts[0].endsWith(", read back" + image),
                 qPrintable(verdicts[0]));
        QVERIFY2(verdicts[1].startsWith("unit 2: FAILED (wrong part: the unit answered part id 1 "
                                        "(327441 expected)), ") &&
                     verdicts[1].endsWith(", not read back" + image),
                 qPrintable(verdicts[1]));
        QVERIFY(verdicts[2].startsWith("unit 3: FLASHED, "));
        QVERIFY(!line.out.contains('\a')); // no bell where no one is listening
        QCOMPARE(line.lastLine(), QString("2 flashed, 1 failed"));

        const QList<QJsonObject> history = line.flash.history();
        QCOMPARE(history.size(), 3);
        for (const QJsonObject& record : history)
            QCOMPARE(record["port"]["device"].toString(), line.sim.link());
        QCOMPARE(history[1]["outcome"].toString(), QString("step failed"));
        QCOMPARE(history[1]["code"].toString(), QString("wrong-part"));
        QCOMPARE(history[1]["stage"].toString(), QString("the part check"));
        QCOMPARE(line.sim.dump(1).left(line.image.size()), line.image);
        QCOMPARE(line.sim.dump(3).left(line.image.size()), line.image);
        // Six blocks a unit: each good unit was written exactly once.
        const QString summary = line.sim.summary();
        QVERIFY2(summary.contains("unit 1: ") && summary.contains("6 copies, 6 compares passed"),
                 qPrintable(summary));
        QCOMPARE(summary.count("6 copies"), 2);
    }

    // An adapter pulled with its fixture comes back under the same name: it is opened again,
    // whether it is away for a moment or a few seconds, or comes back held by another program
    // for a while (a modem probe), which the station waits out once it has had its port.
    void theAdapterGoesAndComesBack_data() {
        QTest::addColumn<QStringList>("simArguments");
        QTest::addColumn<int>("awayMs");
        QTest::newRow("back at once") << QStringList{} << 200;
        QTest::newRow("away for a few seconds") << QStringList{} << 3000;
        QTest::newRow("back busy for a while") << QStringList{"--busy-on-plug", "3000"} << 200;
    }
    void theAdapterGoesAndComesBack() {
        QFETCH(QStringList, simArguments);
        QFETCH(int, awayMs);
        Line line(QStringList{"--units", "2", "--vanish-with-unit"} + simArguments, {});
        QVERIFY(line.sim.started());
        QVERIFY(line.saw("unit 1: FLASHED"));
        line.sim.removeUnit();
        QTest::qWait(awayMs); // the adapter stays away this long: the case's own time
        line.sim.plugNextUnit();
        QVERIFY(line.saw("unit 2: FLASHED"));
        QCOMPARE(line.interrupt(), 0);
        QCOMPARE(line.lastLine(), QString("2 flashed, 0 failed"));
        QCOMPARE(line.sim.dump(2).left(line.image.size()), line.image);
    }

    // A unit left in after its verdict is watched until it is taken out: asked, calmly and at
    // the rate its run ended at, whether it is still there, and never offered the hand-over
    // while it answers (which the boot loader would ignore, so the test looks at what is sent).
    // One probe that goes unanswered is no empty fixture: it takes two in a row.
    void aUnitLeftInIsNeverOfferedTheHandOver_data() {
        QTest::addColumn<QStringList>("simArguments");
        QTest::newRow("a unit that answers every probe") << QStringList{};
        QTest::newRow("a unit that misses one probe") << QStringList{"--ignore", "J:2"};
    }
    void aUnitLeftInIsNeverOfferedTheHandOver() {
        QFETCH(QStringList, simArguments);
        Line line(simArguments, {"--baud", "38400"});
        QVERIFY(line.sim.started());
        QVERIFY(line.saw("unit 1: FLASHED"));
        QTest::qWait(3500); // nothing happens: several looks at the unit left in, no hand-over
        QCOMPARE(line.interrupt(), 0);
        QCOMPARE(line.verdicts().size(), 1);
        const QList<QByteArray> received = line.sim.received();
        const qsizetype lastCompare = received.lastIndexOf("M 64 1073742400 448\r\n");
        QVERIFY(lastCompare > 0);
        const QList<QByteArray> after = received.mid(lastCompare + 1);
        QVERIFY2(after.count("J\r\n") >= 3, qPrintable(QString::number(after.count("J\r\n"))));
        for (const QByteArray& unit : after)
            QVERIFY2(unit == "\x1b" || unit == "J\r\n", unit.toHex());
    }

    // The adapter pulled while the station waits with no unit in, and plugged back: waited
    // for and opened again; the station never ends for it, before its first unit as after.
    void anAdapterPulledWhileWaitingForAUnit_data() {
        QTest::addColumn<bool>("firstUnit"); // one unit is flashed before the adapter goes
        QTest::newRow("after a unit") << true;
        QTest::newRow("before the first unit") << false;
    }
    void anAdapterPulledWhileWaitingForAUnit() {
        QFETCH(bool, firstUnit);
        Line line({"--units", "2"}, {});
        QVERIFY(line.sim.started());
        if (firstUnit) QVERIFY(line.saw("unit 1: FLASHED"));
        line.sim.removeUnit();    // the unit goes; the adapter stays, and the station waits
        QTest::qWait(1500);       // the operator's pause: the station waits through it
        line.sim.toggleAdapter(); // now the adapter goes too
        QTest::qWait(1500);       // nothing happens: the station waits for its adapter
        QCOMPARE(line.flash.process.state(), QProcess::Running);
        line.sim.toggleAdapter();
        line.sim.plugNextUnit();
        QVERIFY(line.saw(firstUnit ? "unit 2: FLASHED" : "unit 1: FLASHED"));
        QCOMPARE(line.interrupt(), 0);
    }

    // A port that will not open when the station starts (here: not a serial port, until its
    // link is mended) is no reason to end: the station says why and tries it again calmly.
    void aPortThatWillNotOpenAtFirstIsTriedAgain() {
        SimProcess sim({"--no-pace"});
        QVERIFY(sim.started());
        QTemporaryDir folder;
        const QString port = folder.filePath("fixture-port");
        QVERIFY(WriteFile(port, "not a serial port"));
        const QByteArray image = MakeImage(2000, 56);
        FlashProcess flash(image);
        flash.process.setProcessChannelMode(QProcess::SeparateChannels);
        flash.start({"--station", "--port", port});
        QByteArray err;
        QVERIFY(QTest::qWaitFor(
            [&] { return (err += flash.process.readAllStandardError()).contains("will not open"); },
            30000));
        QVERIFY2(err.contains(port.toLocal8Bit()), err);
        QTest::qWait(2500); // nothing happens: the station tries the port again, and runs on
        QCOMPARE(flash.process.state(), QProcess::Running);
        QVERIFY(QFile::remove(port));
        QVERIFY(QFile::link(sim.link(), port));
        QByteArray out;
        QVERIFY(QTest::qWaitFor(
            [&] {
                return (out += flash.process.readAllStandardOutput()).contains("unit 1: FLASHED");
            },
            60000));
        ::kill(pid_t(flash.process.processId()), SIGINT);
        QVERIFY(flash.process.waitForFinished(30000));
        QCOMPARE(flash.process.exitCode(), 0);
        QCOMPARE(sim.dump().left(image.size()), image);
    }

    // With blocks of a whole sector, an image that fits into block 0 is still written from the
    // block at the block size (zeros), and read back from there too: a byte spoilt in it fails
    // the unit.
    void theReadBackCoversTheBlockAtTheBlockSize() {
        Line line({"--spoil-flash", "4100"}, {"--block-size", "4096", "--verify"});
        QVERIFY(line.sim.started());
        QVERIFY(line.saw("unit 1: "));
        QCOMPARE(line.interrupt(), 1);
        QVERIFY2(line.verdicts().first().startsWith(
                     "unit 1: FAILED (Read back: the flash differs from the image at address 4100 "
                     "(0x1004), block 2: 0x00 was written, 0x01 read)"),
                 qPrintable(line.verdicts().first()));
        const QJsonObject record = line.flash.history().last();
        QCOMPARE(record["code"].toString(), QString("read-back-differs"));
        QCOMPARE(record["read_back"].toString(), QString("differs"));
    }

    // A unit's time is its own: its record starts when it first answers, not when the station
    // began to wait for it (the operator's pause is not the update's).
    void aUnitIsTimedFromItsFirstAnswer() {
        Line line({"--units", "2"}, {});
        QVERIFY(line.sim.started());
        QVERIFY(line.saw("unit 1: FLASHED"));
        line.sim.removeUnit();
        QTest::qWait(1500); // the operator's break
        const QDateTime plugged = QDateTime::currentDateTimeUtc();
        line.sim.plugNextUnit();
        QVERIFY(line.saw("unit 2: FLASHED"));
        QCOMPARE(line.interrupt(), 0);
        const QJsonObject record = line.flash.history().last();
        const QDateTime start =
            QDateTime::fromString(record["start"].toString(), Qt::ISODateWithMs);
        QVERIFY2(start >= plugged, qPrintable(record["start"].toString() + " before " +
                                              plugged.toString(Qt::ISODateWithMs)));
    }

    // The station reads its image once: a new file copied over it is said once, and every unit
    // still gets the image the station started with.
    void theImageIsTheStationsFromItsStart() {
        Line line({"--units", "3"}, {});
        QVERIFY(line.sim.started());
        QVERIFY(line.saw("unit 1: FLASHED"));
        const QByteArray next = MakeImage(3300, 54);
        QVERIFY(WriteFile(line.flash.imagePath(), next));
        line.nextUnit();
        QVERIFY(line.saw("unit 2: FLASHED"));
        line.nextUnit();
        QVERIFY(line.saw("unit 3: FLASHED"));
        QCOMPARE(line.interrupt(), 0);
        const auto prefix = [](const QByteArray& bytes) {
            return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().left(8);
        };
        QCOMPARE(line.out.count("[WARN] The image file changed on disk"), 1);
        QVERIFY2(line.out.contains("(SHA-256 " + prefix(line.image) +
                                   " when the station started, "
                                   "now " +
                                   prefix(next) + ")"),
                 line.out);
        QCOMPARE(line.sim.dump(3).left(line.image.size()), line.image);
    }

    // Units that start in their boot loader: the station offers "?" until one answers.
    void withoutTheHandOverItOffersTheQuestion() {
        Line line({"--units", "2", "--start", "isp"}, {"--no-flash-command", "--baud", "38400"});
        QVERIFY(line.sim.started());
        QVERIFY(line.saw("unit 1: FLASHED"));
        line.nextUnit();
        QVERIFY(line.saw("unit 2: FLASHED"));
        QCOMPARE(line.interrupt(), 0);
        QVERIFY(line.verdicts()[1].contains(", 38400 bit/s, "));
        QCOMPARE(line.sim.dump(2).left(line.image.size()), line.image);
    }

    // A station with the image beside the program, as a package installs it: unit after unit
    // gets it, and the file, unchanged, is never said to have changed.
    void theImageBesideTheProgram() {
        QTemporaryDir folder;
        const QString program = folder.filePath("zidari-flash");
        QVERIFY(QFile::copy(FlashPath(), program));
        const QByteArray image = MakeImage(2500, 55);
        QVERIFY(WriteFile(folder.filePath("DUZIZU.rad"), image));
        SimProcess sim({"--no-pace", "--units", "2"});
        QVERIFY(sim.started());
        QProcess station;
        station.start(program, {"--station", "--port", sim.link(), "--history",
                                folder.filePath("history.jsonl")});
        QByteArray out;
        const auto saw = [&](const QByteArray& text) {
            return QTest::qWaitFor(
                [&] { return (out += station.readAllStandardOutput()).contains(text); }, 60000);
        };
        QVERIFY(saw("unit 1: FLASHED"));
        sim.swapUnit();
        QVERIFY(saw("unit 2: FLASHED"));
        ::kill(pid_t(station.processId()), SIGINT);
        QVERIFY(station.waitForFinished(30000));
        out += station.readAllStandardOutput();
        QVERIFY2(!out.contains("[WARN]"), out);
        QCOMPARE(sim.dump(2).left(image.size()), image);
    }

    // On a terminal a failure calls the operator with the bell; the waits show as notes.
    void aFailureRingsTheBellOnATerminal() {
        SimProcess sim({"--no-pace", "--faulty-unit", "1"});
        QVERIFY(sim.started());
        FlashProcess flash(MakeImage(2000, 53));
        PtyPair terminal;
        flash.process.setStandardOutputFile(terminal.slavePath());
        flash.start({"--station", "--port", sim.link()});
        QByteArray shown;
        QVERIFY(QTest::qWaitFor([&] { return (shown += terminal.read(50)).contains("unit 1: "); },
                                60000));
        ::kill(pid_t(flash.process.processId()), SIGINT);
        QVERIFY(flash.process.waitForFinished(30000));
        shown += terminal.read(200);
        QVERIFY2(shown.contains("unit 1: FAILED ("), shown);
        QVERIFY(shown.contains('\a'));
        QVERIFY(shown.contains("waiting for a unit on " + sim.link().toLocal8Bit()));
        QVERIFY(shown.contains("unit 1 done: take it out of "));
    }

    // A stop while the station waits for a unit: nothing to record, nothing failed.
    void aStopWhileWaiting() {
        Line line({"--ignore-flash"}, {}); // a unit whose firmware does not hand over

        QVERIFY(line.sim.started());
        QTest::qWait(1500); // the station offers the hand-over a few times meanwhile
        QCOMPARE(line.interrupt(), 0);
        QCOMPARE(line.lastLine(), QString("0 flashed, 0 failed"));
        QVERIFY(line.verdicts().isEmpty());
        QVERIFY(line.flash.history().isEmpty());
        QVERIFY(line.sim.received().contains("[FLASH]")); // it offered the hand-over
    }

    // A stop while a unit is being updated stops the run as today's SIGINT does; the unit
    // counts as failed.
    void aStopDuringARun() {
        Line line({"--program-ms", "40"}, {}, MakeImage(8000, 52));
        QVERIFY(line.sim.started());
        // A stop once the first block is copied lands among the blocks.
        QVERIFY(QTest::qWaitFor([&] { return line.sim.copies() >= 1; }, 60000));
        QCOMPARE(line.interrupt(), 1);
        const QStringList verdicts = line.verdicts();
        QCOMPARE(verdicts.size(), 1);
        QVERIFY2(verdicts[0].startsWith("unit 1: FAILED (stopped by SIGINT during block "),
                 qPrintable(verdicts[0]));
        QCOMPARE(line.lastLine(), QString("0 flashed, 1 failed"));
        QCOMPARE(line.flash.history().last()["outcome"].toString(), QString("aborted"));
    }

    // A station that asks for labels takes a label ended by CR, LF or CR LF, as scanners are
    // set up to send them, and flashes the unit under it, once its label has come.
    void aLabelEndsWithCrLfOrBoth_data() {
        QTest::addColumn<QByteArray>("end");
        QTest::newRow("LF") << QByteArray("\n");
        QTest::newRow("CR alone") << QByteArray("\r");
        QTest::newRow("CR LF") << QByteArray("\r\n");
    }
    void aLabelEndsWithCrLfOrBoth() {
        QFETCH(QByteArray, end);
        Line line({}, {"--ask-serial"});
        QVERIFY(line.sim.started());
        QTest::qWait(1000); // nothing happens: the unit is in, without its label
        QCOMPARE(line.sim.copies(), 0);
        line.flash.process.write("ZD-0042" + end);
        QVERIFY(line.saw("unit 1: FLASHED"));
        QCOMPARE(line.interrupt(), 0);
        QCOMPARE(line.flash.history().size(), 1);
        QCOMPARE(line.flash.history().first()["serial"].toString(), QString("ZD-0042"));
        QVERIFY2(!line.out.contains("refused"), line.out);
    }

    // A unit that comes before its label is identified and held, and nothing but what the
    // watch for a unit left in sends reaches it meanwhile: ESC and the part's question, calmly;
    // nothing is erased or written before its label is given.
    void aUnitWaitingForItsLabelIsOnlyAsked() {
        Line line({}, {"--ask-serial", "--baud", "38400"});
        QVERIFY(line.sim.started());
        QTest::qWait(3000); // nothing happens: the held unit is only asked, over several looks
        QCOMPARE(line.sim.copies(), 0);
        line.flash.process.write("ZD-0043\n");
        QVERIFY(line.saw("unit 1: FLASHED"));
        QCOMPARE(line.interrupt(), 0);
        QCOMPARE(line.flash.history().first()["serial"].toString(), QString("ZD-0043"));
        const QList<QByteArray> received = line.sim.received();
        const qsizetype partCheck = received.indexOf("J\r\n");
        const qsizetype unlock =
            std::find_if(received.begin(), received.end(),
                         [](const QByteArray& sent) { return sent.startsWith("U "); }) -
            received.begin();
        QVERIFY(partCheck > 0 && unlock > partCheck && unlock < received.size());
        const QList<QByteArray> held = received.mid(partCheck + 1, unlock - partCheck - 1);
        QVERIFY2(held.count("J\r\n") >= 2, qPrintable(QString::number(held.count("J\r\n"))));
        for (const QByteArray& sent : held)
            QVERIFY2(sent == "\x1b" || sent == "J\r\n", sent.toHex());
    }

    // What would fail every unit ends the station at once, with its status.
    void anImageThatIsRefusedEndsTheStation() {
        Line line({}, {}, QByteArray(2048, '\xFF'));
        QVERIFY(line.sim.started());
        QVERIFY(line.flash.process.waitForFinished(30000));
        QCOMPARE(line.flash.process.exitCode(), 4);
        QVERIFY(line.sim.received().isEmpty());
    }
};

ZIDARI_TEST_MAIN_WITH(QCoreApplication, TestStation)
#include "tst_station.moc"
