#pragma once

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QList>
#include <QString>

#include <initializer_list>
#include <optional>

// The command-line rules every program keeps alike, so that a script meets the same answers
// whichever program it calls.
namespace ProgramOptions {

// -h, --help, -? and --help-all show the help; -v and --version the version.
struct Standard {
    QCommandLineOption help;
    QCommandLineOption helpAll;
    QCommandLineOption version;
};
// The standard options, with the program's own words for what help and version leave undone;
// added to `parser`.
Standard AddStandard(QCommandLineParser& parser, const QString& helpSays,
                     const QString& versionSays);

// A request for help or the version is answered before anything else is looked at: it never
// starts an act, whatever else the command line holds.
enum class Asked { Nothing, Help, Version };
Asked AskedFor(const QCommandLineParser& parser, const Standard& standard);

// For a window program, which answers before it opens a display and so before its parser can
// run: help or the version, whichever the command line names first.
Asked AskedBeforeDisplay(int argc, char* argv[]);

// Whether a value of spaces counts as empty, or is taken as given.
enum class Blank { Empty, WhiteSpace };

// Why the values of `options` cannot be taken, or empty when they can. An empty value is a
// script's mistake, never a wish for the default; an option given twice with different values
// leaves open which one was meant, unless it is one of `repeatable` (given once per value).
QString ValueTrouble(const QCommandLineParser& parser,
                     std::initializer_list<const QCommandLineOption*> options, Blank blank,
                     std::initializer_list<const QCommandLineOption*> repeatable = {});

// The option's value as a whole number from `least` to `most`; nothing when it is not, with
// `error` as "--name takes `what`, not value".
std::optional<int> WholeNumber(const QCommandLineParser& parser, const QCommandLineOption& option,
                               int least, int most, const QString& what, QString& error);

// The option's value when it is one of `allowed`; nothing otherwise, for the caller to say why
// in the words of what limits it.
std::optional<int> OneOf(const QCommandLineParser& parser, const QCommandLineOption& option,
                         const QList<int>& allowed);

} // namespace ProgramOptions
