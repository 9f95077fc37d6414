// The programs themselves in a real X server: Xvfb, a click on "Start Programming" with
// xdotool, and a look at the screen when the simulated unit has been flashed; the station
// board, the work order's prefix typed, and its fixture's PASS on the screen.
#include <QCryptographicHash>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <csignal>
#include <memory>
#include <optional>

#include "design.h"
#include "image.h"
#include "runrecord.h"
#include "simprocess.h"
#include "testenv.h"

namespace {

QProcess* g_xvfb = nullptr;
QString g_display;
QString g_whyNoX;

const QColor Unlit(0xc0, 0xc0, 0xc0); // the lamp's silver
const QColor PassGreen(0x2e, 0x7d, 0x32);

// Starts Xvfb on a free display of its own choosing; the reason is kept when none starts.
bool startXvfb() {
    if (QStandardPaths::findExecutable("Xvfb").isEmpty()) {
        g_whyNoX = "Xvfb is not installed";
        return false;
    }
    auto* xvfb = new QProcess;
    // The server writes its display's number once it takes connections (-displayfd), and
    // takes a display no other server holds: no lock files to guess from, nothing to poll.
    xvfb->start("Xvfb", {"-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp"});
    QByteArray number;
    if (xvfb->waitForStarted(3000))
        while (!number.contains('\n') && xvfb->waitForReadyRead(10000))
            number += xvfb->readAllStandardOutput();
    if (number.contains('\n')) {
        g_xvfb = xvfb;
        g_display = ":" + QString::fromLatin1(number.trimmed());
        return true;
    }
    g_whyNoX = QString::fromLocal8Bit(xvfb->readAllStandardError()).trimmed();
    if (g_whyNoX.isEmpty()) g_whyNoX = "Xvfb did not start";
    xvfb->kill();
    xvfb->waitForFinished(1000);
    delete xvfb;
    return false;
}

QString xdotool(const QStringList& arguments) {
    QProcess tool;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", g_display);
    tool.setProcessEnvironment(env);
    tool.start("xdotool", arguments);
    tool.waitForFinished(20000);
    return QString::fromLocal8Bit(tool.readAllStandardOutput()).trimmed();
}

// A window's place and size on the screen, as X has it.
QRect windowGeometry(const QString& id) {
    const QString geometry = xdotool({"getwindowgeometry", "--shell", id});
    const auto field = [&](const QString& name) {
        return geometry.section(name + "=", 1).section('\n', 0, 0).toInt();
    };
    return {field("X"), field("Y"), field("WIDTH"), field("HEIGHT")};
}

QColor screenPixel(QPoint at) {
    return QGuiApplication::primaryScreen()
        ->grabWindow(0, at.x(), at.y(), 1, 1)
        .toImage()
        .pixelColor(0, 0);
}

int greenPixels(const QRect& area) {
    const QImage shot = QGuiApplication::primaryScreen()
                            ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
                            .toImage();
    int green = 0;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x)
            green += shot.pixelColor(x, y) == PassGreen;
    return green;
}

// zidari-update (`program`, its image beside it) in the X server on `port`: its window's id
// once it shows, empty when it does not.
QString startWindow(QProcess& window, const QString& program, const QString& port) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", g_display);
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("ZIDARI_COM1", port);
    window.setProcessEnvironment(env);
    window.start(program, {});
    if (!window.waitForStarted(5000)) return {};
    return xdotool({"search", "--sync", "--name", "REVURO REZ Azadadiza"}).section('\n', 0, 0);
}

// zidari-board in the X server, on a line file of one fixture on `port` with `image`: its
// window's id once it shows, empty when it does not.
QString startBoard(QProcess& board, const QTemporaryDir& folder, const QByteArray& image,
                   const QString& name, const QString& settings, const QString& port) {
    if (!WriteFile(folder.filePath("release.rad"), image) ||
        !WriteFile(folder.filePath("line.ini"),
                   QStringLiteral("[line]\nname=%1\nimage=release.rad\nbaud=38400\n%2"
                                  "[fixture1]\nname=Fixture 1\nport=%3\n")
                       .arg(name, settings, port)
                       .toUtf8()))
        return {};
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", g_display);
    env.insert("QT_QPA_PLATFORM", "xcb");
    board.setProcessEnvironment(env);
    board.start(QStringLiteral(ZIDARI_BOARD_PATH), {"--line", folder.filePath("line.ini")});
    if (!board.waitForStarted(5000)) return {};
    return xdotool({"search", "--sync", "--onlyvisible", "--name", "ZIDARI station board: " + name})
        .section('\n', 0, 0);
}

} // namespace

