// The update run's protocol in memory: a run over a boot loader that is a table of answers
// (scriptedtransport.h), no port, no simulator and no wait. What the unit hears, in its order;
// the step each failure ends at, its code and what it left unsent; the rate it falls back to;
// a stop; a port that will not open and an adapter pulled. tst_update and tst_flash show the
// same run on a real pseudo-terminal with the simulated unit, and the window's timing.
#include <QCoreApplication>
#include <QDir>
#include <QTest>

#include "image.h"
#include "lpc2103.h"
#include "runtexts.h"
#include "runview.h"
#include "scriptedtransport.h"
#include "updaterun.h"
#include "updatestate.h"

namespace {

// A face that keeps what the run told it.
struct Told : RunView {
    QStringList log;
    QList<std::pair<RunStage, int>> stages;
    QList<RunRecord> ended;
    QStringList portTrouble;
    bool lit = false, everLit = false; // the lamp that says the unit is flashed
    QList<double> progress;

    void AddLogLine(const QByteArray& entry) override {
        log << QString::fromLatin1(entry).split("\r\n");
    }
    void ClearLog() override { log.clear(); }
    void SetStatus(const QString&) override {}
    void SetLed(bool on) override {
        lit = on;
        everLit |= on;
    }
    void SetControlsEnabled(bool) override {}
    void ShowProgress(double percent) override { progress << percent; }
    void ResetProgressBar() override {}
    void ShowCountdown(int) override {}
    void ShowPortTrouble(int, const QString& device, const QString& reason) override {
        portTrouble << device + ": " + reason;
    }
    void ShowStage(RunStage stage, int block) override { stages << std::pair{stage, block}; }
    void RunEnded(const RunRecord& record) override { ended << record; }
};

// A run, its state and its face over a scripted boot loader.
struct Bench {
    Bench() : unit(state), run(state, unit, face) {}

    UpdateRun::Options options(const QByteArray& image, bool flashCommand = true) const {
        UpdateRun::Options o;
        o.imagePath = QStringLiteral("release-2.4.rad");
        o.imageBytes = image;
        o.sendFlashCommand = flashCommand;
        o.device = QStringLiteral("/dev/scripted");
        return o;
    }
    const RunRecord& record() const { return face.ended.last(); }
    int count(const QByteArray& unitSent) const { return int(unit.wire.count(unitSent)); }

    UpdateState state;
    Told face;
    ScriptedTransport unit;
    UpdateRun run;
};

} // namespace

class TestRunProtocol : public QObject {
    Q_OBJECT

private slots:
    // What the unit hears is the whole protocol, unit by unit: the handshake, the erase, every
    // block's data lines and sums, block 0 last; and the run says so once.
    void aRunSpeaksTheProtocolInItsOrder_data() {
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("flashCommand");
        QTest::addColumn<int>("blockSize");
        QTest::newRow("several blocks, a partial last one") << 5000 << true << 512;
        QTest::newRow("without the hand-over") << 5000 << false << 512;
        QTest::newRow("one block or less") << 300 << true << 512;
        QTest::newRow("the whole flash in blocks of 4096") << 32768 << false << 4096;
        QTest::newRow("blocks of 256") << 1300 << true << 256;
    }
    void aRunSpeaksTheProtocolInItsOrder() {
        QFETCH(int, size);
        QFETCH(bool, flashCommand);
        QFETCH(int, blockSize);
        const QByteArray image = MakeImage(size, 7);
        Bench bench;
        UpdateRun::Options options = bench.options(image, flashCommand);
        options.blockSize = blockSize;
        bench.run.Execute(options);

        QCOMPARE(bench.unit.wire, SuccessfulDialogue(image, flashCommand, blockSize));
        QCOMPARE(bench.face.ended.size(), 1);
        QCOMPARE(bench.record().outcome, RunRecord::Outcome::Flashed);
        QCOMPARE(bench.record().code, FailureCode::None);
        QCOMPARE(bench.record().stage, RunStage::Done);
        QVERIFY(bench.record().synchronised);
        QVERIFY(!bench.unit.Open());
        QVERIFY(bench.face.lit);
        QVERIFY(bench.face.progress.last() >= 100.0); // past the end of a partial last block
        QCOMPARE(bench.face.log.last(), QString("")); // "Programming complete" and its line end
        QVERIFY(bench.face.log.contains("Programming complete"));
        // The blocks' stages in the order they were written: block 0 (stage 1) last.
        QList<int> blocks;
        for (const auto& [stage, block] : bench.face.stages)
            if (stage == RunStage::Block) blocks << block;
        const int count = std::max(1, (size + blockSize - 1) / blockSize);
        QCOMPARE(blocks.size(), std::max(2, count));
        QCOMPARE(blocks.last(), 1);
        QCOMPARE(blocks.first(), 2);
    }

