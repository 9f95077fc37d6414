/*
 * Turns the program's arguments and two environment variables into a CommandLine, or into a
 * one-line error. UntextualArgument checks the raw argv bytes before Qt decodes them.
 * ParseCommandLine declares every option with help text built from Lpc2103's and ComPort's limits,
 * then validates in a fixed order. That order is: parsing, help and version, positional arguments,
 * empty values, conflicting options, each value, the mode, options that depend on others, and
 * finally ZIDARI_RELEASES and ZIDARI_RELEASE_LEASE_HOURS. The first failure sets `error` and
 * returns nothing.
 */
#include "flashcommandline.h"

#include <QCommandLineParser>
#include <QFile>

#include <cmath>
#include <limits>

#include "comport.h"
#include "factoryrecords.h"
#include "flashexitstatus.h"
#include "lpc2103.h"
#include "programoptions.h"
#include "releaseleases.h"
#include "runrecord.h"

namespace {

// Joins numbers with ", ", e.g. {1, 2, 3} gives "1, 2, 3". It is used for rates, block sizes and
// copy sizes alike, in help and error text.
QString rateList(const QList<int>& rates) {
    QStringList names;
    for (qint32 rate : rates)
        names << QString::number(rate);
    return names.join(QStringLiteral(", "));
}

} // namespace

// An argument is accepted when decoding and re-encoding it in the system's encoding gives back the
// same bytes. The loop starts at 1 to skip the program's name, and only the first failing argument
// is reported.
QString UntextualArgument(int argc, char* argv[]) {
    for (int i = 1; i < argc; ++i) {
        const QByteArray raw(argv[i]);
        if (QFile::encodeName(QFile::decodeName(raw)) == raw) continue;
        QByteArray shown;
        // Printable ASCII is shown as is and every other byte as \x and two hex digits, e.g. byte
        // 0xE9 shows as "\xe9".
        for (char c : raw)
            shown += uchar(c) < 0x80 && uchar(c) >= 0x20 ? QByteArray(1, c)
                                                         : "\\x" + QByteArray(1, c).toHex();
        return QStringLiteral("argument %1 (%2) is not valid text in this system's encoding, so "
                              "the file it names cannot be told for sure: rename the file")
            .arg(i)
            .arg(QString::fromLatin1(shown));
    }
    return {};
}