class TestXWindow : public QObject {
    Q_OBJECT

private slots:
    void aClickUpdatesTheUnitAndLightsTheLamp() {
        if (!g_xvfb) QSKIP(qPrintable("No X server for this test: " + g_whyNoX));
        if (QStandardPaths::findExecutable("xdotool").isEmpty()) QSKIP("xdotool is not installed");

        // The program in a folder of its own, with the image beside it.
        QTemporaryDir folder;
        const QString program = folder.filePath("zidari-update");
        QVERIFY(QFile::copy(QStringLiteral(ZIDARI_PROGRAM_PATH), program));
        const QByteArray image = MakeImage(3000, 5);
        QVERIFY(WriteFile(folder.filePath("DUZIZU.rad"), image));

        SimProcess sim({"--no-pace", "--exit-after"});
        QVERIFY(sim.started());
        QProcess window;
        const QString id = startWindow(window, program, sim.link());
        QVERIFY2(!id.isEmpty(), "the window did not appear");
        const QPoint lamp = windowGeometry(id).topLeft() + DesignedGeometry("hhALed1").center();
        // Drawn, so shown and taking clicks: the lamp is there, unlit.
        QTRY_COMPARE(screenPixel(lamp), Unlit);
        const QPoint button = DesignedGeometry("Button1").center();
        xdotool({"mousemove", "--window", id, QString::number(button.x()),
                 QString::number(button.y()), "click", "1"});

        QVERIFY2(sim.waitForExit(60000), "the update did not finish");
        // The last repaint after the run lights the lamp.
        QTRY_COMPARE(screenPixel(lamp), QColor(0, 255, 0));
        window.kill();
        window.waitForFinished(3000);
        QCOMPARE(sim.dump().left(image.size()), image);
    }

    // The window ended by SIGTERM (a shutdown) or SIGHUP (its session closed) in the middle of
    // a write keeps its run's record, as a confirmed close does, and ends with the signal's
    // status.
    void aSignalKeepsTheWindowsRecord_data() {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << SIGTERM;
        QTest::newRow("SIGHUP") << SIGHUP;
    }
    void aSignalKeepsTheWindowsRecord() {
        QFETCH(int, signal);
        if (!g_xvfb) QSKIP(qPrintable("No X server for this test: " + g_whyNoX));
        if (QStandardPaths::findExecutable("xdotool").isEmpty()) QSKIP("xdotool is not installed");
        QTemporaryDir folder;
        const QString program = folder.filePath("zidari-update");
        QVERIFY(QFile::copy(QStringLiteral(ZIDARI_PROGRAM_PATH), program));
        const QByteArray image = MakeImage(8000, 8 + signal);
        QVERIFY(WriteFile(folder.filePath("DUZIZU.rad"), image));
        SimProcess sim({"--no-pace", "--program-ms", "40"});
        QVERIFY(sim.started());
        QProcess window;
        const QString id = startWindow(window, program, sim.link());
        QVERIFY2(!id.isEmpty(), "the window did not appear");
        const QPoint lamp = windowGeometry(id).topLeft() + DesignedGeometry("hhALed1").center();
        // Drawn, so shown and taking clicks: the lamp is there, unlit.
        QTRY_COMPARE(screenPixel(lamp), Unlit);
        const QPoint button = DesignedGeometry("Button1").center();
        xdotool({"mousemove", "--window", id, QString::number(button.x()),
                 QString::number(button.y()), "click", "1"});
        QVERIFY(QTest::qWaitFor([&] { return sim.copies() >= 2; }, 60000));
        ::kill(pid_t(window.processId()), signal);
        QVERIFY(window.waitForFinished(30000));
        QCOMPARE(window.exitStatus(), QProcess::NormalExit);
        QCOMPARE(window.exitCode(), 128 + signal);
        const QString sha = QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex();
        QList<QJsonObject> records;
        for (const QJsonObject& record : ReadJsonLines(RunHistory::DefaultPath()))
            if (record["image"].toObject()["sha256"].toString() == sha) records << record;
        QCOMPARE(records.size(), 1);
        QCOMPARE(records.first()["outcome"].toString(), QString("aborted"));
        const QString why =
            QString("stopped by %1 during block ").arg(signal == SIGTERM ? "SIGTERM" : "SIGHUP");
        QVERIFY2(records.first()["result"].toString().startsWith(why),
                 qPrintable(records.first()["result"].toString()));
    }

