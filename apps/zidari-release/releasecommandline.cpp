/*
 * Turns zidari-release's arguments into one ReleaseCommand, or into nothing with a one-line error.
 * A QCommandLineParser is built with every option and the help text, and then the checks run in a
 * fixed order: the parse itself, --help and --version, blank values, the count of files and acts,
 * options given with the wrong act, each act's own values, and last the time-out. Each check
 * returns at its first fault, so a command that comes back has passed all of them, and the fields
 * filled are the ones its mode uses.
 */
#include "releasecommandline.h"

#include <QCommandLineParser>
#include <QRegularExpression>

#include <limits>

#include "programoptions.h"
#include "releaseexitstatus.h"

namespace {

// The acts' default time-outs, in seconds: a question or a release is answered in moments; the
// owner's acts walk or move every record and may take long on years of them.
constexpr int QuickSeconds = 60;
constexpr int LongSeconds = 3600;

// An image is named by its SHA-256 or by its first 8 or more hex digits: fewer would name one
// image by chance only.
constexpr int ShortestPrefix = 8;

// A hundred years of records: more is a typing mistake.
constexpr int MostMonths = 1200;

// True for 8 to 64 hex digits and nothing else: the anchors refuse a longer string or stray
// characters, so "3fa9c0" (six digits) fails and a full 64-digit SHA-256 passes. The pattern is
// compiled once, on the first call.
bool IsImageName(const QString& text) {
    static const QRegularExpression hex(QStringLiteral("^[0-9a-fA-F]{%1,64}$").arg(ShortestPrefix));
    return hex.match(text).hasMatch();
}

} // namespace

