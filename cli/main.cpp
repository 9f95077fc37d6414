// zidari-flash: the update run of the window, without a window, for production lines and
// scripts. Same run, same wire, same log; the outcome is the exit status.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <exception>

#include <sys/socket.h>
#include <unistd.h>

#include "comport.h"
#include "consoleview.h"
#include "link.h"
#include "runrecord.h"
#include "updaterun.h"
#include "updatestate.h"

namespace {

// The exit statuses, as the help text lists them.
enum Exit {
    Flashed = 0,
    StepFailed = 1,
    Usage = 2,
    PortFailed = 3,
    ImageRefused = 4,
};

const char* const Epilog = R"(
Exit status:
  0    the unit is flashed and verified (the window would light its lamp)
  1    a step of the update failed (the log's [ERROR] lines say which)
  2    the command line is wrong
  3    the serial port would not open (the reason is on standard error)
  4    the image was refused or could not be read; nothing was sent to the unit
  130  stopped by SIGINT, 143 by SIGTERM: nothing more was sent, the port is closed

Every run appends one JSON line to the history file.)";

int g_signalPipe[2] = {-1, -1};

// Only what is safe in a signal handler: the run hears of it through the event loop.
void onSignal(int signal) {
    const char number = char(signal);
    [[maybe_unused]] const auto written = ::write(g_signalPipe[1], &number, 1);
}

int exitStatus(RunRecord::Outcome outcome) {
    switch (outcome) {
    case RunRecord::Outcome::Flashed: return Flashed;
    case RunRecord::Outcome::PortFailed: return PortFailed;
    case RunRecord::Outcome::ImageRefused: return ImageRefused;
    case RunRecord::Outcome::StepFailed:
    case RunRecord::Outcome::Aborted: break;
    }
    return StepFailed;
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zidari-flash"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ZIDARI_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Writes a firmware image into a ZIDARI unit over a serial port, as the "
                       "window's \"Start Programming\" does.") +
        QString::fromLatin1(Epilog));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption port("port", "The serial device to use, for example /dev/ttyUSB0.",
                                  "device");
    const QCommandLineOption com("com",
                                 "The port COM <n> (1 to 8), found as the window finds it: "
                                 "$ZIDARI_COM<n>, else the n-th serial port by device path. "
                                 "Default: 1.",
                                 "n");
    const QCommandLineOption image(
        "image", "The firmware image. Default: DUZIZU.rad beside the program (any letter case).",
        "file");
    const QCommandLineOption noFlash("no-flash-command",
                                     "Do not send [FLASH]: the unit already waits in its boot "
                                     "loader (the window's check box cleared).");
    const QCommandLineOption history(
        "history", "Where to append the run's record. Default: " + RunHistory::DefaultPath(),
        "file");
    parser.addOptions({port, com, image, noFlash, history});
    if (!parser.parse(app.arguments())) {
        std::fprintf(stderr, "zidari-flash: %s (see --help)\n", qPrintable(parser.errorText()));
        return Usage;
    }
    if (parser.isSet("help")) {
        std::printf("%s", qPrintable(parser.helpText()));
        return Flashed;
    }
    if (parser.isSet("version")) {
        std::printf("zidari-flash %s\n", ZIDARI_VERSION);
        return Flashed;
    }
    if (!parser.positionalArguments().isEmpty()) {
        std::fprintf(stderr, "zidari-flash: unexpected argument %s (see --help)\n",
                     qPrintable(parser.positionalArguments().first()));
        return Usage;
    }
    int comNumber = 1;
    if (parser.isSet(com)) {
        bool ok = false;
        comNumber = parser.value(com).toInt(&ok);
        if (!ok || comNumber < 1 || comNumber > 8) {
            std::fprintf(stderr, "zidari-flash: --com takes a number from 1 to 8\n");
            return Usage;
        }
    }
    if (parser.isSet(port) && parser.isSet(com)) {
        std::fprintf(stderr, "zidari-flash: give --port or --com, not both\n");
        return Usage;
    }

    UpdateState state;
    state.ProgramFolder = QCoreApplication::applicationDirPath() + QDir::separator();
    ComPort serial;
    serial.setComNumber(comNumber);
    if (parser.isSet(port)) serial.setDeviceOverride(parser.value(port));
    Link link(state, serial);
    QObject::connect(&serial, &ComPort::OnTriggerAvail, &link, &Link::TriggerAvail);
    ConsoleView view(stdout, stderr, !parser.isSet(noFlash));
    UpdateRun run(state, link, serial, view);
    if (parser.isSet(image)) run.setImagePath(parser.value(image));
    RunHistory records(parser.isSet(history) ? parser.value(history) : RunHistory::DefaultPath());
    run.setHistory(&records);

    // SIGINT and SIGTERM end the run as a confirmed close of the window does.
    int stoppedBy = 0;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0) {
        std::perror("zidari-flash: socketpair");
        return StepFailed;
    }
    QSocketNotifier stopSignals(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&stopSignals, &QSocketNotifier::activated, [&] {
        char number = 0;
        if (::read(g_signalPipe[0], &number, 1) == 1 && stoppedBy == 0) stoppedBy = number;
        run.Abort();
    });
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    // The run's record says how it ended, also when it raised an error (an unreadable image).
    try {
        run.Execute();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "zidari-flash: %s\n", error.what());
    }
    if (!records.Error().isEmpty())
        std::fprintf(stderr, "zidari-flash: warning: the run was not recorded in %s: %s\n",
                     qPrintable(records.Path()), qPrintable(records.Error()));
    // A signal that came after the run ended still stopped nothing; one that came during it did.
    if (stoppedBy != 0) return 128 + stoppedBy;
    return exitStatus(run.LastRecord().outcome);
}
