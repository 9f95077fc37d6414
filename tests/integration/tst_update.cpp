// Whole update runs as a technician makes them: the real window, the real serial port on a
// pseudo-terminal, and the simulated unit at the other end, with the button pressed.
#include <QApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QSerialPort>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cmath>
#include <grp.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "form1.h"
#include "image.h"
#include "ptypair.h"
#include "runtexts.h"
#include "simprocess.h"
#include "testenv.h"
#include "ui_form1.h"
#include "windowfixture.h"

namespace {

const QStringList Fast = {"--no-pace"};

QString imagePath() { return QCoreApplication::applicationDirPath() + "/DUZIZU.rad"; }

// The firmware the unit runs before a run, so that "untouched" and "erased" can be told apart,
// and the arguments that give the simulated unit this firmware.
const QByteArray OldFirmware = MakeImage(6000, 1234);
QStringList withOldFirmware() {
    const QString path = QCoreApplication::applicationDirPath() + "/old-firmware.bin";
    if (!QFile::exists(path)) WriteFile(path, OldFirmware);
    return {"--no-pace", "--flash-image", path};
}

// The record the window's last run left in the test program's own history.
const QJsonObject lastRecord() {
    const QList<QJsonObject> history = ReadJsonLines(RunHistory::DefaultPath());
    return history.isEmpty() ? QJsonObject() : history.last();
}

QStringList failureLines(const QString& message, const QByteArray& lastCommand) {
    QStringList lines{"[ERROR] " + message};
    const QStringList last =
        QString::fromLatin1("[ERROR] Last command: " + lastCommand).split("\r\n");
    return lines + last + QStringList{"[ERROR] Please try reflashing the unit again."};
}

QStringList head(bool flashCommand) {
    return flashCommand ? QStringList{"Sending [FLASH] command", "", "Initalizing"}
                        : QStringList{"Initalizing"};
}

const QStringList Erased = {"Initalization complete", "", "Blanking", "Blanking complete", ""};

} // namespace

