#include <QApplication>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

#include <csignal>
#include <cstdio>

#include "form1.h"
#include "programoptions.h"
#include "stopsignals.h"

namespace {

// The icon is drawn in SVG. Rendering it here, rather than through Qt's SVG icon plug-in, ties
// the program to the SVG library it needs, so a package that carries it depends on it.
QIcon windowIcon() {
    QSvgRenderer svg(QStringLiteral(":/icons/zidari-update.svg"));
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64, 128}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        svg.render(&painter);
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

} // namespace

int main(int argc, char* argv[]) {
    // Under a file-size limit the history's write comes back short and is taken back; the
    // signal would end the program instead.
    std::signal(SIGXFSZ, SIG_IGN);
    // A question is answered before the window's application is made, which needs a display.
    switch (ProgramOptions::AskedBeforeDisplay(argc, argv)) {
    case ProgramOptions::Asked::Help:
        std::printf("Usage: zidari-update [Qt options]\n"
                    "The ZIDARI firmware update window: writes DUZIZU.rad, beside the "
                    "program, into a unit on COM1 to COM8 (ZIDARI_COM<n> names the device "
                    "of COM n). Every run appends its record to the history.\n");
        return 0;
    case ProgramOptions::Asked::Version:
        std::printf("zidari-update %s\n", ZIDARI_VERSION);
        return 0;
    case ProgramOptions::Asked::Nothing: break;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("ZOZARI Darivivava"));
    QApplication::setWindowIcon(windowIcon());
    // A signal (SIGTERM, SIGHUP, SIGINT) ends a run as a confirmed close does, so that its
    // record is kept, and then the program, with the first signal's status. They are caught
    // until the window is gone: a second one while it ends does not end it where it stands.
    StopSignals stops;
    TForm1 Form1;
    Form1.show();
    QObject::connect(&stops, &StopSignals::stopRequested, &app, [&](int signal) {
        if (signal == SIGPIPE) return;
        Form1.StopRun(QStringLiteral("stopped by %1").arg(SignalName(stops.first())));
        QMetaObject::invokeMethod(
            &app, [code = 128 + stops.first()] { QCoreApplication::exit(code); },
            Qt::QueuedConnection);
    });
    return app.exec();
}
