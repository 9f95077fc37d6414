// zidari-flash as a production line runs it: a process against the simulated unit, its exit
// status, its output, its records, and the same wire as the window's run.
#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

#include <sys/resource.h>
#include <sys/stat.h>

#include "flashprocess.h"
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

// One zidari-flash process with an image and a history in a folder of its own.
struct Flash : FlashProcess {
    explicit Flash(const QByteArray& image = MakeImage(3000, 11)) : FlashProcess(image) {}
};

// The rate a run's record says its boot-loader dialogue ran at.
int baudOf(const QJsonObject& record) { return record["port"]["baud"].toInt(); }

} // namespace

class TestFlash : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QApplication::setQuitOnLastWindowClosed(false); }

    void aFullUpdateWithoutAWindow() {
        const QByteArray image = MakeImage(5000, 12);
        Flash flash(image);
        SimProcess sim(Fast);
        QVERIFY(sim.started());
        QCOMPARE(flash.run({"--port", sim.link()}), 0);

        QCOMPARE(
            flash.lines(),
            QStringList({"Sending [FLASH] command", "", "Initalizing", "Initalization complete", "",
                         "Blanking", "Blanking complete", "", "Programming", "Programming block 0",
                         "Programming complete", "", ""}));
        QVERIFY(!flash.out.contains('\033') && !flash.out.contains('\r'));
        QCOMPARE(sim.dump().left(image.size()), image);

        // The window, with the same image, puts the same bytes on the wire.
        const QString beside = QCoreApplication::applicationDirPath() + "/DUZIZU.rad";
        QVERIFY(WriteFile(beside, image));
        SimProcess windowSim(Fast);
        QVERIFY(windowSim.started());
        {
            WindowFixture window(windowSim.link());
            window.press();
            QVERIFY(window.ui().hhALed1->Value());
        }
        QFile::remove(beside);
        QCOMPARE(sim.received(), windowSim.received());
    }

    void theExitStatusSaysHowTheRunEnded_data() {
        QTest::addColumn<QStringList>("simArguments");
        QTest::addColumn<QByteArray>("image");
        QTest::addColumn<QStringList>("flashArguments"); // "SIM" stands for the simulator's link
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("lastLine");
        QTest::addColumn<QString>("outcome"); // in the record; empty: no record
        const QByteArray image = MakeImage(2000, 13);
        QTest::newRow("a step failed")
            << QStringList{"--ignore-flash"} << image << QStringList{"--port", "SIM"} << 1
            << RunText::PleaseReflash << "step failed";
        QTest::newRow("the unit waits in its boot loader")
            << QStringList{"--start", "isp"} << image
            << QStringList{"--port", "SIM", "--no-flash-command"} << 0 << ""
            << "flashed";
        QTest::newRow("no such port")
            << QStringList{} << image << QStringList{"--port", "/dev/no-such-port"} << 3
            << RunText::TryAnotherPort << "port failed";
        QTest::newRow("an image that would not start")
            << QStringList{} << QByteArray(1024, '\xFF') << QStringList{"--port", "SIM"} << 4
            << RunText::NothingSent << "image refused";
        QTest::newRow("no image") << QStringList{} << QByteArray() << QStringList{"--port", "SIM"}
                                  << 4 << ""
                                  << "image unreadable";
        for (const char* com : {"9", "0", "-1", "three"})
            QTest::newRow(qPrintable(QString("COM %1").arg(com)))
                << QStringList{} << image << QStringList{"--com", com} << 2 << ""
                << "";
        QTest::newRow("an option twice with different values")
            << QStringList{} << image
            << QStringList{"--port", "SIM", "--baud", "38400", "--baud", "9600"} << 2 << ""
            << "";
        QTest::newRow("--serial twice with different values")
            << QStringList{} << image
            << QStringList{"--port", "SIM", "--serial", "ZD-1", "--serial", "ZD-2"} << 2 << ""
            << "";
        QTest::newRow("--ask-serial without --station")
            << QStringList{} << image
            << QStringList{"--port", "SIM", "--ask-serial", "--no-flash-command"} << 2 << ""
            << "";
        QTest::newRow("a label of 64 characters")
            << QStringList{"--start", "isp"} << image
            << QStringList{"--port", "SIM", "--no-flash-command", "--serial", QString(64, 'L')} << 0
            << ""
            << "flashed";
        QTest::newRow("a label of spaces")
            << QStringList{} << image << QStringList{"--port", "SIM", "--serial", "   "} << 2 << ""
            << "";
        QTest::newRow("--again without a label")
            << QStringList{} << image
            << QStringList{"--port", "SIM", "--again", "--no-flash-command"} << 2 << ""
            << "";
        QTest::newRow("a label of 65 characters")
            << QStringList{} << image << QStringList{"--port", "SIM", "--serial", QString(65, 'L')}
            << 2 << ""
            << "";
        for (const char* option : {"--port", "--image", "--history", "--com", "--baud"})
            QTest::newRow(qPrintable(QString("an empty %1").arg(option)))
                << QStringList{} << image << QStringList{"--port", "SIM", option, ""} << 2 << ""
                << "";
    }
    void theExitStatusSaysHowTheRunEnded() {
        QFETCH(QStringList, simArguments);
        QFETCH(QByteArray, image);
        QFETCH(QStringList, flashArguments);
        QFETCH(int, status);
        QFETCH(QString, lastLine);
        QFETCH(QString, outcome);
        SimProcess sim(Fast + simArguments);
        QVERIFY(sim.started());
        flashArguments.replaceInStrings(QRegularExpression("^SIM$"), sim.link());
        // Whatever a wrong command line falls back to, it is not COM1 either.
        PtyPair com1;
        const EnvGuard com1Device("ZIDARI_COM1", com1.slavePath());
        Flash flash(image);
        QCOMPARE(flash.run(flashArguments), status);
        const QStringList lines = flash.lines();
        const QList<QJsonObject> history = flash.history();
        QCOMPARE(history.isEmpty() ? QString() : history.last().value("outcome").toString(),
                 outcome);
        QCOMPARE(com1.read(50), QByteArray());
        if (status == 2) {
            QVERIFY(sim.received().isEmpty());
            // A usage error names the option.
            const QString option = flashArguments.at(flashArguments.size() - 2);
            QVERIFY2(flash.err.contains(option.toLatin1()), flash.err);
        }
        QCOMPARE(lines.size() > 1 ? lines[lines.size() - 2] : QString(), lastLine);
        if (status == 3) {
            QVERIFY2(flash.err.contains("no such device"), flash.err);
            // The port as it was named: a device, not "COM1".
            QVERIFY(lines.contains("Unable to open selected serial port: /dev/no-such-port"));
        }
        if (status == 4) QVERIFY(sim.received().isEmpty());
        if (status == 0) QCOMPARE(sim.dump().left(image.size()), image);
    }

    void aSignalEndsTheRunAsAConfirmedCloseDoes_data() {
        QTest::addColumn<QList<int>>("stops"); // sent one right after the other
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("why");
        QTest::newRow("SIGINT") << QList<int>{SIGINT} << 130 << "stopped by SIGINT";
        QTest::newRow("SIGTERM") << QList<int>{SIGTERM} << 143 << "stopped by SIGTERM";
        QTest::newRow("SIGHUP, the terminal closed")
            << QList<int>{SIGHUP} << 129 << "stopped by SIGHUP";
        QTest::newRow("SIGTERM, then SIGHUP: the first stopped it")
            << QList<int>{SIGTERM, SIGHUP} << 143 << "stopped by SIGTERM";
    }
    void aSignalEndsTheRunAsAConfirmedCloseDoes() {
        QFETCH(QList<int>, stops);
        QFETCH(int, status);
        QFETCH(QString, why);
        // Slow copies keep the run in its blocks long enough to be stopped there.
        SimProcess sim(Fast + QStringList{"--program-ms", "40"});
        QVERIFY(sim.started());
        Flash flash(MakeImage(8000, 14));
        flash.start({"--port", sim.link()});
        QByteArray out;
        QTRY_VERIFY_WITH_TIMEOUT(
            (out += flash.process.readAllStandardOutput()).contains("Programming\n"), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(sim.copies() >= 2, 30000);
        for (int signal : stops)
            ::kill(flash.process.processId(), signal);
        QVERIFY(flash.process.waitForFinished(30000));
        QCOMPARE(flash.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(flash.process.exitCode(), status);
        out += flash.process.readAllStandardOutput();
        // Ended quietly in the blocks, as the window's close does: no report, no success.
        QVERIFY2(out.endsWith("Programming\n"), out);
        const QList<QJsonObject> history = flash.history();
        QCOMPARE(history.size(), 1);
        QCOMPARE(history.first()["outcome"].toString(), QString("aborted"));
        QVERIFY2(history.first()["result"].toString().startsWith(why),
                 qPrintable(history.first()["result"].toString()));
        QVERIFY(sim.summary().contains("valid image: no"));
    }

    void aTerminalShowsAProgressLine() {
        SimProcess sim(Fast + QStringList{"--start", "isp"});
        QVERIFY(sim.started());
        Flash flash(MakeImage(3000, 15));
        PtyPair terminal;
        flash.process.setStandardOutputFile(terminal.slavePath());
        QCOMPARE(flash.run({"--port", sim.link(), "--no-flash-command"}), 0);
        const QByteArray shown = terminal.read(500);
        QVERIFY2(shown.contains("image 100%"), shown);
        // The progress line stood below the log when block 0 began: the log line clears it
        // first, so the two never run into each other.
        const qsizetype block0 = shown.indexOf("Programming block 0");
        QVERIFY(shown.lastIndexOf("image ", block0) >= 0);
        QCOMPARE(shown.mid(block0 - 4, 4), QByteArray("\r\033[K"));
        QVERIFY(shown.contains("Programming complete"));
    }

    void everyRunLeavesARecord() {
        const QByteArray image = MakeImage(2500, 16);
        Flash flash(image);
        QElapsedTimer clock;
        {
            SimProcess sim(Fast);
            QVERIFY(sim.started());
            clock.start();
            QCOMPARE(flash.run({"--port", sim.link()}), 0);
        }
        const double seconds = double(clock.elapsed()) / 1000;
        {
            SimProcess sim(Fast + QStringList{"--start", "isp", "--part-id", "1"});
            QVERIFY(sim.started());
            QCOMPARE(flash.run({"--port", sim.link(), "--no-flash-command"}), 1);
        }
        const QList<QJsonObject> history = flash.history();
        QCOMPARE(history.size(), 2);
        const QJsonObject& good = history[0];
        QCOMPARE(good["outcome"].toString(), QString("flashed"));
        QCOMPARE(good["result"].toString(), QString("flashed"));
        QCOMPARE(good["version"].toString(), QString(ZIDARI_VERSION));
        QCOMPARE(good["image"]["name"].toString(), QString("DUZIZU.rad"));
        QCOMPARE(good["image"]["size"].toInt(), image.size());
        QCOMPARE(good["image"]["sha256"].toString(),
                 QString(QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex()));
        QVERIFY(good["port"]["com"].isNull());
        QVERIFY(good["port"]["device"].toString().endsWith("/com"));
        const QDateTime start = QDateTime::fromString(good["start"].toString(), Qt::ISODateWithMs);
        QVERIFY(start.isValid() && start.timeSpec() == Qt::UTC);
        QVERIFY(qAbs(start.secsTo(QDateTime::currentDateTimeUtc())) < 600);
        // In seconds: no more than the process took, and not nothing.
        QVERIFY(good["duration_s"].toDouble() > 0.05 * seconds);
        QVERIFY(good["duration_s"].toDouble() <= seconds);
        QCOMPARE(good["log"].toArray().last().toString(), QString(""));
        QVERIFY(good["log"].toArray().contains(QString("Programming complete")));

        const QJsonObject& bad = history[1];
        QCOMPARE(bad["outcome"].toString(), QString("step failed"));
        // The record names the part the unit said it is; the log keeps its own words.
        QCOMPARE(bad["result"].toString(),
                 QString("wrong part: the unit answered part id 1 (327441 expected)"));
        QCOMPARE(bad["code"].toString(), QString("wrong-part"));
        QVERIFY(bad["log"].toArray().contains(
            QString("[ERROR] Micro Signature does not match: 327441")));
        QCOMPARE(bad["log"].toArray().last().toString(), QString(RunText::PleaseReflash));
    }

    // A history that cannot take the record never stops or holds up the update: a warning,
    // and the run's own status.
    void aHistoryThatCannotBeWrittenOnlyWarns_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason");
        QTest::newRow("no such folder") << "missing"
                                        << "cannot create the folder";
        QTest::newRow("a named pipe") << "fifo"
                                      << "is not a regular file";
        QTest::newRow("a directory") << "dir"
                                     << "is not a regular file";
    }
    void aHistoryThatCannotBeWrittenOnlyWarns() {
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        SimProcess sim(Fast + QStringList{"--start", "isp"});
        QVERIFY(sim.started());
        Flash flash(MakeImage(1500, 17));
        QString history = flash.folder() + "/h";
        if (kind == "missing") history = "/proc/no-such/history.jsonl";
        if (kind == "fifo") QCOMPARE(::mkfifo(QFile::encodeName(history).constData(), 0600), 0);
        if (kind == "dir") QVERIFY(QDir().mkdir(history));
        QCOMPARE(flash.run({"--history", history, "--port", sim.link(), "--no-flash-command"}), 0);
        QCOMPARE(flash.err.count("warning"), 1);
        QVERIFY2(flash.err.contains(history.toLocal8Bit()) && flash.err.contains(reason.toLatin1()),
                 flash.err);
    }

    // Under a file-size limit the record cannot be appended: the run still ends as flashed,
    // with a warning, and the history keeps what it had (the limit's signal would have ended
    // the program after the flash, with half a record).
    void aFileSizeLimitCostsOnlyTheRecord() {
        const QByteArray image = MakeImage(1500, 47);
        Flash flash(image);
        const QByteArray before(4000, 'x');
        QVERIFY(WriteFile(flash.historyPath(), before + '\n'));
        SimProcess sim(Fast + QStringList{"--start", "isp"});
        QVERIFY(sim.started());
        flash.process.setChildProcessModifier([] {
            std::signal(SIGXFSZ, SIG_DFL); // as a shell leaves it, unlike this test program
            const rlimit limit{4200, 4200};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        });
        QCOMPARE(flash.run({"--port", sim.link(), "--no-flash-command"}), 0);
        QVERIFY2(flash.err.contains("warning: the run was not recorded"), flash.err);
        QCOMPARE(ReadFile(flash.historyPath()), before + '\n');
        QCOMPARE(sim.dump().left(image.size()), image);
    }

    // File names are bytes: one that is no text in the system's encoding is refused by name,
    // never taken for another file.
    void aFileNameThatIsNoTextIsRefused() {
        Flash flash(MakeImage(1500, 48));
        SimProcess sim(Fast + QStringList{"--start", "isp"});
        QVERIFY(sim.started());
        QProcess shell;
        shell.setWorkingDirectory(flash.folder());
        shell.start("/bin/sh", {"-c",
                                "exec \"$0\" --port \"$1\" --image \"$2\" --history "
                                "\"$(printf 'hist-\\377.jsonl')\"",
                                FlashPath(), sim.link(), flash.imagePath()});
        QVERIFY(shell.waitForFinished(30000));
        QCOMPARE(shell.exitCode(), 2);
        const QByteArray err = shell.readAllStandardError();
        QVERIFY2(err.contains("argument 6 (hist-\\xff.jsonl) is not valid text"), err);
        QCOMPARE(QDir(flash.folder()).entryList({"hist*"}), QStringList());
        QVERIFY(sim.received().isEmpty());
    }

    // Any request for help or the version prints and sends nothing, even with an image beside
    // the program and a unit on COM1, as a package installs it.
    void aQuestionSendsNothing_data() {
        QTest::addColumn<QString>("option");
        QTest::addColumn<QString>("answer");
        for (const char* help : {"--help", "--help-all", "-h", "-?"})
            QTest::newRow(help) << help << "--verify";
        for (const char* version : {"--version", "-v"})
            QTest::newRow(version) << version << "zidari-flash " ZIDARI_VERSION;
    }
    void aQuestionSendsNothing() {
        QFETCH(QString, option);
        QFETCH(QString, answer);
        PtyPair com1;
        const EnvGuard device("ZIDARI_COM1", com1.slavePath());
        Flash flash;
        // With the image given as well: only the question counts.
        QCOMPARE(flash.run({option}), 0);
        QVERIFY2(flash.out.contains(answer.toLatin1()), flash.out);
        QCOMPARE(com1.read(100), QByteArray());
        QVERIFY(flash.history().isEmpty());
    }

    // --com n talks to COM n: the device behind ZIDARI_COM<n>, never COM1's.
    void comNTalksToComN() {
        const QByteArray image = MakeImage(1500, 35);
        SimProcess sim(Fast + QStringList{"--start", "isp"});
        QVERIFY(sim.started());
        PtyPair com1;
        const EnvGuard first("ZIDARI_COM1", com1.slavePath());
        const EnvGuard third("ZIDARI_COM3", sim.link());
        Flash flash(image);
        QCOMPARE(flash.run({"--com", "3", "--no-flash-command"}), 0);
        QCOMPARE(com1.read(50), QByteArray());
        const QJsonObject record = flash.history().last();
        QCOMPARE(record["port"]["com"].toInt(), 3);
        QCOMPARE(sim.dump().left(image.size()), image);
    }

    // A device named as the image is refused by its kind before anything is read from it.
    void aDeviceIsNoImage() {
        PtyPair terminal;
        terminal.write("typed");
        SimProcess sim(Fast);
        QVERIFY(sim.started());
        Flash flash(QByteArray{});
        QCOMPARE(flash.run({"--image", terminal.slavePath(), "--port", sim.link()}), 4);
        QVERIFY2(flash.out.contains("is a device, not a file"), flash.out);
        QCOMPARE(terminal.waitingForSlave(), 5); // still unread
        QVERIFY(sim.received().isEmpty());
    }

    // A named pipe as the image is refused by its kind without being opened: a writer waiting
    // for a reader to open it stays waiting.
    void aPipeIsNoImageAndStaysUnopened() {
        Flash flash(QByteArray{});
        const QString pipe = flash.folder() + "/DUZIZU.rad";
        QCOMPARE(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
        QProcess writer;
        writer.start("/bin/sh", {"-c", "echo x > \"$0\"", pipe});
        QVERIFY(writer.waitForStarted());
        SimProcess sim(Fast);
        QVERIFY(sim.started());
        QCOMPARE(flash.run({"--image", pipe, "--port", sim.link()}), 4);
        QVERIFY2(flash.out.contains("is a named pipe, not a file"), flash.out);
        QVERIFY(!writer.waitForFinished(500)); // still blocked in its open
        writer.kill();
        writer.waitForFinished();
        QVERIFY(sim.received().isEmpty());
    }

    // A reader that goes away (zidari-flash | grep -m1 Programming) stops the run as SIGTERM
    // would: the run stops, its record says so, the status names the signal, and the unit
    // hears no more.
    void aReaderThatGoesAwayStopsTheRun() {
        SimProcess sim(Fast + QStringList{"--start", "isp"});
        QVERIFY(sim.started());
        Flash flash(MakeImage(6000, 36));
        QProcess shell;
        shell.start("bash", QStringList{"-c",
                                        "\"$0\" \"$@\" | grep -m1 Programming; "
                                        "exit ${PIPESTATUS[0]}",
                                        FlashPath()} +
                                flash.arguments({"--port", sim.link(), "--no-flash-command"}));
        QVERIFY(shell.waitForFinished(60000));
        QCOMPARE(shell.readAllStandardOutput(), QByteArray("Programming\n"));
        QCOMPARE(shell.exitCode(), 128 + SIGPIPE);
        // Killed by the signal, it would have left no record.
        QCOMPARE(flash.history().size(), 1);
        const QJsonObject record = flash.history().last();
        QCOMPARE(record["outcome"].toString(), QString("aborted"));
        QVERIFY2(record["result"].toString().startsWith("stopped by SIGPIPE"),
                 qPrintable(record["result"].toString()));
        QVERIFY(sim.summary().contains("valid image: no"));
    }

    // zidari-flash --list: the ports as the window counts them, and the others the system
    // lists.
    void theListNamesThePorts() {
        PtyPair adapter;
        const EnvGuard com2("ZIDARI_COM2", adapter.slavePath());
        const EnvGuard com3("ZIDARI_COM3", QByteArray("/dev/no-such-adapter"));
        Flash flash;
        QCOMPARE(flash.run({"--list"}), 0);
        const QStringList lines = flash.lines();
        QVERIFY2(lines.first().startsWith("COM "), flash.out);
        QVERIFY(lines.first().contains("STABLE NAME"));
        const QRegularExpression com2Line(
            "^COM2 +" + QRegularExpression::escape(adapter.slavePath()) + " +- +- +- +-$");
        QVERIFY2(!lines.filter(com2Line).isEmpty(), flash.out);
        QVERIFY2(!lines
                      .filter(QRegularExpression("^COM3 +/dev/no-such-adapter +\\(no such "
                                                 "device\\) +- +- +-$"))
                      .isEmpty(),
                 flash.out);
        QCOMPARE(adapter.read(50), QByteArray());
        QVERIFY(flash.history().isEmpty());
    }

    // The rates the unit's 10 MHz crystal allows, and nothing else.
    void theRateTable_data() {
        QTest::addColumn<QString>("rate");
        QTest::addColumn<int>("status");
        for (const char* rate : {"9600", "19200", "38400"})
            QTest::newRow(rate) << rate << 0;
        for (const char* rate : {"57600", "115200", "4800", "1234", "fast", "38400.0"})
            QTest::newRow(rate) << rate << 2;
    }
    void theRateTable() {
        QFETCH(QString, rate);
        QFETCH(int, status);
        SimProcess sim(Fast + QStringList{"--start", "isp"});
        QVERIFY(sim.started());
        Flash flash(MakeImage(1000, 31));
        QCOMPARE(flash.run({"--port", sim.link(), "--no-flash-command", "--baud", rate}), status);
        if (status == 2) {
            QVERIFY2(flash.err.contains("allows 9600, 19200, 38400 bit/s only"), flash.err);
            QVERIFY(sim.received().isEmpty());
        } else {
            QCOMPARE(baudOf(flash.history().last()), rate.toInt());
        }
    }

    // The hand-over at 9600, then everything at 38400: the same bytes as at 9600, the image
    // byte for byte, and a retry's link reset that stays at 38400 (at any other rate the unit
    // would hear only garbage).
    void aWholeUpdateAt38400() {
        const QByteArray image = MakeImage(6000, 32);
        Flash flash(image);
        // The compare of the first block fails three times: its retry reopens the port.
        SimProcess sim(Fast + FailEach("M", 1, 3, 10));
        QVERIFY(sim.started());
        QCOMPARE(flash.run({"--port", sim.link(), "--baud", "38400"}), 0);
        QVERIFY(flash.lines().contains("[WARN] Retrying block: 2"));
        QVERIFY(!flash.out.contains("No answer"));
        QCOMPARE(baudOf(flash.history().last()), 38400);
        QCOMPARE(sim.dump().left(image.size()), image);
        QList<QByteArray> received = sim.received();
        received.removeAll("\x1b");
        received.removeAt(received.indexOf("W 1073742336 512\r\n", 12)); // the failed attempt
        QList<QByteArray> expected = SuccessfulDialogue(image, true);
        const qsizetype firstBlock = expected.indexOf("W 1073742336 512\r\n");
        QCOMPARE(received.mid(0, firstBlock), expected.mid(0, firstBlock));
        QCOMPARE(received.last(), expected.last());
    }

    // A unit whose crystal cannot make the rate asked for: the run says so and goes on at 9600
    // before anything is erased. Whether that works depends on how the boot loader checks the
    // host's "Synchronized", which the chip maker leaves open: a character at a time, and the
    // unit is flashed; only at the line's end, and it waits for a line end that never comes at
    // the rate it measured: the run fails cleanly and says what to do.
    void aRateTheUnitCannotMakeFallsBackTo9600_data() {
        QTest::addColumn<QString>("syncCheck");
        QTest::newRow("checked a character at a time") << "char";
        QTest::newRow("checked at the line's end") << "line";
    }
    void aRateTheUnitCannotMakeFallsBackTo9600() {
        QFETCH(QString, syncCheck);
        const bool flashes = syncCheck == "char";
        const QByteArray image = MakeImage(3000, 33);
        Flash flash(image);
        SimProcess sim(Fast + QStringList{"--crystal-khz", "11059.2", "--sync-check", syncCheck});
        QVERIFY(sim.started());
        QCOMPARE(flash.run({"--port", sim.link(), "--baud", "38400"}), flashes ? 0 : 1);
        const QStringList lines = flash.lines();
        QCOMPARE(
            lines.mid(0, 4),
            QStringList({"Sending [FLASH] command", "", "Initalizing",
                         "[WARN] No answer at 38400 bit/s; synchronising again at 9600 bit/s"}));
        if (flashes) {
            QCOMPARE(lines.at(4), QString("Initalization complete"));
            QCOMPARE(baudOf(flash.history().last()), 9600);
            QCOMPARE(sim.dump().left(image.size()), image);
        } else {
            QVERIFY2(lines.at(4).startsWith("[ERROR] Error Synchronizing: no answer at the faster "
                                            "rate nor at the hand-over rate, and nothing was "
                                            "erased.") &&
                         lines.at(4).endsWith("switch the unit off and on, then run again with "
                                              "--baud 9600"),
                     qPrintable(lines.at(4)));
            QVERIFY(!sim.received().contains("E 0 7\r\n"));
            QCOMPARE(flash.history().last()["outcome"].toString(), QString("step failed"));
        }
    }

    // --verify reads every written byte back but the first 64, which show the boot loader's
    // vectors while it runs.
    void aVerifiedUpdate_data() {
        QTest::addColumn<int>("size");
        QTest::addColumn<QStringList>("simArguments");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("readBack");
        QTest::addColumn<QString>("report");
        QTest::newRow("the flash holds the image") << 2500 << QStringList{} << 0 << "matched"
                                                   << "";
        // The block at 512, all zeros past the image, is written, and so read back too.
        QTest::newRow("an image of one block") << 300 << QStringList{} << 0 << "matched"
                                               << "";
        // A read whose sum comes wrong is asked for again with RESEND.
        QTest::newRow("a RESEND") << 2500 << QStringList{"--fail", "RSUM:1:0"} << 0 << "matched"
                                  << "";
        // Two bytes changed the other way round pass the sum: the next reading tells.
        QTest::newRow("a reading its sum cannot tell wrong")
            << 2500 << QStringList{"--fail", "RBLIND:2:0"} << 0 << "matched"
            << "";
        QTest::newRow("a byte changed behind the run's back")
            << 2500 << QStringList{"--spoil-flash", "1234"} << 1 << "differs"
            << "[ERROR] Read back: the flash differs from the image at address 1234 (0x4D2), "
               "block 3: %1 was written, %2 read";
        QTest::newRow("a byte changed in block 0")
            << 2500 << QStringList{"--spoil-flash", "100"} << 1 << "differs"
            << "[ERROR] Read back: the flash differs from the image at address 100 (0x64), "
               "block 1: %1 was written, %2 read";
        QTest::newRow("a read that keeps failing its sum")
            << 2500 << FailEach("RSUM", 1, 12) << 1 << "unreadable"
            << "[ERROR] Read back: block 1 could not be read";
        // Readings that never agree tell nothing: never taken for a match.
        QTest::newRow("readings that all differ")
            << 2500 << FailEach("RVARY", 2, 4) << 1 << "unreadable"
            << "[ERROR] Read back: block 2 could not be read";
    }
    void aVerifiedUpdate() {
        QFETCH(int, size);
        QFETCH(QStringList, simArguments);
        QFETCH(int, status);
        QFETCH(QString, readBack);
        QFETCH(QString, report);
        const QByteArray image = MakeImage(size, 34);
        Flash flash(image);
        SimProcess sim(Fast + QStringList{"--start", "isp"} + simArguments);
        QVERIFY(sim.started());
        QCOMPARE(
            flash.run({"--port", sim.link(), "--no-flash-command", "--verify", "--baud", "19200"}),
            status);
        const QJsonObject record = flash.history().last();
        QCOMPARE(record["read_back"].toString(), readBack);
        const QStringList lines = flash.lines();
        QVERIFY(lines.contains("Reading back"));
        if (status == 0) {
            QVERIFY(lines.contains("Read back: the unit holds the image from byte 64 on"));
            QCOMPARE(record["result"].toString(), QString("flashed and read back"));
        } else {
            const int spoiled =
                simArguments.contains("--spoil-flash") ? simArguments.last().toInt() : 0;
            const QByteArray wrote = "0x" + image.mid(spoiled, 1).toHex().toUpper();
            const QByteArray read =
                "0x" + QByteArray(1, char(image[spoiled] ^ 1)).toHex().toUpper();
            if (report.contains("%1")) report = report.arg(QString(wrote), QString(read));
            // The error lines end the log: no "Programming complete", no lamp for a window.
            const qsizetype at = lines.indexOf("Reading back");
            QCOMPARE(lines.at(at + 1), report);
            QVERIFY2(lines.at(at + 2).startsWith("[ERROR] Last command: R "),
                     qPrintable(lines.at(at + 2)));
            QCOMPARE(lines.at(at + 3), QString()); // the command's own line end
            QCOMPARE(lines.at(at + 4), QString(RunText::PleaseReflash));
            QVERIFY(lines.mid(at + 5).join("").isEmpty());
            QVERIFY(!lines.contains("Programming complete"));
            QCOMPARE(record["outcome"].toString(), QString("step failed"));
        }
        // The reads: block 0 from address 64, then every block the run wrote from 512 up, its
        // last one included, and the one at 512 whatever the size.
        QList<QByteArray> reads, expected{"R 64 448\r\n"};
        for (const QByteArray& unit : sim.received())
            if (unit.startsWith("R ") && !reads.contains(unit)) reads << unit;
        for (int offset = 512; offset < std::max(1024, (size + 511) / 512 * 512); offset += 512)
            expected << "R " + QByteArray::number(offset) + " 512\r\n";
        if (status == 0) QCOMPARE(reads, expected);
        if (QTest::currentDataTag() == QString("a reading its sum cannot tell wrong"))
            QCOMPARE(sim.received().count("R 512 512\r\n"), 2);
        if (QTest::currentDataTag() == QString("a RESEND"))
            QVERIFY(sim.received().contains("RESEND\r\n"));
    }

    // A whole sector (or 1 KiB) a copy: one W, P, C and M per block, sector 0 last and its
    // compare from byte 64; byte for byte what the unit must receive, and its flash the image.
    void largerBlocks_data() {
        QTest::addColumn<int>("blockSize");
        QTest::addColumn<QByteArray>("image");
        QTest::newRow("4096, 3 sectors") << 4096 << MakeImage(10000, 41);
        QTest::newRow("4096, the whole flash") << 4096 << MakeImage(32768, 42);
        QTest::newRow("4096, one byte") << 4096 << QByteArray(1, '\0');
        QTest::newRow("4096, a byte into sector 1") << 4096 << MakeImage(4097, 43);
        QTest::newRow("1024") << 1024 << MakeImage(5000, 44);
    }
    void largerBlocks() {
        QFETCH(int, blockSize);
        QFETCH(QByteArray, image);
        Flash flash(image);
        SimProcess sim(Fast + QStringList{"--start", "isp"});
        QVERIFY(sim.started());
        QCOMPARE(flash.run({"--port", sim.link(), "--no-flash-command", "--block-size",
                            QString::number(blockSize)}),
                 0);
        QCOMPARE(sim.received(), SuccessfulDialogue(image, false, blockSize));
        QCOMPARE(sim.dump().left(image.size()), image);
        QCOMPARE(flash.history().last()["block_size"].toInt(), blockSize);
        QVERIFY(flash.lines().contains("Programming complete"));
    }

    // A sector whose compare fails is written again whole, after the link reset; --verify
    // reads back a sector a reading.
    void aSectorRetriedAndReadBack() {
        const QByteArray image = MakeImage(9000, 45);
        Flash flash(image);
        SimProcess sim(Fast + QStringList{"--start", "isp"} + FailEach("M", 1, 3, 10));
        QVERIFY(sim.started());
        QCOMPARE(flash.run({"--port", sim.link(), "--no-flash-command", "--block-size", "4096",
                            "--verify", "--baud", "38400"}),
                 0);
        QVERIFY(flash.lines().contains("[WARN] Retrying block: 2"));
        QVERIFY(flash.lines().contains("Read back: the unit holds the image from byte 64 on"));
        QCOMPARE(sim.received().count("C 4096 1073742336 4096\r\n"), 2);
        QList<QByteArray> reads;
        for (const QByteArray& unit : sim.received())
            if (unit.startsWith("R ")) reads << unit;
        QCOMPARE(reads, QList<QByteArray>({"R 64 4032\r\n", "R 4096 4096\r\n", "R 8192 4096\r\n"}));
        QCOMPARE(sim.dump().left(image.size()), image);
    }

    // A size the boot loader cannot copy, or the RAM cannot hold: a usage error, nothing sent.
    void aBlockSizeThePartCannotTakeIsRefused_data() {
        QTest::addColumn<QString>("size");
        QTest::newRow("not a copy size") << "2048";
        QTest::newRow("a copy size below the window's") << "256";
        QTest::newRow("not a number") << "4k";
    }
    void aBlockSizeThePartCannotTakeIsRefused() {
        QFETCH(QString, size);
        Flash flash(MakeImage(2000, 46));
        SimProcess sim(Fast);
        QVERIFY(sim.started());
        QCOMPARE(flash.run({"--port", sim.link(), "--block-size", size}), 2);
        QVERIFY2(flash.err.contains("512, 1024, 4096"), flash.err);
        QVERIFY(sim.received().isEmpty());
    }

    // A production line's computer may have no display: the program needs none of its libraries.
    void itNeedsNoDisplayLibraries() {
        QProcess ldd;
        ldd.start("ldd", {FlashPath()});
        QVERIFY(ldd.waitForFinished(10000));
        const QByteArray libraries = ldd.readAllStandardOutput();
        QVERIFY(libraries.contains("libQt6SerialPort"));
        for (const char* display : {"libQt6Widgets", "libQt6Gui", "libX11", "libxcb", "libGL"})
            QVERIFY2(!libraries.contains(display), display);
    }
};

ZIDARI_TEST_MAIN_WITH(QApplication, TestFlash)
#include "tst_flash.moc"