class TestUpdate : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QApplication::setQuitOnLastWindowClosed(false); }
    void init() { QVERIFY(WriteFile(imagePath(), MakeImage(5000))); }
    void cleanup() { QFile::remove(imagePath()); }

    void aFullUpdateWritesTheImageExactly_data() {
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("flashCommand");
        QTest::addColumn<QList<int>>("progress");
        QTest::newRow("several blocks, a partial last one")
            << 5000 << true << QList<int>{20, 31, 41, 51, 61, 72, 82, 92, 100, 0};
        QTest::newRow("8192 bytes, halves to even")
            << 8192 << false
            << QList<int>{12, 19, 25, 31, 38, 44, 50, 56, 62, 69, 75, 81, 88, 94, 100, 0};
        QTest::newRow("one block or less") << 300 << true << QList<int>{100, 0};
        QList<int> whole;
        for (int offset = 1024; offset <= 32768; offset += 512)
            whole << int(std::nearbyint(offset / 327.68));
        QTest::newRow("the whole flash") << 32768 << false << whole + QList<int>{0};
    }
    void aFullUpdateWritesTheImageExactly() {
        QFETCH(int, size);
        QFETCH(bool, flashCommand);
        QFETCH(QList<int>, progress);
        const QByteArray image = MakeImage(size, quint32(size));
        QVERIFY(WriteFile(imagePath(), image));
        SimProcess sim(Fast + QStringList{"--start", flashCommand ? "app" : "isp"});
        QVERIFY(sim.started());
        WindowFixture bench(sim.link());
        bench.setFlashCommand(flashCommand);
        QSignalSpy bar(bench.ui().ProgressBar1, &QProgressBar::valueChanged);

        bench.press();

        const QStringList expected =
            head(flashCommand) + Erased +
            QStringList{"Programming", "Programming block 0", "Programming complete", ""};
        QCOMPARE(bench.log(), expected);
        QVERIFY(bench.ui().hhALed1->Value());
        QCOMPARE(bench.ui().Label3->text(), QString("100%"));
        QCOMPARE(bench.ui().Label5->text(), QString("--- Programming ---"));
        QList<int> shown;
        for (const QList<QVariant>& change : bar)
            shown << change.first().toInt();
        QCOMPARE(shown, progress);
        QVERIFY(bench.controlsEnabled());
        QVERIFY(!bench.window().ApdComPort1().Open());
        QVERIFY(!bench.window().State().InProgress);

        // What reached the unit, byte for byte and in order, as the unit saw it.
        QCOMPARE(sim.received(), SuccessfulDialogue(image, flashCommand));
        // The flash: the image, zeros to the end of its last block, erased beyond.
        const int written = qMax(1024, (size + 511) / 512 * 512);
        const QByteArray flash = sim.dump();
        QCOMPARE(flash.size(), 32768);
        QCOMPARE(flash.left(size), image);
        QCOMPARE(flash.mid(size, written - size), QByteArray(written - size, 0));
        QCOMPARE(flash.mid(written), QByteArray(32768 - written, '\xFF'));
        QVERIFY(sim.summary().contains("valid image: yes"));
    }

    // Failures before anything is erased, each ending with the controls back and the port closed.
    void aFailedHandshakeIsReported_data() {
        QTest::addColumn<QStringList>("simArguments");
        QTest::addColumn<bool>("flashCommand");
        QTest::addColumn<QStringList>("expectedLog");
        QTest::newRow("no answer to [FLASH]")
            << QStringList{"--ignore-flash"} << true
            << head(true).mid(0, 2) + failureLines("No response from [FLASH] command", "[FLASH]");
        QTest::newRow("wrong part identification")
            << QStringList{"--start", "isp", "--part-id", "1327441"} << false
            << head(false) + failureLines("Micro Signature does not match: 327441", "J\r\n");
        QTest::newRow("wrong unlock code")
            << QStringList{"--start", "isp", "--unlock-code", "23130"} << false
            << head(false) + QStringList{"Initalization complete", "", "Blanking"} +
                   failureLines("Unlock Micro", "U 59726\r\n");
    }
    void aFailedHandshakeIsReported() {
        QFETCH(QStringList, simArguments);
        QFETCH(bool, flashCommand);
        QFETCH(QStringList, expectedLog);
        SimProcess sim(Fast + simArguments);
        QVERIFY(sim.started());
        WindowFixture bench(sim.link());
        bench.setFlashCommand(flashCommand);
        bench.press();
        QCOMPARE(bench.log(), expectedLog);
        QCOMPARE(bench.ui().Label5->text(), QString("Flash failed.  Please Retry."));
        QVERIFY(!bench.ui().hhALed1->Value());
        QVERIFY(bench.controlsEnabled());
        QVERIFY(!bench.window().ApdComPort1().Open());
        QVERIFY(!bench.window().State().InProgress);
        QVERIFY(bench.asker().errors.isEmpty());
    }

    // Nothing at the end of the cable: each first step goes out exactly once and waits out its
    // whole budget.
    void noUnitAttached_data() {
        QTest::addColumn<bool>("flashCommand");
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<int>("polls");
        QTest::addColumn<QStringList>("expectedLog");
        QTest::newRow("hand-over first")
            << true << QByteArray("[FLASH]") << 201
            << head(true).mid(0, 2) + failureLines("No response from [FLASH] command", "[FLASH]");
        QTest::newRow("boot loader at once")
            << false << QByteArray("?") << 151
            << head(false) + failureLines("Error Synchronizing", "?");
    }
    void noUnitAttached() {
        QFETCH(bool, flashCommand);
        QFETCH(QByteArray, sent);
        QFETCH(int, polls);
        QFETCH(QStringList, expectedLog);
        PtyPair cable;
        WindowFixture bench(cable.slavePath());
        bench.setFlashCommand(flashCommand);
        QSignalSpy countdown(bench.window().findChild<Link*>(), &Link::countdown);
        QElapsedTimer clock;
        clock.start();
        bench.press();
        QCOMPARE(countdown.size(), polls); // the whole budget, and not a poll more
        QVERIFY(clock.elapsed() >= polls * 6);
        QCOMPARE(cable.read(100), sent);
        QCOMPARE(bench.log(), expectedLog);
        QCOMPARE(bench.ui().ProgressBar2->value(), 0);
        QCOMPARE(bench.ui().Label5->text(), QString("Flash failed.  Please Retry."));
        QVERIFY(bench.controlsEnabled());
        QVERIFY(!bench.window().ApdComPort1().Open());
    }

    void theNextRunOpensThePortPicked() {
        PtyPair cable;
        const EnvGuard com5("ZIDARI_COM5", cable.slavePath());
        WindowFixture bench(QStringLiteral("/dev/no-such-port"));
        QComboBox* list = bench.ui().ComboBox1;
        list->setFocus();
        for (int i = 0; i < 4; ++i)
            QTest::keyClick(list, Qt::Key_Down);
        QCOMPARE(bench.log().last(), QString("Changed serial port to: COM5"));
        bench.press();
        QCOMPARE(cable.read(100), QByteArray("[FLASH]"));
        QCOMPARE(bench.log().first(), QString("Sending [FLASH] command"));
    }

    void aPortThatCannotBeOpened_data() {
        QTest::addColumn<bool>("held");
        QTest::newRow("missing") << false;
        QTest::newRow("held by another program") << true;
    }
    void aPortThatCannotBeOpened() {
        QFETCH(bool, held);
        PtyPair cable;
        QSerialPort other(cable.slavePath());
        if (held) QVERIFY(other.open(QIODevice::ReadWrite));
        WindowFixture bench(held ? cable.slavePath() : QStringLiteral("/dev/no-such-port"));
        QTest::mouseClick(bench.ui().ComboBox1, Qt::LeftButton); // the list stays as it was
        bench.press();
        QCOMPARE(bench.log(), QStringList({"Unable to open selected serial port: COM1",
                                           "Please try a different serial port."}));
        QCOMPARE(bench.ui().Label5->text(), QString("--- Programming ---"));
        QVERIFY(bench.controlsEnabled());
        QVERIFY(bench.asker().errors.isEmpty());
    }

    // One RESEND at block 3 (recovered by a retry that resets the link) and a compare of
    // block 0 that fails three times (retried without a reset): the update still succeeds.
    void retriesRecover() {
        const QByteArray image = MakeImage(5000);
        QVERIFY(WriteFile(imagePath(), image));
        SimProcess sim(Fast + QStringList{"--start", "isp", "--fail", "SUM:2:0", "--fail",
                                          "M:10:10", "--fail", "M:11:10", "--fail", "M:12:10"});
        QVERIFY(sim.started());
        WindowFixture bench(sim.link());
        bench.setFlashCommand(false);
        bench.press();

        const QStringList expected =
            head(false) + Erased + QStringList{"Programming",          "[WARN] Retrying block: 3",
                                               "Programming block 0",  "[WARN] Retrying block: 1",
                                               "Programming complete", ""};
        QCOMPARE(bench.log(), expected);
        QVERIFY(bench.ui().hhALed1->Value());
        QCOMPARE(sim.dump().left(image.size()), image);

        const QList<QJsonObject> transcript = sim.transcript();
        QList<int> escapes;
        for (int i = 0; i < transcript.size(); ++i)
            if (transcript[i]["kind"] == "esc") escapes << i;
        QCOMPARE(escapes.size(), 1); // block 0's retry sends none
        const int esc = escapes.first();
        // The ESC stands alone between two pauses of more than 100 ms, and the retry's write
        // follows it. Measured where the unit hears them, a loaded machine may shorten a pause
        // by delaying the byte before it: half a pause is the margin.
        QVERIFY(transcript[esc]["t"].toDouble() - transcript[esc - 1]["t"].toDouble() > 0.05);
        QVERIFY(transcript[esc + 1]["t"].toDouble() - transcript[esc]["t"].toDouble() > 0.05);
        QCOMPARE(transcript[esc + 1]["bytes"].toString(), QString("W 1073742336 512\r\n"));
    }

    void anEmptyImageIsRefusedBeforeTheUnitIsTouched() {
        QVERIFY(WriteFile(imagePath(), {}));
        SimProcess sim(Fast);
        QVERIFY(sim.started());
        WindowFixture bench(sim.link());
        bench.press();
        QCOMPARE(bench.log(),
                 QStringList({"[ERROR] The firmware image DUZIZU.rad is empty (0 bytes)",
                              "[ERROR] Nothing was sent to the unit."}));
        QCOMPARE(bench.ui().Label5->text(), QString("Flash failed.  Please Retry."));
        QVERIFY(bench.controlsEnabled());
        QVERIFY(bench.asker().errors.isEmpty());
        QVERIFY(sim.received().isEmpty());
    }

    void anAdapterPulledDuringTheBlocksEndsTheRunAsAFailure() {
        // Seven handshake commands, the unlock, then W and P of the first block: its copy
        // finds the cable gone, and so does the retry that reopens the port.
        SimProcess sim(Fast + QStringList{"--start", "isp", "--vanish-after", "10"});
        QVERIFY(sim.started());
        WindowFixture bench(sim.link());
        bench.setFlashCommand(false);
        bench.press();
        const QStringList expected =
            head(false) + Erased + QStringList{"Programming", "[WARN] Retrying block: 2"} +
            failureLines("The serial port went away: COM1 (" + sim.link() +
                             ") is no longer there; was the adapter unplugged?",
                         "C 512 1073742336 512\r\n");
        QCOMPARE(bench.log(), expected);
        QCOMPARE(bench.ui().Label5->text(), QString("Flash failed.  Please Retry."));
        QVERIFY(bench.controlsEnabled());
        QVERIFY(!bench.window().State().InProgress);
        QVERIFY(bench.asker().errors.isEmpty());
    }

    void anImageRemovedBeforeTheRunIsShownInAMessageBox() {
        SimProcess sim(Fast);
        QVERIFY(sim.started());
        WindowFixture bench(sim.link());
        QFile::remove(imagePath());
        bench.press();
        QCOMPARE(bench.asker().errors.size(), 1);
        QVERIFY(bench.asker().errors.first().contains("DUZIZU.rad"));
        QVERIFY(bench.controlsEnabled());
        QVERIFY(sim.received().isEmpty());
    }

    void closingDuringTheHandshakeAsksNothing() {
        PtyPair cable;
        WindowFixture bench(cable.slavePath());
        bench.setFlashCommand(false);
        QSignalSpy polls(bench.window().findChild<Link*>(), &Link::countdown);
        qsizetype pollsAtClose = -1;
        bench.closeWhen([&] {
            if (bench.window().State().LastCommand != "?") return false;
            pollsAtClose = polls.size();
            return true;
        });
        bench.press();
        QCOMPARE(polls.size(), pollsAtClose); // the wait stopped after the poll under way
        QCOMPARE(bench.asker().questions, 0);
        QVERIFY(!bench.window().isVisible());
        // A stop is no failed step: nothing more is logged.
        QCOMPARE(bench.log(), head(false));
        QVERIFY(!bench.window().ApdComPort1().Open());
    }

    void closingDuringTheEraseAsksFirst_data() {
        QTest::addColumn<bool>("yes");
        QTest::newRow("No: the run goes on") << false;
        QTest::newRow("Yes: the run ends") << true;
    }
    void closingDuringTheEraseAsksFirst() {
        QFETCH(bool, yes);
        SimProcess sim(Fast + QStringList{"--start", "isp", "--erase-ms", "800"});
        QVERIFY(sim.started());
        WindowFixture bench(sim.link(), {yes});
        bench.setFlashCommand(false);
        bench.closeWhen([&] { return bench.window().State().LastCommand == "E 0 7\r\n"; });
        bench.press();
        QCOMPARE(bench.asker().questions, 1);
        QCOMPARE(bench.window().isVisible(), !yes);
        QCOMPARE(bench.ui().hhALed1->Value(), !yes);
        if (yes) {
            // Stopped, not failed: the log ends where the stop came, and so does the record.
            QCOMPARE(bench.log().last(), QString("Blanking"));
            QVERIFY(bench.window().State().AbortRequested);
            QCOMPARE(lastRecord()["outcome"].toString(), QString("aborted"));
            QCOMPARE(lastRecord()["result"].toString(),
                     QString("stopped by the user during the erase"));
        } else {
            QVERIFY(bench.logHas("Programming complete"));
        }
        QVERIFY(!bench.window().ApdComPort1().Open());
    }

    // A stop ends the run it stopped, not the next one: the window opened again runs a whole
    // update on the same objects.
    void aStopBelongsToTheRunItStopped() {
        const QByteArray image = MakeImage(3000, 77);
        QVERIFY(WriteFile(imagePath(), image));
        SimProcess first(Fast + QStringList{"--start", "isp", "--erase-ms", "800"});
        QVERIFY(first.started());
        WindowFixture bench(first.link(), {true});
        bench.setFlashCommand(false);
        bench.closeWhen([&] { return bench.window().State().LastCommand == "E 0 7\r\n"; });
        bench.press();
        QCOMPARE(lastRecord()["outcome"].toString(), QString("aborted"));

        SimProcess second(Fast + QStringList{"--start", "isp"});
        QVERIFY(second.started());
        const EnvGuard com1("ZIDARI_COM1", second.link().toLocal8Bit());
        bench.window().show();
        bench.press();
        QVERIFY2(bench.logHas("Programming complete"), qPrintable(bench.log().join('\n')));
        QVERIFY(bench.ui().hhALed1->Value());
        QCOMPARE(lastRecord()["outcome"].toString(), QString("flashed"));
        QCOMPARE(second.dump().left(image.size()), image);
    }

    void closingDuringTheBlocksEndsTheRunQuietly() {
        SimProcess sim(Fast + QStringList{"--start", "isp", "--program-ms", "20"});
        QVERIFY(sim.started());
        WindowFixture bench(sim.link(), {true});
        bench.setFlashCommand(false);
        bench.closeWhen([&] { return bench.ui().ProgressBar1->value() > 0; });
        bench.press();
        QCOMPARE(bench.asker().questions, 1);
        QVERIFY(!bench.window().isVisible());
        const QStringList log = bench.log();
        QCOMPARE(log.last(), QString("Programming"));
        QVERIFY(!bench.ui().hhALed1->Value());
        QVERIFY(!bench.window().ApdComPort1().Open());
    }

    // A stop while a retry resets the link is a stop like any other: no report, the record
    // says where it came, and nothing more reaches the unit (no ESC, no write).
    void aStopDuringALinkResetIsQuiet() {
        SimProcess sim(Fast + QStringList{"--start", "isp"} + FailEach("M", 1, 3, 10));
        QVERIFY(sim.started());
        WindowFixture bench(sim.link(), {true});
        bench.setFlashCommand(false);
        bench.closeWhen([&] { return bench.logHas("[WARN] Retrying block: 2"); });
        bench.press();
        QCOMPARE(bench.asker().questions, 1);
        QCOMPARE(bench.log().last(), QString("[WARN] Retrying block: 2"));
        QCOMPARE(lastRecord()["outcome"].toString(), QString("aborted"));
        QCOMPARE(lastRecord()["result"].toString(), QString("stopped by the user during block 2"));
        const QList<QByteArray> received = sim.received();
        QCOMPARE(received.last(), QByteArray("M 512 1073742336 512\r\n"));
        QVERIFY(!received.contains("\x1b"));
    }

    // A history that is a named pipe neither hangs the window nor stops the update.
    void aHistoryThatIsAPipeHoldsNothingUp() {
        QTemporaryDir state;
        const EnvGuard stateHome("XDG_STATE_HOME", state.path());
        QVERIFY(QDir(state.path()).mkpath("zidari-update"));
        QCOMPARE(::mkfifo(QFile::encodeName(RunHistory::DefaultPath()).constData(), 0600), 0);
        SimProcess sim(Fast + QStringList{"--start", "isp"});
        QVERIFY(sim.started());
        WindowFixture bench(sim.link());
        bench.setFlashCommand(false);
        bench.press(); // returns: the record is given up, not waited for
        QVERIFY(bench.ui().hhALed1->Value());
        QVERIFY(bench.controlsEnabled());
        QVERIFY(bench.asker().errors.isEmpty());
    }

    // Nothing is erased for an image that cannot be written or would not start: the run refuses
    // it before the port opens, and the unit keeps the firmware it had.
    void anImageThatCannotBeWrittenLeavesTheUnitAsItWas_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QByteArray>("image");
        QTest::addColumn<QString>("reason");
        const QByteArray valid = MakeImage(32768, 8);
        QByteArray noChecksumWord = MakeImage(4096, 9);
        noChecksumWord.replace(0x14, 4, QByteArray(4, 0));
        const QString tooLarge = "[ERROR] The firmware image DUZIZU.rad is %1 bytes, more than "
                                 "the unit's flash of 32768 bytes";
        const QString wontStart = "[ERROR] The firmware image DUZIZU.rad has no valid vector "
                                  "table: the unit would not start it";
        QTest::newRow("32769 bytes") << "file" << valid + "x" << tooLarge.arg(32769);
        QTest::newRow("64 KiB") << "file" << valid + valid << tooLarge.arg(65536);
        QTest::newRow("one byte") << "file" << QByteArray("\x01") << wontStart;
        QTest::newRow("all 0xFF") << "file" << QByteArray(2048, '\xFF') << wontStart;
        QTest::newRow("no checksum word") << "file" << noChecksumWord << wontStart;
        QTest::newRow("a named pipe appeared since start-up")
            << "fifo" << QByteArray()
            << "[ERROR] DUZIZU.rad is a named pipe, not a file: it cannot be the firmware image";
        QTest::newRow("a directory appeared since start-up")
            << "dir" << QByteArray()
            << "[ERROR] DUZIZU.rad is a directory, not a file: it cannot be the firmware image";
    }
    void anImageThatCannotBeWrittenLeavesTheUnitAsItWas() {
        QFETCH(QString, kind);
        QFETCH(QByteArray, image);
        QFETCH(QString, reason);
        SimProcess sim(withOldFirmware());
        QVERIFY(sim.started());
        WindowFixture bench(sim.link());
        // In place of the image the window found at start-up.
        QFile::remove(imagePath());
        if (kind == "fifo")
            QCOMPARE(::mkfifo(QFile::encodeName(imagePath()).constData(), 0600), 0);
        else if (kind == "dir")
            QVERIFY(QDir().mkdir(imagePath()));
        else
            QVERIFY(WriteFile(imagePath(), image));

        bench.press(); // returns: a pipe is not waited on

        QCOMPARE(bench.log(), QStringList({reason, RunText::NothingSent}));
        QCOMPARE(bench.ui().Label5->text(), QString(RunText::FailedStatus));
        QVERIFY(bench.controlsEnabled());
        QVERIFY(!bench.ui().hhALed1->Value());
        QVERIFY(bench.asker().errors.isEmpty());
        QVERIFY(sim.received().isEmpty());
        QCOMPARE(sim.dump().left(OldFirmware.size()), OldFirmware);
        QFile::remove(imagePath());
        QDir().rmdir(imagePath());
    }

    void anImageThatFailsToReadIsShownAndTheUnitKeepsItsFirmware() {
        SimProcess sim(withOldFirmware());
        QVERIFY(sim.started());
        WindowFixture bench(sim.link());
        // A file that opens but cannot be read, like one on a failing disk.
        QFile::remove(imagePath());
        QVERIFY(QFile::link("/proc/self/mem", imagePath()));
        bench.press();
        QCOMPARE(bench.asker().errors.size(), 1);
        QVERIFY2(bench.asker().errors.first().contains(imagePath()) &&
                     bench.asker().errors.first().contains("Input/output error"),
                 qPrintable(bench.asker().errors.first()));
        QVERIFY(bench.controlsEnabled());
        QVERIFY(sim.received().isEmpty());
        QCOMPARE(sim.dump().left(OldFirmware.size()), OldFirmware);
    }

    // A new release copied over the image during a run does not reach the unit: it gets exactly
    // the image as it was when the button was pressed.
    void anImageOverwrittenDuringTheRunDoesNotReachTheUnit() {
        const QByteArray image = MakeImage(5000, 21);
        QVERIFY(WriteFile(imagePath(), image));
        SimProcess sim(Fast + QStringList{"--start", "isp"});
        QVERIFY(sim.started());
        WindowFixture bench(sim.link());
        bench.setFlashCommand(false);
        bool overwritten = false;
        auto* poll = new QTimer(&bench.window());
        QObject::connect(poll, &QTimer::timeout, [&] {
            if (overwritten || bench.ui().ProgressBar1->value() == 0) return;
            overwritten = WriteFile(imagePath(), MakeImage(9000, 22));
        });
        poll->start(5);
        bench.press();
        QVERIFY(overwritten);
        QVERIFY(bench.logHas("Programming complete"));
        QCOMPARE(sim.dump().left(image.size()), image);
        QCOMPARE(sim.received(), SuccessfulDialogue(image, false));
        // The record names what was written, not what lies on the disk now.
        QCOMPARE(lastRecord()["image"]["sha256"].toString(),
                 QString(QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex()));
    }

    // A port the user may not open keeps the log's two designed lines; the reason goes to the
    // entry's tool tip and to a warning of zidari.port, naming the group that may use the device.
    void aPortTheUserMayNotOpenSaysWhy() {
        PtyPair cable;
        const QByteArray device = cable.slavePath().toLocal8Bit();
        // A serial device as Debian hands it out: group dialout, no rights for others.
        const group* dialout = ::getgrnam("dialout");
        QVERIFY(dialout);
        QCOMPARE(::chown(device.constData(), uid_t(-1), dialout->gr_gid), 0);
        QCOMPARE(::chmod(device.constData(), 0660), 0);
        const QString group = QStringLiteral("dialout");
        WindowFixture bench(cable.slavePath());

        const QString reason =
            "no permission: add your user to the group " + group + ", then log in again";
        // Fails the test unless the warning comes.
        QTest::ignoreMessage(QtWarningMsg,
                             qPrintable("COM1 (" + cable.slavePath() + "): " + reason));
        // Root opens anything, so it acts as nobody.
        const bool asRoot = ::geteuid() == 0;
        if (asRoot) QVERIFY(::setegid(65534) == 0 && ::seteuid(65534) == 0);
        bench.press();
        if (asRoot) QVERIFY(::seteuid(0) == 0 && ::setegid(0) == 0);

        QCOMPARE(bench.log(), QStringList({"Unable to open selected serial port: COM1",
                                           "Please try a different serial port."}));
        QCOMPARE(bench.ui().ComboBox1->itemData(0, Qt::ToolTipRole).toString(),
                 cable.slavePath() + " — " + reason);
        QVERIFY(bench.controlsEnabled());
        QVERIFY(bench.asker().errors.isEmpty());
    }

    // The run's own marks on the window while it runs: the lamp goes out at its start, and the
    // button, the list and "COM" stay disabled until it ends.
    void aRunDarkensTheLampAndHoldsTheControls() {
        const QByteArray image = MakeImage(1500, 31);
        QVERIFY(WriteFile(imagePath(), image));
        SimProcess sim(Fast);
        QVERIFY(sim.started());
        WindowFixture bench(sim.link());
        QList<bool> enabledDuringTheRun;
        auto* poll = new QTimer(&bench.window());
        QObject::connect(poll, &QTimer::timeout, [&] {
            if (!bench.window().State().LastCommand.isEmpty())
                enabledDuringTheRun
                    << (bench.ui().Button1->isEnabled() || bench.ui().ComboBox1->isEnabled() ||
                        bench.ui().Label4->isEnabled());
        });
        poll->start(5);
        bench.press();
        QVERIFY(bench.ui().hhALed1->Value());
        QVERIFY(!enabledDuringTheRun.isEmpty());
        QVERIFY(!enabledDuringTheRun.contains(true));
        QVERIFY(bench.controlsEnabled());
        poll->stop();

        // The unit now waits in its boot loader and ignores "[FLASH]": the second run fails,
        // and the lamp of the first must not stay lit over it.
        bench.press();
        QCOMPARE(bench.log().at(2), "[ERROR] No response from [FLASH] command");
        QVERIFY(!bench.ui().hhALed1->Value());
    }
};

ZIDARI_TEST_MAIN_WITH(QApplication, TestUpdate)
#include "tst_update.moc"
