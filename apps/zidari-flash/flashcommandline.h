#pragma once

#include <QString>
#include <QStringList>

#include <optional>

#include "updaterun.h"

// What zidari-flash was asked to do, read from its command line.
struct CommandLine {
    enum class Mode { Flash, Station, List, Report, Help, Version };
    Mode mode = Mode::Flash;
    // The run's options, as the command line gives them; without a window, a run waits for
    // each reply only until it has arrived.
    UpdateRun::Options run;
    QString historyPath;
    // The unit's label, and whether a unit flashed with this image before may be flashed again.
    QString serial;
    bool again = false;
    // --station --ask-serial: a label a unit from standard input.
    bool askSerial = false;
    // --report: as CSV rather than a table, and per shift rather than per day.
    bool csv = false;
    bool byShift = false;
    // --report: how long the database may take to count, in seconds.
    int reportTimeoutSeconds = 60;
    // $ZIDARI_RELEASES=required: the image must be released for the line (--line), as the
    // records database says, or as it last said within $ZIDARI_RELEASE_LEASE_HOURS.
    bool releasesRequired = false;
    double leaseHours = 8;
    QString helpText; // for Mode::Help
};

// Why an argument cannot be taken as given (a file name that is no text in the system's
// encoding would be read as another name), or empty when every one can.
QString UntextualArgument(int argc, char* argv[]);

// Reads `arguments` (the program's name first). Nothing when they are wrong, with `error`
// saying why in one line.
std::optional<CommandLine> ParseCommandLine(const QStringList& arguments, QString& error);
