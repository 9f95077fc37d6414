// zidari-flash: the update run of the window, without a window, for production lines and
// scripts. Same run, same wire, same log; the outcome is the exit status.
#include <QCoreApplication>

#include <cstdio>
#include <exception>

#include "commandline.h"
#include "comport.h"
#include "consoleview.h"
#include "exitstatus.h"
#include "firmwareimage.h"
#include "link.h"
#include "portlisting.h"
#include "runrecord.h"
#include "station.h"
#include "stopsignals.h"
#include "updaterun.h"
#include "updatestate.h"

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zidari-flash"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ZIDARI_VERSION));

    QString error;
    const std::optional<CommandLine> line = ParseCommandLine(app.arguments(), error);
    if (!line) {
        std::fprintf(stderr, "zidari-flash: %s (see --help)\n", qPrintable(error));
        return ExitStatus::Usage;
    }
    switch (line->mode) {
    case CommandLine::Mode::Help: std::printf("%s", qPrintable(line->helpText)); return 0;
    case CommandLine::Mode::Version: std::printf("zidari-flash %s\n", ZIDARI_VERSION); return 0;
    case CommandLine::Mode::List: std::printf("%s", qPrintable(PortListing())); return 0;
    case CommandLine::Mode::Station:
    case CommandLine::Mode::Flash: break;
    }

    StopSignals stops;
    UpdateState state;
    state.ProgramFolder = FirmwareImage::ProgramFolder();
    ComPort serial;
    serial.setComNumber(line->comNumber);
    Link link(state, serial);
    QObject::connect(&serial, &ComPort::OnTriggerAvail, &link, &Link::TriggerAvail);
    ConsoleView view(stdout, stderr);
    RunHistory records(line->historyPath);
    UpdateRun run(state, link, serial, view, &records);

    if (line->mode == CommandLine::Mode::Station) {
        Station station(*line, state, serial, link, run, view, records);
        QObject::connect(&stops, &StopSignals::stopRequested, [&](int signal) {
            station.Stop(QStringLiteral("stopped by %1").arg(SignalName(signal)));
        });
        return station.Run();
    }

    // A signal ends the run as a confirmed close of the window does.
    QObject::connect(&stops, &StopSignals::stopRequested, [&](int signal) {
        run.Abort(QStringLiteral("stopped by %1").arg(SignalName(signal)));
    });

    try {
        run.Execute(line->run);
    } catch (const std::exception& error) {
        // The record says how the run ended; this says why.
        std::fprintf(stderr, "zidari-flash: %s\n", error.what());
    }
    view.WarnIfUnrecorded(records);
    // A signal that came after the run ended stopped nothing; one that came during it did.
    if (run.LastRecord().outcome == RunRecord::Outcome::Aborted && stops.first() != 0)
        return ExitStatus::ForSignal(stops.first());
    return ExitStatus::ForOutcome(run.LastRecord().outcome);
}
