// zidari-board: the station board of a production line, one window with a tile per fixture.
#include <QApplication>
#include <QCommandLineParser>
#include <QMessageBox>

#include <csignal>
#include <cstdio>

#include "board.h"
#include "boardlog.h"
#include "lineconfig.h"
#include "stopsignals.h"

int main(int argc, char* argv[]) {
    // Under a file-size limit the history's write comes back short and is taken back; the
    // signal would end the board with units in its fixtures.
    std::signal(SIGXFSZ, SIG_IGN);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("zidari-board"));
    QApplication::setApplicationVersion(QStringLiteral(ZIDARI_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("The station board of a production line: every fixture of the line "
                       "file flashes units at once, a tile each."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption lineOption(
        "line", "The line file. Default: " + LineConfig::DefaultPath(), "file");
    parser.addOption(lineOption);
    parser.process(app);

    const QString path =
        parser.isSet(lineOption) ? parser.value(lineOption) : LineConfig::DefaultPath();
    QString error;
    const std::optional<LineConfig> line = LineConfig::Read(path, error);
    if (!line) {
        std::fprintf(stderr, "zidari-board: %s\n", qPrintable(error));
        QMessageBox box(QMessageBox::Critical, QStringLiteral("zidari-board"), error);
        box.setTextFormat(Qt::PlainText); // the line file's own words, never markup
        box.exec();
        return 2;
    }
    Board board(*line);
    board.resize(1100, 800);
    board.show();
    // What the board shows, on standard output as it changes.
    BoardLog log(board.line(), stdout);
    // A signal stops the board as a confirmed close does: every run under way stops, and its
    // record is kept before the board ends (the board's end waits for its fixtures).
    StopSignals stops;
    QObject::connect(&stops, &StopSignals::stopRequested, &app, [&](int signal) {
        // The reader of the board's log went away: the log is a courtesy, the line goes on.
        if (signal == SIGPIPE) return;
        board.stop(QStringLiteral("stopped by %1").arg(SignalName(signal)));
        app.exit(128 + signal);
    });
    return app.exec();
}
