// The program itself in a real X server: Xvfb, a click on "Start Programming" with xdotool, and
// a look at the screen when the simulated unit has been flashed.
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

#include <memory>

#include "design.h"
#include "image.h"
#include "simprocess.h"
#include "testenv.h"

namespace {

QProcess* g_xvfb = nullptr;
QString g_display;
QString g_whyNoX;

// Starts Xvfb on the first free display; the reason is kept when none starts.
bool startXvfb() {
    if (QStandardPaths::findExecutable("Xvfb").isEmpty()) {
        g_whyNoX = "Xvfb is not installed";
        return false;
    }
    for (int n = 91; n < 110; ++n) {
        if (QFile::exists(QString("/tmp/.X%1-lock").arg(n))) continue;
        auto* xvfb = new QProcess;
        xvfb->start("Xvfb",
                    {QString(":%1").arg(n), "-screen", "0", "800x600x24", "-nolisten", "tcp"});
        if (!xvfb->waitForStarted(3000)) {
            delete xvfb;
            continue;
        }
        for (int i = 0; i < 50 && !QFile::exists(QString("/tmp/.X11-unix/X%1").arg(n)); ++i)
            QThread::msleep(100);
        if (xvfb->state() == QProcess::Running &&
            QFile::exists(QString("/tmp/.X11-unix/X%1").arg(n))) {
            g_xvfb = xvfb;
            g_display = QString(":%1").arg(n);
            return true;
        }
        g_whyNoX = QString::fromLocal8Bit(xvfb->readAllStandardError()).trimmed();
        xvfb->kill();
        xvfb->waitForFinished(1000);
        delete xvfb;
    }
    if (g_whyNoX.isEmpty()) g_whyNoX = "no free display";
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
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", g_display);
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("ZIDARI_COM1", sim.link());
        window.setProcessEnvironment(env);
        window.start(program, {});
        QVERIFY(window.waitForStarted(5000));

        const QString id =
            xdotool({"search", "--sync", "--name", "REVURO REZ Azadadiza"}).section('\n', 0, 0);
        QVERIFY2(!id.isEmpty(), "the window did not appear");
        QTest::qWait(500);
        const QPoint button = DesignedGeometry("Button1").center();
        xdotool({"mousemove", "--window", id, QString::number(button.x()),
                 QString::number(button.y()), "click", "1"});

        QVERIFY2(sim.waitForExit(60000), "the update did not finish");
        QTest::qWait(500); // the last repaint after the run
        const QString geometry = xdotool({"getwindowgeometry", "--shell", id});
        const int x = geometry.section("X=", 1).section('\n', 0, 0).toInt();
        const int y = geometry.section("Y=", 1).section('\n', 0, 0).toInt();
        const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        window.kill();
        window.waitForFinished(3000);

        const QPoint lamp = DesignedGeometry("hhALed1").center();
        QCOMPARE(screen.pixelColor(x + lamp.x(), y + lamp.y()), QColor(0, 255, 0));
        QCOMPARE(sim.dump().left(image.size()), image);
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