    // Each step that fails ends the run there: its code, its stage, its words in the log, the
    // last command it names, and nothing sent after it (no erase before the part is known).
    void eachFailureEndsTheRunAtItsStep_data() {
        QTest::addColumn<QString>("sent"); // the unit the boot loader answers otherwise
        QTest::addColumn<QByteArrayList>("answers");
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("stage");
        QTest::addColumn<QString>("error");       // the log's error line
        QTest::addColumn<QByteArray>("lastSent"); // the last unit the unit heard
        using C = FailureCode;
        using S = RunStage;
        QTest::newRow("no hand-over")
            << R"(^\[FLASH\]$)" << QByteArrayList{""} << int(C::NoAnswer) << int(S::HandOver)
            << "[ERROR] No response from [FLASH] command" << QByteArray("[FLASH]");
        QTest::newRow("no synchronisation")
            << R"(^\?$)" << QByteArrayList{""} << int(C::NoAnswer) << int(S::Synchronisation)
            << "[ERROR] Error Synchronizing" << QByteArray("?");
        QTest::newRow("echo off refused")
            << R"(^A 0\r\n$)" << QByteArrayList{"1\r\n"} << int(C::Other) << int(S::EchoOff)
            << "[ERROR] Seeting echo off" << QByteArray("A 0\r\n");
        QTest::newRow("another part")
            << R"(^J\r\n$)" << QByteArrayList{"0\r\n1\r\n"} << int(C::WrongPart)
            << int(S::PartCheck) << "[ERROR] Micro Signature does not match: 327441"
            << QByteArray("J\r\n");
        QTest::newRow("a part id that is no number")
            << R"(^J\r\n$)" << QByteArrayList{"0\r\nzz\r\n"} << int(C::Other) << int(S::PartCheck)
            << "[ERROR] Micro Signature does not match: 327441" << QByteArray("J\r\n");
        QTest::newRow("the erase refused")
            << R"(^E 0 7\r\n$)" << QByteArrayList{"9\r\n"} << int(C::Other) << int(S::Erase)
            << "[ERROR] Flash Erase" << QByteArray("E 0 7\r\n");
        QTest::newRow("the blank check fails")
            << R"(^I 1 7\r\n$)" << QByteArrayList{"8\r\n1\r\n"} << int(C::Other)
            << int(S::BlankCheck) << "[ERROR] Memory not erased, failed blank check"
            << QByteArray("I 1 7\r\n");
        QTest::newRow("the unit falls silent in the blocks")
            << R"(^C 2048 )" << QByteArrayList{""} << int(C::NoAnswer) << int(S::Block)
            << "[ERROR] Failed sending block: 5" << QByteArray("C 2048 1073742336 512\r\n");
    }
    void eachFailureEndsTheRunAtItsStep() {
        QFETCH(QString, sent);
        QFETCH(QByteArrayList, answers);
        QFETCH(int, code);
        QFETCH(int, stage);
        QFETCH(QString, error);
        QFETCH(QByteArray, lastSent);
        Bench bench;
        bench.unit.answer(sent, answers);
        bench.run.Execute(bench.options(MakeImage(5000, 3)));

        QCOMPARE(bench.record().outcome, RunRecord::Outcome::StepFailed);
        QCOMPARE(int(bench.record().code), code);
        QCOMPARE(int(bench.record().stage), stage);
        QVERIFY2(bench.face.log.contains(error), qPrintable(bench.face.log.join('|')));
        QCOMPARE(bench.face.log.last(), QString(RunText::PleaseReflash));
        QCOMPARE(bench.unit.wire.last(), lastSent);
        QCOMPARE(bench.state.LastCommand, lastSent);
        if (stage < int(RunStage::Erase)) QCOMPARE(bench.count("E 0 7\r\n"), 0);
        if (stage < int(RunStage::Block)) QCOMPARE(bench.count("W 1073742336 512\r\n"), 0);
        if (code == int(FailureCode::WrongPart)) QCOMPARE(bench.record().partId, QString("1"));
    }

