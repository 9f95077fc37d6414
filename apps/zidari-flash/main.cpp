// zidari-flash: the update run of the window, without a window, for production lines and
// scripts. Same run, same wire, same log; the outcome is the exit status.
#include <QCoreApplication>

#include <csignal>
#include <cstdio>

#include "consoleview.h"
#include "factory.h"
#include "factoryrecords.h"
#include "factorysink.h"
#include "firmwareimage.h"
#include "flashcommandline.h"
#include "flashexitstatus.h"
#include "line.h"
#include "portlisting.h"
#include "recordsconfig.h"
#include "recordspool.h"
#include "runrecord.h"
#include "runrig.h"
#include "stationface.h"
#include "stopsignals.h"
#include "updaterun.h"
#include "uploader.h"

namespace {

// zidari-flash --station's line: one fixture on the command line's port, flashing the image as it
// is now with the command line's settings. Each label flashed with this image before is refused,
// or, with --again, flashed again; no failures in a row stop it.
LineConfig StationLine(const CommandLine& line, const UpdateRun::Options& options) {
    LineConfig config;
    config.kind = LineConfig::Kind::Station;
    config.name = options.line;
    config.image = options.imagePath.isEmpty() ? FirmwareImage::Locate(options.programFolder)
                                               : options.imagePath;
    config.baud = options.baudRate;
    config.verify = options.verify;
    config.blockSize = options.blockSize;
    config.sendFlashCommand = options.sendFlashCommand;
    config.failuresInARow = 0;
    config.serialsRequired = line.askSerial;
    config.flashedBefore =
        line.again ? LineConfig::FlashedBefore::FlashAgain : LineConfig::FlashedBefore::Refuse;
    config.againWhy = QStringLiteral("--again on the command line");
    config.records = RecordsConfig::FromEnvironment();
    config.releasesRequired = line.releasesRequired;
    config.leaseHours = line.leaseHours;
    LineConfig::Fixture fixture;
    fixture.section = QStringLiteral("fixture1");
    fixture.port = options.device;
    fixture.comNumber = options.comNumber;
    fixture.name = QStringLiteral("zidari-flash --station on %1")
                       .arg(fixture.port.isEmpty() ? QStringLiteral("COM%1").arg(fixture.comNumber)
                                                   : fixture.port);
    config.fixtures << fixture;
    return config;
}

} // namespace

int main(int argc, char* argv[]) {
    // A file-size limit makes a write come back short, which the history takes back with a
    // warning; its signal would end the program after the unit was flashed.
    std::signal(SIGXFSZ, SIG_IGN);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zidari-flash"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ZIDARI_VERSION));

    QString error;
    std::optional<CommandLine> line;
    if (const QString untextual = UntextualArgument(argc, argv); !untextual.isEmpty())
        error = untextual;
    else
        line = ParseCommandLine(app.arguments(), error);
    if (!line) {
        std::fprintf(stderr, "zidari-flash: %s (see --help)\n", qPrintable(error));
        return ExitStatus::Usage;
    }
    switch (line->mode) {
    case CommandLine::Mode::Help: std::printf("%s", qPrintable(line->helpText)); return 0;
    case CommandLine::Mode::Version: std::printf("zidari-flash %s\n", ZIDARI_VERSION); return 0;
    case CommandLine::Mode::List: std::printf("%s", qPrintable(PortListing())); return 0;
    case CommandLine::Mode::Report: return Factory::Report(*line);
    case CommandLine::Mode::Station:
    case CommandLine::Mode::Flash: break;
    }

    // A records database asked for by a string that cannot be used: no unit is flashed whose
    // record could never reach it.
    if (const QString connection = RecordsConfig::FromEnvironment(); !connection.isEmpty()) {
        QString trouble;
        if (!RecordsConfig::Parse(connection, trouble)) {
            std::fprintf(stderr, "zidari-flash: ZIDARI_RECORDS: %s: nothing was sent\n",
                         qPrintable(trouble));
            return ExitStatus::Usage;
        }
    }

    StopSignals stops;
    UpdateRun::Options options = line->run;
    options.programFolder = FirmwareImage::ProgramFolder();

    if (line->mode == CommandLine::Mode::Station) {
        if (line->releasesRequired && RecordsConfig::FromEnvironment().isEmpty()) {
            std::fprintf(stderr,
                         "zidari-flash: releases are required (ZIDARI_RELEASES), but no records "
                         "database is set up (ZIDARI_RECORDS): nothing was sent\n");
            return ExitStatus::NotReleased;
        }
        // A station is a line of one fixture, with this face on the console.
        Uploader uploader(line->historyPath, RecordsConfig::FromEnvironment());
        Line station(StationLine(*line, options), &uploader);
        StationFace face(station, uploader);
        if (line->askSerial) face.readSerials();
        QObject::connect(&stops, &StopSignals::stopRequested, &face,
                         [&](int signal) { face.stop(signal); });
        const int status = app.exec();
        // What the station leaves behind for the database, said before it ends.
        const Uploader::Left left = uploader.Close();
        if (left.spooled > 0)
            std::fprintf(stderr,
                         "zidari-flash: warning: %d record(s) wait in %s until the records "
                         "database takes them (sent by the next program that runs)\n",
                         left.spooled, qPrintable(RecordSpool::DefaultFolder()));
        if (left.unspooled > 0)
            std::fprintf(stderr,
                         "zidari-flash: warning: %d record(s) could be put neither into %s nor "
                         "into the records database: they are in the history only\n",
                         left.unspooled, qPrintable(RecordSpool::DefaultFolder()));
        return status;
    }

    ConsoleView view(stdout, stderr);
    // A unit's serial is checked against the factory's records before anything is sent. All
    // the run's waits on the database share one budget, the database's time-out.
    FactoryRecords factory(line->historyPath, RecordsConfig::FromEnvironment());
    QDeadlineTimer budget(qint64(factory.timeoutSeconds()) * 1000);
    // What earlier runs left in the spool goes first: the database then knows every unit this
    // computer flashed before it is asked about this one. What still waits is said at the end.
    Factory::Send(factory, budget);
    FactorySink records(line->historyPath, factory.configured());
    if (const auto refused = Factory::CheckRelease(*line, factory, options, budget, records))
        return *refused;
    if (const auto refused = Factory::CheckSerial(*line, factory, view, options, budget))
        return *refused;

    RunRig rig(view, &records);
    UpdateRun& run = rig.run;
    // A signal ends the run as a confirmed close of the window does.
    QObject::connect(&stops, &StopSignals::stopRequested, [&](int signal) {
        run.Abort(QStringLiteral("stopped by %1").arg(SignalName(signal)));
    });

    // The unit's own time does not count against the database's budget.
    const qint64 budgetLeftMs = budget.remainingTime();
    run.Execute(options);
    budget = QDeadlineTimer(budgetLeftMs);
    const bool inDatabase = Factory::SendAfter(run.LastRecord(), factory, records, budget);
    view.WarnIfUnkept(run.LastKept(),
                      inDatabase ? QStringLiteral("the records database") : QString());
    // A signal that came after the run ended stopped nothing; one that came during it did.
    if (run.LastRecord().outcome == RunRecord::Outcome::Aborted && stops.first() != 0)
        return ExitStatus::ForSignal(stops.first());
    return ExitStatus::ForOutcome(run.LastRecord().outcome);
}