    // The station board in a real X server: the operator types the work order's prefix, the
    // fixture flashes its unit, and its tile shows PASS in green.
    void theBoardFlashesAFixtureAndShowsItsPass() {
        if (!g_xvfb) QSKIP(qPrintable("No X server for this test: " + g_whyNoX));
        if (QStandardPaths::findExecutable("xdotool").isEmpty()) QSKIP("xdotool is not installed");

        QTemporaryDir folder;
        const QByteArray image = MakeImage(2500, 6);
        SimProcess sim({"--no-pace"});
        QVERIFY(sim.started());
        QProcess board;
        const QString id = startBoard(board, folder, image, "Line X", {}, sim.link());
        QVERIFY2(!id.isEmpty(), "the board did not appear");
        QTest::qWait(500); // the image read before the gate asks (see the scanner test)
        const QByteArray prefix =
            QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex().left(8);
        xdotool({"windowfocus", "--sync", id});
        xdotool({"type", "--window", id, QString::fromLatin1(prefix)});
        xdotool({"key", "--window", id, "Return"});

        // Four blocks from 512 up, then block 0: the unit stays in, and its tile says PASS.
        QVERIFY2(QTest::qWaitFor([&] { return sim.copies() >= 5; }, 60000),
                 "the unit was not flashed");
        // The verdict reaches the tile: a tile's worth of PASS green on the board.
        const QRect area = windowGeometry(id);
        int green = 0;
        const bool shown =
            QTest::qWaitFor([&] { return (green = greenPixels(area)) > 2000; }, 10000);
        if (!shown)
            QGuiApplication::primaryScreen()->grabWindow(0).save(
                QDir::temp().filePath("zidari-board-screen.png"));
        board.kill();
        board.waitForFinished(3000);
        QVERIFY2(shown, qPrintable(QString("%1 green pixels at %2,%3 %4x%5")
                                       .arg(green)
                                       .arg(area.x())
                                       .arg(area.y())
                                       .arg(area.width())
                                       .arg(area.height())));
        QCOMPARE(sim.dump().left(image.size()), image);
    }

    // A barcode scanner typing into the board in a real X server, as fast as scanners do and
    // with Shift pressed on its own before each capital: the label reaches its unit whole.
    void aScannerTypesALabelIntoTheBoard() {
        if (!g_xvfb) QSKIP(qPrintable("No X server for this test: " + g_whyNoX));
        if (QStandardPaths::findExecutable("xdotool").isEmpty()) QSKIP("xdotool is not installed");

        QTemporaryDir folder;
        const QByteArray image = MakeImage(2500, 7);
        SimProcess sim({"--no-pace"});
        QVERIFY(sim.started());
        QProcess board;
        const QString id =
            startBoard(board, folder, image, "Line S", "serials=required\n", sim.link());
        QVERIFY2(!id.isEmpty(), "the board did not appear");
        // The board reads its image on a worker before its gate asks for the digits, and shows
        // that only on its screen; keys typed before are lost, as a person's would be.
        QTest::qWait(500);
        xdotool({"windowfocus", "--sync", id});
        // The operator types the work order's digits at a person's pace.
        const QByteArray prefix =
            QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex().left(8);
        xdotool({"type", "--delay", "150", "--window", id, QString::fromLatin1(prefix)});
        xdotool({"key", "--window", id, "Return"});
        QTest::qWait(500); // the operator takes up the scanner
        // The scanner: 5 ms between keys, then Enter.
        xdotool({"type", "--delay", "5", "--window", id, "ZD-Q 0001"});
        xdotool({"key", "--window", id, "Return"});

        const QString history = RunHistory::DefaultPath();
        const auto recordOfThisImage = [&]() -> std::optional<QJsonObject> {
            for (const QJsonObject& record : ReadJsonLines(history))
                if (record["image"].toObject()["sha256"].toString() ==
                    QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex())
                    return record;
            return std::nullopt;
        };
        QVERIFY2(QTest::qWaitFor([&] { return recordOfThisImage().has_value(); }, 60000),
                 "the unit was not flashed");
        board.kill();
        board.waitForFinished(3000);
        const QJsonObject record = *recordOfThisImage();
        QCOMPARE(record["serial"].toString(), QString("ZD-Q 0001"));
        QCOMPARE(record["outcome"].toString(), QString("flashed"));
    }
};

int main(int argc, char* argv[]) {
    IsolatedHome home; // the program it starts records its run there
    // The test looks at the screen of its own X server, so it must be a client of it.
    if (startXvfb()) {
        qputenv("QT_QPA_PLATFORM", "xcb");
        qputenv("DISPLAY", g_display.toLocal8Bit());
    } else {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    int result = 0;
    {
        QGuiApplication app(argc, argv);
        TestXWindow test;
        result = QTest::qExec(&test, argc, argv);
    }
    if (g_xvfb) {
        g_xvfb->terminate();
        g_xvfb->waitForFinished(3000);
        delete g_xvfb;
    }
    return result;
}

#include "tst_xwindow.moc"