    // A compare that never succeeds fails its block after six attempts of three compares each,
    // each retry after a reset of the link with one ESC; one that fails once is retried and the
    // run goes on.
    void aBlockIsTriedSixTimes_data() {
        QTest::addColumn<QByteArrayList>("compares");
        QTest::addColumn<bool>("flashed");
        QTest::addColumn<int>("compareSent");
        QTest::addColumn<int>("escapes");
        QTest::newRow("never") << QByteArrayList{"10\r\n0\r\n"} << false << 18 << 5;
        QTest::newRow("fails three times, then succeeds")
            << QByteArrayList{"10\r\n", "10\r\n", "10\r\n", "0\r\n"} << true << 4 << 1;
    }
    void aBlockIsTriedSixTimes() {
        QFETCH(QByteArrayList, compares);
        QFETCH(bool, flashed);
        QFETCH(int, compareSent);
        QFETCH(int, escapes);
        Bench bench;
        bench.unit.answer(R"(^M 1024 1073742336 512\r\n$)", compares);
        bench.run.Execute(bench.options(MakeImage(5000, 5), false));
        QCOMPARE(bench.record().outcome == RunRecord::Outcome::Flashed, flashed);
        QCOMPARE(bench.count("M 1024 1073742336 512\r\n"), compareSent);
        QCOMPARE(bench.count("\x1b"), escapes);
        // Every retry of a block reopens the port first.
        QCOMPARE(bench.unit.openings, 1 + escapes);
        QCOMPARE(int(bench.face.log.count("[WARN] Retrying block: 3")), escapes);
        if (flashed) return;
        QStringList expected{"Initalizing", "Initalization complete", "",
                             "Blanking",    "Blanking complete",      "",
                             "Programming"};
        for (int i = 0; i < 5; ++i)
            expected << "[WARN] Retrying block: 3";
        expected << "[ERROR] Failed sending block: 3"
                 << "[ERROR] Last command: M 1024 1073742336 512"
                 << ""
                 << "[ERROR] Please try reflashing the unit again.";
        QCOMPARE(bench.face.log, expected);
        QCOMPARE(int(bench.face.progress.last()), 20); // two blocks of 5000 bytes written
        QVERIFY(!bench.face.everLit);
    }

    // The lamp says the unit is flashed only once block 0, the last, is written and compared.
    void aFailureAtBlock0LeavesTheLampDark() {
        Bench bench;
        bench.unit.answer(R"(^M 64 1073742400 448\r\n$)", {"10\r\n"});
        bench.run.Execute(bench.options(MakeImage(1500, 41), false));
        QVERIFY(bench.face.log.contains("[ERROR] Failed sending block: 1"));
        QCOMPARE(bench.count("M 1024 1073742336 512\r\n"), 1); // blocks 2 and 3 compared at once
        QCOMPARE(bench.count("M 64 1073742400 448\r\n"), 18);
        QCOMPARE(bench.record().outcome, RunRecord::Outcome::StepFailed);
        QVERIFY(!bench.face.everLit);
    }

