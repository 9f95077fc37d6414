/*
 * Shares the command-line checks of every program: adding and reading the help and version
 * options, spotting them in raw argv before a display exists, and vetting option values.
 * AddStandard must run before the parser processes the arguments so that AskedFor can find its
 * options; AskedBeforeDisplay needs no parser.
 */
#include "programoptions.h"

namespace ProgramOptions {

Standard AddStandard(QCommandLineParser& parser, const QString& helpSays,
                     const QString& versionSays) {
    // -? is a name of the help option itself, so AskedFor's single check of help covers -h, --help
    // and -?.
    Standard standard{QCommandLineOption({"h", "help", "?"}, helpSays),
                      QCommandLineOption("help-all", QStringLiteral("The same as --help.")),
                      QCommandLineOption({"v", "version"}, versionSays)};
    parser.addOptions({standard.help, standard.helpAll, standard.version});
    return standard;
}

Asked AskedFor(const QCommandLineParser& parser, const Standard& standard) {
    if (parser.isSet(standard.help) || parser.isSet(standard.helpAll)) return Asked::Help;
    if (parser.isSet(standard.version)) return Asked::Version;
    return Asked::Nothing;
}

Asked AskedBeforeDisplay(int argc, char* argv[]) {
    // The scan starts at 1 to skip the program name. The first help or version word wins, and only
    // exact spellings count, so a clustered "-hv" is not seen.
    for (int i = 1; i < argc; ++i) {
        const QByteArray argument(argv[i]);
        if (argument == "--help" || argument == "-h" || argument == "-?" ||
            argument == "--help-all")
            return Asked::Help;
        if (argument == "--version" || argument == "-v") return Asked::Version;
    }
    return Asked::Nothing;
}

QString ValueTrouble(const QCommandLineParser& parser,
                     std::initializer_list<const QCommandLineOption*> options, Blank blank,
                     std::initializer_list<const QCommandLineOption*> repeatable) {
    for (const QCommandLineOption* option : options) {
        if (!parser.isSet(*option)) continue;
        const QString name = option->names().first();
        const QStringList values = parser.values(*option);
        // With Blank::WhiteSpace, a value of "  " counts as empty; with Blank::Empty it is taken
        // as given.
        for (const QString& value : values)
            if ((blank == Blank::WhiteSpace ? value.trimmed() : value).isEmpty())
                return QStringLiteral("--%1 needs a value, not an empty one").arg(name);
        if (std::find(repeatable.begin(), repeatable.end(), option) != repeatable.end()) continue;
        // Repeats of one same value pass: "a", "a" gives a count of 2 against a size of 2. "a",
        // "b" gives 1 against 2 and is refused.
        if (values.size() > 1 && values.count(values.first()) != values.size())
            return QStringLiteral("--%1 is given twice with different values (%2)")
                .arg(name, values.join(QStringLiteral(", ")));
    }
    return {};
}

std::optional<int> WholeNumber(const QCommandLineParser& parser, const QCommandLineOption& option,
                               int least, int most, const QString& what, QString& error) {
    bool ok = false;
    // toInt fails on empty, non-numeric or out-of-range text, so ok covers those cases before the
    // range check. With least 1 and most 10, the value "12" is refused.
    const int number = parser.value(option).toInt(&ok);
    if (ok && number >= least && number <= most) return number;
    error = QStringLiteral("--%1 takes %2, not %3")
                .arg(option.names().first(), what, parser.value(option));
    return std::nullopt;
}

std::optional<int> OneOf(const QCommandLineParser& parser, const QCommandLineOption& option,
                         const QList<int>& allowed) {
    bool ok = false;
    const int number = parser.value(option).toInt(&ok);
    // No error text is made here, unlike WholeNumber: the caller words it.
    if (ok && allowed.contains(number)) return number;
    return std::nullopt;
}

} // namespace ProgramOptions
