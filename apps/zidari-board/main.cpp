// zidari-board: the station board of a production line, one window with a tile per fixture.
#include <QApplication>
#include <QCommandLineParser>
#include <QMessageBox>

#include <QScreen>

#include <csignal>
#include <cstdio>
#include <memory>

#include "board.h"
#include "boardlog.h"
#include "floorreporter.h"
#include "harmless.h"
#include "lineconfig.h"
#include "programoptions.h"
#include "stopsignals.h"

int main(int argc, char* argv[]) {
    // Under a file-size limit the history's write comes back short and is taken back; the
    // signal would end the board with units in its fixtures.
    std::signal(SIGXFSZ, SIG_IGN);

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("The station board of a production line: every fixture of the line "
                       "file flashes units at once, a tile each."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption lineOption(
        "line", "The line file. Default: " + LineConfig::DefaultPath(), "file");
    parser.addOption(lineOption);
    // A question is answered before the window's application is made, which needs a display:
    // it is answered on a machine without one too.
    switch (ProgramOptions::AskedBeforeDisplay(argc, argv)) {
    case ProgramOptions::Asked::Help:
        std::printf("%s", qPrintable(parser.helpText().replace(QStringLiteral("<executable_name>"),
                                                               QStringLiteral("zidari-board"))));
        return 0;
    case ProgramOptions::Asked::Version: std::printf("zidari-board %s\n", ZIDARI_VERSION); return 0;
    case ProgramOptions::Asked::Nothing: break;
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("zidari-board"));
    QApplication::setApplicationVersion(QStringLiteral(ZIDARI_VERSION));
    parser.process(app);

    const QString path =
        parser.isSet(lineOption) ? parser.value(lineOption) : LineConfig::DefaultPath();
    QString error;
    const std::optional<LineConfig> line = LineConfig::Read(path, error);
    if (!line) {
        std::fprintf(stderr, "zidari-board: %s\n", qPrintable(Harmless(error)));
        QMessageBox box(QMessageBox::Critical, QStringLiteral("zidari-board"), error);
        box.setTextFormat(Qt::PlainText); // the line file's own words, never markup
        box.exec();
        return 2;
    }
    // Signals are caught from before the board is made until after it is gone: a second signal
    // while the board ends (its fixtures keeping their records) must not end it where it stands.
    StopSignals stops;
    Board board(*line);
    // The board fills what the screen has for it, up to a comfortable size on a large one.
    QSize size(1100, 800);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        size = size.boundedTo(screen->availableGeometry().size());
    board.resize(size);
    board.show();
    // What the board shows, on standard output as it changes.
    BoardLog log(board.line(), stdout);
    // The floor view hears of each fixture's state as it changes, from a line with a records
    // database (the line file's records were read and checked with it).
    std::unique_ptr<FloorReporter> floor;
    if (const auto records = RecordsConfig::Parse(line->records, error); records)
        floor = std::make_unique<FloorReporter>(&board.line(), *records);
    if (floor) board.setFloor(floor.get());
    // A signal stops the board as a confirmed close does: every run under way stops, and its
    // record is kept before the board ends (the board's end waits for its fixtures). The status
    // names the first signal that came.
    int first = 0;
    QObject::connect(&stops, &StopSignals::stopRequested, &app, [&](int signal) {
        // The reader of the board's log went away: the log is a courtesy, the line goes on.
        if (signal == SIGPIPE) return;
        if (first == 0) first = signal;
        board.stop(QStringLiteral("stopped by %1").arg(SignalName(first)));
        app.exit(128 + first);
    });
    return app.exec();
}