std::optional<CommandLine> ParseCommandLine(const QStringList& arguments, QString& error) {
    // The same list feeds the --baud help text and the --baud check, so the two cannot disagree.
    const QList<qint32> rates = Lpc2103::IspRates();
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Writes a firmware image into a ZIDARI unit over a serial port, as the "
                       "window's \"Start Programming\" does.\n\n") +
        ExitStatus::Text() +
        QStringLiteral("\nEvery run appends one JSON line to the history file."));
    // The returned handle is what AskedFor later uses to tell whether help or version was asked
    // for.
    const ProgramOptions::Standard standard =
        ProgramOptions::AddStandard(parser, QStringLiteral("Shows this help and sends nothing."),
                                    QStringLiteral("Shows the version and sends nothing."));
    const QCommandLineOption port(
        "port",
        "The serial device, for example /dev/ttyUSB0, or the adapter's stable name "
        "/dev/serial/by-id/... (see --list).",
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
    const QCommandLineOption baud(
        "baud",
        QStringLiteral("The rate of the boot loader's dialogue: %1 (the rates the unit's %2 MHz "
                       "crystal allows). [FLASH] is always sent at %3; when the unit does not "
                       "answer at the faster rate, the run goes on at %3. Default: %3.")
            .arg(rateList(rates))
            .arg(Lpc2103::CrystalKHz / 1000)
            .arg(Lpc2103::HandOverRate),
        "rate");
    const QCommandLineOption verify(
        "verify",
        QStringLiteral("After the last block, read every written byte back and compare it with "
                       "the image; a difference fails the run. The first %1 bytes are left out: "
                       "the boot loader shows its own vectors there while it runs (block 0's "
                       "compare leaves them out too).")
            .arg(Lpc2103::RemappedBytes));
    const QList<int> blockSizes = Lpc2103::BlockSizes();
    const QCommandLineOption blockSize(
        "block-size",
        QStringLiteral("Bytes written, copied and compared at a time: %1 (the copy sizes of the "
                       "unit's boot loader that fit its RAM above the boot loader's own; %2 is a "
                       "whole sector, with a third fewer commands on the line). Default: %3, as "
                       "the window writes.")
            .arg(rateList(blockSizes))
            .arg(Lpc2103::SectorSize)
            .arg(Lpc2103::BlockSize),
        "bytes");
    const QCommandLineOption history(
        "history", "Where to append the run's record. Default: " + RunHistory::DefaultPath(),
        "file");
    const QCommandLineOption station(
        "station",
        "A flashing station: wait for a unit, update it, print a verdict line, wait until it "
        "is taken out, and again, until stopped (SIGINT, SIGTERM, SIGHUP). It then prints how "
        "many units were flashed and how many failed.");
    const QCommandLineOption serial(
        "serial",
        "The unit's label (up to 64 printable characters), for its record. A unit flashed with "
        "this image before is refused (status 5) unless --again is given; the records database "
        "($ZIDARI_RECORDS) is asked when it can be, else this computer's history.",
        "serial");
    const QCommandLineOption again("again",
                                   "Flash a unit whose serial was flashed with this image before.");
    const QCommandLineOption report(
        "report",
        "Report from the records database when $ZIDARI_RECORDS names one, else from the history: "
        "per line, fixture, computer, image and day, the units, flashed, failed runs, first-pass "
        "yield and units flashed more than once.");
    const QCommandLineOption lineName(
        "line",
        "The production line this computer belongs to, for the records and for the releases: "
        "with $ZIDARI_RELEASES=required, the image must be released for this line (or for "
        "every line).",
        "name");
    const QCommandLineOption askSerial(
        "ask-serial",
        "With --station: read each unit's label from standard input (a line ended by CR, LF or "
        "CR LF, as a barcode scanner types it), scanned before or after the unit goes in; a "
        "unit that comes first is identified, nothing written, and waits for its label. A "
        "label that is no label, or whose unit was flashed with this image before (unless "
        "--again), is refused on the spot.");
    const QCommandLineOption csv("csv", "With --report: CSV for a spreadsheet.");
    const QCommandLineOption reportTimeout(
        "report-timeout",
        "With --report: seconds the records database may take to count. Default: 60.", "seconds");
    const QCommandLineOption by("by", "With --report: per day (default) or per shift.",
                                "day|shift");
    const QCommandLineOption list("list",
                                  "List the serial ports: device, COM number, the adapter's "
                                  "description, maker and serial number, and its stable name.");
    parser.addOptions({port, com, image, noFlash, baud, verify, blockSize, history, station, list,
                       serial, again, askSerial, report, csv, by, reportTimeout, lineName});

    // Fails on an unknown option or an option that is missing its value; the parser's own text
    // becomes the error.
    if (!parser.parse(arguments)) {
        error = parser.errorText();
        return std::nullopt;
    }
    CommandLine line;
    // Help and version return before any other check, so "--help --port a --com 1" still prints
    // help instead of a conflict error.
    switch (ProgramOptions::AskedFor(parser, standard)) {
    case ProgramOptions::Asked::Help:
        line.mode = CommandLine::Mode::Help;
        line.helpText = parser.helpText();
        return line;
    case ProgramOptions::Asked::Version: line.mode = CommandLine::Mode::Version; return line;
    case ProgramOptions::Asked::Nothing: break;
    }
    // zidari-flash takes no bare arguments; the first one is named in the error.
    if (!parser.positionalArguments().isEmpty()) {
        error = QStringLiteral("unexpected argument %1").arg(parser.positionalArguments().first());
        return std::nullopt;
    }
    // A value of spaces is taken as given: a device or a file may be named so.
    error = ProgramOptions::ValueTrouble(
        parser,
        {&port, &com, &image, &baud, &blockSize, &history, &serial, &by, &reportTimeout, &lineName},
        ProgramOptions::Blank::Empty);
    if (!error.isEmpty()) return std::nullopt;
    // --port and --com both choose the device and are mutually exclusive.
    if (parser.isSet(port) && parser.isSet(com)) {
        error = QStringLiteral("give --port or --com, not both");
        return std::nullopt;
    }
    // Counting the three flags as 0 or 1 allows at most one of the exclusive modes.
    if (int(parser.isSet(station)) + int(parser.isSet(list)) + int(parser.isSet(report)) > 1) {
        error = QStringLiteral("give one of --station, --list and --report");
        return std::nullopt;
    }
    if (parser.isSet(serial)) {
        // A scanner's label comes without the spaces a script may leave around it.
        line.serial = parser.value(serial).trimmed();
        if (const QString trouble = FactoryRecords::SerialTrouble(line.serial);
            !trouble.isEmpty()) {
            error = QStringLiteral("--serial: %1").arg(trouble);
            return std::nullopt;
        }
        // A station reads its labels per unit, so a single --serial is refused with it.
        if (parser.isSet(station)) {
            error = QStringLiteral("--serial names one unit; a station serves many");
            return std::nullopt;
        }
    }
    if (parser.isSet(by)) {
        // The comparison is exact and case-sensitive, so "Day" is refused.
        if (parser.value(by) != "day" && parser.value(by) != "shift") {
            error = QStringLiteral("--by takes day or shift, not %1").arg(parser.value(by));
            return std::nullopt;
        }
        line.byShift = parser.value(by) == "shift";
    }
    if (parser.isSet(reportTimeout)) {
        // Accepts 1 up to the largest int, and leaves the default of 60 when --report-timeout is
        // not given.
        const auto seconds =
            ProgramOptions::WholeNumber(parser, reportTimeout, 1, std::numeric_limits<int>::max(),
                                        QStringLiteral("a number of seconds"), error);
        if (!seconds) return std::nullopt;
        line.reportTimeoutSeconds = *seconds;
    }
    if (parser.isSet(com)) {
        // Limited to 1 to ComPort::LastComNumber; without --com, the run keeps its default.
        const auto number = ProgramOptions::WholeNumber(
            parser, com, 1, ComPort::LastComNumber,
            QStringLiteral("a number from 1 to %1").arg(ComPort::LastComNumber), error);
        if (!number) return std::nullopt;
        line.run.comNumber = *number;
    }
    if (parser.isSet(baud)) {
        // Only a rate from Lpc2103::IspRates is taken; the error lists them all.
        const auto rate = ProgramOptions::OneOf(parser, baud, rates);
        if (!rate) {
            error = QStringLiteral("--baud %1: the unit's %2 MHz crystal allows %3 bit/s only")
                        .arg(parser.value(baud))
                        .arg(Lpc2103::CrystalKHz / 1000)
                        .arg(rateList(rates));
            return std::nullopt;
        }
        line.run.baudRate = *rate;
    }
    if (parser.isSet(blockSize)) {
        const auto size = ProgramOptions::OneOf(parser, blockSize, blockSizes);
        if (!size) {
            // The error names both the boot loader's copy sizes and the block sizes that fit its
            // RAM, which can be different lists.
            error = QStringLiteral("--block-size %1: the unit's boot loader copies %2 bytes at a "
                                   "time, and its RAM holds %3 above the boot loader's own")
                        .arg(parser.value(blockSize))
                        .arg(rateList(QList<int>(std::begin(Lpc2103::CopySizes),
                                                 std::end(Lpc2103::CopySizes))))
                        .arg(rateList(blockSizes));
            return std::nullopt;
        }
        line.run.blockSize = *size;
    }
    // The modes were made exclusive above, so this order only picks the one that was given; plain
    // Flash is the default.
    line.mode = parser.isSet(list)      ? CommandLine::Mode::List
                : parser.isSet(report)  ? CommandLine::Mode::Report
                : parser.isSet(station) ? CommandLine::Mode::Station
                                        : CommandLine::Mode::Flash;
    line.again = parser.isSet(again);
    // --again changes how a label is treated, so it needs --serial or --ask-serial. --ask-serial
    // without --station is caught just below.
    if (line.again && !parser.isSet(serial) && !parser.isSet(askSerial)) {
        error = QStringLiteral("--again is for a unit's label: give --serial (or --station "
                               "--ask-serial)");
        return std::nullopt;
    }
    line.askSerial = parser.isSet(askSerial);
    if (line.askSerial && !parser.isSet(station)) {
        error = QStringLiteral("--ask-serial is for a --station");
        return std::nullopt;
    }
    line.csv = parser.isSet(csv);
    // The option says what not to do, so the run's flag is its inverse.
    line.run.sendFlashCommand = !parser.isSet(noFlash);
    line.run.device = parser.value(port);
    line.run.imagePath = parser.value(image);
    line.run.verify = parser.isSet(verify);
    line.run.line = parser.value(lineName);
    line.run.waiting = Link::Waiting::OnArrival;
    // The default history path is filled in here, so later code never sees an empty historyPath.
    line.historyPath = parser.isSet(history) ? parser.value(history) : RunHistory::DefaultPath();
    // Releases, as the factory's IT sets them for the computer.
    const QString releases = qEnvironmentVariable("ZIDARI_RELEASES").trimmed();
    // Leading and trailing spaces are trimmed, and only "required", "none" or empty are taken,
    // case-sensitively; anything else is a usage error.
    if (releases == QLatin1String("required")) {
        line.releasesRequired = true;
    } else if (!releases.isEmpty() && releases != QLatin1String("none")) {
        error = QStringLiteral("ZIDARI_RELEASES takes required or none, not %1").arg(releases);
        return std::nullopt;
    }
    // Unset or empty keeps the default of 8 hours. For example, "12.5" gives 12.5 if it does not
    // exceed MaxHours, while "-1", "inf" or "abc" are refused.
    if (const QString hours = qEnvironmentVariable("ZIDARI_RELEASE_LEASE_HOURS");
        !hours.isEmpty()) {
        bool ok = false;
        line.leaseHours = hours.toDouble(&ok);
        if (!ok || !std::isfinite(line.leaseHours) || line.leaseHours < 0 ||
            line.leaseHours > ReleaseLeases::MaxHours) {
            error = QStringLiteral("ZIDARI_RELEASE_LEASE_HOURS takes a number of hours from 0 to "
                                   "%1, not %2")
                        .arg(ReleaseLeases::MaxHours)
                        .arg(hours);
            return std::nullopt;
        }
    }
    return line;
}