    // A boot loader that cannot make the rate asked for is synchronised with again at the
    // hand-over rate, and the run goes on there.
    void aRateTheUnitCannotMakeFallsBackToTheHandOverRate() {
        Bench bench;
        bench.unit.answer(R"(^\?$)", {"", "Synchronized\r\n"});
        UpdateRun::Options options = bench.options(MakeImage(2000, 9));
        options.baudRate = 115200;
        bench.run.Execute(options);
        QCOMPARE(bench.record().outcome, RunRecord::Outcome::Flashed);
        QCOMPARE(bench.record().baudRate, Lpc2103::HandOverRate);
        QCOMPARE(bench.unit.rates,
                 (QList<qint32>{Lpc2103::HandOverRate, 115200, Lpc2103::HandOverRate}));
        QVERIFY(bench.face.log.contains(
            "[WARN] No answer at 115200 bit/s; synchronising again at 9600 bit/s"));
    }

    // A stop in the middle of the blocks: nothing more goes to the unit, no failure is
    // reported, the record says where it was stopped; the next run starts without it.
    void aStopEndsTheRunQuietlyAndBelongsToIt() {
        Bench bench;
        bench.unit.onSent = [&](const QByteArray& unit) {
            if (unit == "C 1536 1073742336 512\r\n") bench.run.Abort("stopped by the test");
        };
        bench.run.Execute(bench.options(MakeImage(5000, 11)));
        QCOMPARE(bench.unit.wire.last(), QByteArray("C 1536 1073742336 512\r\n"));
        QCOMPARE(bench.record().outcome, RunRecord::Outcome::Aborted);
        QCOMPARE(bench.record().code, FailureCode::Stopped);
        QCOMPARE(bench.record().result, QString("stopped by the test during block 4"));
        QVERIFY(!bench.face.log.join('\n').contains("[ERROR]"));
        QVERIFY(!bench.unit.Open());

        bench.unit.onSent = nullptr;
        bench.unit.wire.clear();
        bench.run.Execute(bench.options(MakeImage(5000, 11)));
        QCOMPARE(bench.record().outcome, RunRecord::Outcome::Flashed);
    }

    // A port that will not open: nothing is sent, the face hears why, the record says so.
    void aPortThatWillNotOpen() {
        Bench bench;
        bench.unit.refusal = PortError(PortError::Kind::InUse, "held by another program");
        bench.run.Execute(bench.options(MakeImage(1000, 1)));
        QVERIFY(bench.unit.wire.isEmpty());
        QCOMPARE(bench.record().outcome, RunRecord::Outcome::PortFailed);
        QCOMPARE(bench.record().code, FailureCode::Port);
        QCOMPARE(bench.record().result,
                 QString("cannot open /dev/scripted: held by another program"));
        QCOMPARE(bench.face.portTrouble, QStringList{"/dev/scripted: held by another program"});
        QCOMPARE(bench.face.log.first(),
                 QString("Unable to open selected serial port: /dev/scripted"));
    }

    // An adapter pulled in the middle of the blocks is contact lost, said as such.
    void anAdapterPulledDuringTheBlocks() {
        Bench bench;
        bench.unit.onSent = [&](const QByteArray& unit) {
            if (unit == "W 1073742336 512\r\n" && bench.count(unit) == 3)
                bench.unit.present = false;
        };
        bench.run.Execute(bench.options(MakeImage(5000, 13)));
        QCOMPARE(bench.record().outcome, RunRecord::Outcome::StepFailed);
        QCOMPARE(bench.record().code, FailureCode::NoAnswer);
        QCOMPARE(bench.record().stage, RunStage::Block);
        QVERIFY2(bench.face.log.contains("[ERROR] The serial port went away: /dev/scripted is no "
                                         "longer there; was the adapter unplugged?"),
                 qPrintable(bench.face.log.join('|')));
    }

    // An image that would not start is refused before the port is touched.
    void anEmptyImageIsRefusedBeforeThePortIsTouched() {
        Bench bench;
        UpdateRun::Options options = bench.options({});
        options.imagePath = QDir::temp().filePath("no-such-image-here.rad");
        bench.run.Execute(options);
        QCOMPARE(bench.unit.openings, 0);
        QVERIFY(bench.unit.wire.isEmpty());
        QVERIFY(bench.record().outcome == RunRecord::Outcome::ImageUnreadable ||
                bench.record().outcome == RunRecord::Outcome::ImageRefused);
    }
};

QTEST_GUILESS_MAIN(TestRunProtocol)
#include "tst_runprotocol.moc"