std::optional<ReleaseCommand> ParseReleaseCommand(const QStringList& arguments, QString& error) {
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral(
            "Releases firmware images for the factory's lines, recalls them, lists them and the "
            "units flashed with them; and, for the records database's owner, sets up its "
            "schema, audits its records and drops old months of them.\n\n"
            "The records database is the one $ZIDARI_RECORDS names, as for zidari-flash "
            "(postgresql://role@host/database, never with a password: it comes from ~/.pgpass, "
            "or the role logs in with its client certificate). Its grants decide who may do "
            "what: releasing and recalling need zidari_engineer, the lists and the audit "
            "zidari_reader, --retention-months the database's owner, --setup a superuser or "
            "the owner with CREATEROLE.\n\n") +
        ReleaseStatus::Text());
    // "[FILE]" shows the file as optional because the other acts take none; more than one is
    // refused further down.
    parser.addPositionalArgument(
        QStringLiteral("FILE"),
        QStringLiteral("The firmware image to release, checked as a run checks it."),
        QStringLiteral("[FILE]"));
    const ProgramOptions::Standard standard = ProgramOptions::AddStandard(
        parser, QStringLiteral("Shows this help and does nothing else."),
        QStringLiteral("Shows the version."));
    const QCommandLineOption line(
        "line",
        "With FILE: a line the image is released for, by its name in the line file, as written "
        "there (commas included); once per line. Default: every line.",
        "name");
    // A list split at commas cannot name "Line 2, east hall": refused with what to write.
    QCommandLineOption lines("lines", "", "names");
    // Still registered, only hidden, so an old --lines is parsed and answered with how to write it
    // instead of failing as an unknown option.
    lines.setFlags(QCommandLineOption::HiddenFromHelp);
    const QCommandLineOption addLines(
        "add-lines",
        "With FILE, for an image released already: the lines given (--line, or every line "
        "without one) join the lines it is released for.");
    const QCommandLineOption replaceLines(
        "replace-lines",
        "With FILE, for an image released already: the lines given (--line, or every line "
        "without one) replace the lines it is released for. Without --add-lines or "
        "--replace-lines, an image released already is released again only for the lines it "
        "has.");
    const QCommandLineOption note(
        "note", "With FILE: a note kept with the release (a change order, what it fixes).", "text");
    const QCommandLineOption recall(
        "recall",
        QStringLiteral("Recalls a released image, named by its SHA-256 or its first %1 or more "
                       "hex digits: no line flashes it again. For good: a recalled image is "
                       "never released again.")
            .arg(ShortestPrefix),
        "sha256");
    const QCommandLineOption reason("reason", "With --recall: why, for every station's operator.",
                                    "text");
    const QCommandLineOption list(
        "list", "Lists the releases: what, for which lines, when and by whom, and their recalls.");
    const QCommandLineOption units(
        "units",
        "Lists every serial flashed with an image (its SHA-256, or the first digits of a released "
        "one's): where and when it was last flashed with it, and its runs.",
        "sha256");
    const QCommandLineOption csv("csv", "With --list and --units: CSV for a spreadsheet.");
    const QCommandLineOption setup(
        "setup",
        "Makes the records database's schema and roles, or upgrades them (the migrations it "
        "lacks, then every function, grant and comment afresh); harmless when they are there. "
        "Run it as a superuser or as the database's owner with CREATEROLE.");
    const QCommandLineOption audit(
        "audit",
        "Checks every record, every computer's chain of records and its anchor, every release "
        "and recall and the audit table, and names every record or row removed, edited or "
        "inserted out of its place, and every record sent by another role than its "
        "computer's.");
    const QCommandLineOption retention(
        "retention-months",
        "Drops every whole month of records older than n months (the report's counts and the "
        "interlock keep them); the database's owner's act, kept in the audit table.",
        "n");
    const QCommandLineOption timeout(
        "timeout",
        QStringLiteral("Seconds the records database may take for the whole act. Default: %1; "
                       "%2 for --setup, --audit and --retention-months.")
            .arg(QuickSeconds)
            .arg(LongSeconds),
        "seconds");
    parser.addOptions({line, lines, addLines, replaceLines, note, recall, reason, list, units, csv,
                       setup, audit, retention, timeout});

    // Unknown options and options missing their values end here, with the parser's own text.
    if (!parser.parse(arguments)) {
        error = parser.errorText();
        return std::nullopt;
    }
    ReleaseCommand command;
    // Help and version are decided before the later checks, so --help still shows the help when
    // the rest of the command line names no act or clashes.
    switch (ProgramOptions::AskedFor(parser, standard)) {
    case ProgramOptions::Asked::Help:
        command.mode = ReleaseCommand::Mode::Help;
        command.helpText = parser.helpText();
        return command;
    case ProgramOptions::Asked::Version:
        command.mode = ReleaseCommand::Mode::Version;
        return command;
    case ProgramOptions::Asked::Nothing: break;
    }
    // Names and notes are trimmed, so a value of spaces is an empty one; --line alone is given
    // once per line.
    error = ProgramOptions::ValueTrouble(
        parser, {&line, &note, &recall, &reason, &units, &retention, &timeout},
        ProgramOptions::Blank::WhiteSpace, {&line});
    if (!error.isEmpty()) return std::nullopt;

    const QStringList files = parser.positionalArguments();
    // Two or more files are refused with all of them listed: "a.bin b.bin" gives "one image at a
    // time, not a.bin b.bin".
    if (files.size() > 1) {
        error = QStringLiteral("one image at a time, not %1").arg(files.join(QStringLiteral(" ")));
        return std::nullopt;
    }
    // Each act with whether it was given; an image FILE counts as the release act.
    const QList<std::pair<bool, ReleaseCommand::Mode>> acts = {
        {!files.isEmpty(), ReleaseCommand::Mode::Release},
        {parser.isSet(recall), ReleaseCommand::Mode::Recall},
        {parser.isSet(list), ReleaseCommand::Mode::List},
        {parser.isSet(units), ReleaseCommand::Mode::Units},
        {parser.isSet(setup), ReleaseCommand::Mode::Setup},
        {parser.isSet(audit), ReleaseCommand::Mode::Audit},
        {parser.isSet(retention), ReleaseCommand::Mode::Retention}};
    // Counts the acts given and keeps the mode of the last one; with exactly one, the kept mode is
    // the act asked for. --list --audit counts 2 and is refused.
    int given = 0;
    for (const auto& [set, mode] : acts)
        if (set) {
            ++given;
            command.mode = mode;
        }
    if (given != 1) {
        error = given == 0 ? QStringLiteral("nothing to do: give an image FILE to release, or one "
                                            "of --recall, --list, --units, --setup, --audit and "
                                            "--retention-months")
                           : QStringLiteral("one act at a time: give an image FILE to release, or "
                                            "one of --recall, --list, --units, --setup, --audit "
                                            "and --retention-months");
        return std::nullopt;
    }
    using Mode = ReleaseCommand::Mode;
    // An option that belongs to another act was given by mistake: doing this act without it
    // would not do what was meant.
    if (parser.isSet(lines)) {
        // Checked only once one act is known, so with no act or several, that error is the one
        // reported.
        error = QStringLiteral("--lines is gone: a line's name may hold a comma, so give --line "
                               "once for each line (--line \"Line 2\" --line \"Line 3\")");
        return std::nullopt;
    }
    // Each option with the acts it may go with and the words that name them; --csv with --recall,
    // for one, is refused as "--csv goes with --list and --units only".
    const QList<std::tuple<const QCommandLineOption*, QList<Mode>, const char*>> belongs = {
        {&line, {Mode::Release}, "an image FILE"},
        {&addLines, {Mode::Release}, "an image FILE"},
        {&replaceLines, {Mode::Release}, "an image FILE"},
        {&note, {Mode::Release}, "an image FILE"},
        {&reason, {Mode::Recall}, "--recall"},
        {&csv, {Mode::List, Mode::Units}, "--list and --units"}};
    // The first misplaced option in this table's order is the one reported.
    for (const auto& [option, modes, with] : belongs)
        if (parser.isSet(*option) && !modes.contains(command.mode)) {
            error = QStringLiteral("--%1 goes with %2 only")
                        .arg(option->names().first(), QString::fromLatin1(with));
            return std::nullopt;
        }

    switch (command.mode) {
    case Mode::Release:
        // Release mode means files held exactly one name, so first() is there; an argument of ""
        // still arrives as an empty name.
        command.imagePath = files.first();
        if (command.imagePath.isEmpty()) {
            error = QStringLiteral("the image FILE is an empty name");
            return std::nullopt;
        }
        for (const QString& name : parser.values(line))
            if (!command.lines.contains(name.trimmed())) command.lines << name.trimmed();
        // Both switches belong to Release, so the table above lets them through together and they
        // are refused here.
        if (parser.isSet(addLines) && parser.isSet(replaceLines)) {
            error = QStringLiteral("--add-lines or --replace-lines: the lines given either join "
                                   "the image's lines or replace them");
            return std::nullopt;
        }
        command.linesGiven = parser.isSet(addLines)       ? ReleaseCommand::Lines::Add
                             : parser.isSet(replaceLines) ? ReleaseCommand::Lines::Replace
                                                          : ReleaseCommand::Lines::New;
        command.note = parser.value(note).trimmed();
        break;
    case Mode::Recall:
    case Mode::Units: {
        // Recall and Units read the image the same way; the option is kept so that the error names
        // the one given.
        const QCommandLineOption& option = command.mode == Mode::Recall ? recall : units;
        // Trimmed and lowered before the check, so "3FA9C01B" becomes "3fa9c01b" and passes; the
        // error shows the value as it was given.
        command.image = parser.value(option).trimmed().toLower();
        if (!IsImageName(command.image)) {
            error = QStringLiteral("--%1 takes an image's SHA-256, or its first %2 or more hex "
                                   "digits, not %3")
                        .arg(option.names().first())
                        .arg(ShortestPrefix)
                        .arg(parser.value(option));
            return std::nullopt;
        }
        if (command.mode == Mode::Recall) {
            if (!parser.isSet(reason)) {
                error = QStringLiteral("--recall needs --reason: every station's operator is "
                                       "told why");
                return std::nullopt;
            }
            // Only Recall reads --reason; the table already refused it with any other act.
            command.reason = parser.value(reason).trimmed();
        }
        // For Recall this is always false, because the table refused --csv with it.
        command.csv = parser.isSet(csv);
        break;
    }
    case Mode::List: command.csv = parser.isSet(csv); break;
    case Mode::Retention: {
        // The range 1 to MostMonths goes to WholeNumber along with the words for its message;
        // nothing back ends the parse, with error as WholeNumber left it.
        const auto months = ProgramOptions::WholeNumber(
            parser, retention, 1, MostMonths,
            QStringLiteral("a number of months from 1 to %1").arg(MostMonths), error);
        if (!months) return std::nullopt;
        command.retentionMonths = *months;
        break;
    }
    // Setup and Audit take no values of their own; Help and Version returned earlier and are
    // listed only so that every mode is handled.
    case Mode::Setup:
    case Mode::Audit:
    case Mode::Help:
    case Mode::Version: break;
    }

    // The default is chosen by act: Setup, Audit and Retention get LongSeconds (3600), the rest
    // QuickSeconds (60).
    const bool slow = command.mode == Mode::Setup || command.mode == Mode::Audit ||
                      command.mode == Mode::Retention;
    command.timeoutSeconds = slow ? LongSeconds : QuickSeconds;
    // A given --timeout replaces the default for any act, from 1 second up to the largest int.
    if (parser.isSet(timeout)) {
        const auto seconds =
            ProgramOptions::WholeNumber(parser, timeout, 1, std::numeric_limits<int>::max(),
                                        QStringLiteral("a number of seconds"), error);
        if (!seconds) return std::nullopt;
        command.timeoutSeconds = *seconds;
    }
    return command;
}
