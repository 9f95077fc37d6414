/*
 * Checks the shared command-line helpers against a `QCommandLineParser` built from real argument
 * lists. Each `Parsed` parses its arguments behind a leading program name and adds three test
 * options after the standard help and version ones. The table-driven slots then compare `AskedFor`
 * followed by `ValueTrouble`, `AskedBeforeDisplay` on a raw argv, `WholeNumber`, `OneOf` and
 * `ExitStatusText` against exact expected answers or messages.
 */
#include <QCommandLineParser>
#include <QTest>

#include <limits>
#include <vector>

#include "exitstatustable.h"
#include "programoptions.h"

// The command-line rules zidari-flash and zidari-release share, on a parser of their shape: a
// single-valued option, one given once per value, and a number.
class TestProgramOptions : public QObject {
    Q_OBJECT

    struct Parsed {
        QCommandLineParser parser;
        // Members are built in declaration order, so `parser` already exists when the
        // constructor's init list hands it to `AddStandard` to fill this field.
        ProgramOptions::Standard standard;
        // Each option takes a value. The third argument is only the value's name in help text.
        QCommandLineOption name{"name", "", "value"};
        QCommandLineOption each{"each", "", "value"};
        QCommandLineOption number{"number", "", "n"};

        // "program" is put in front because the parser treats the first argument as the program's
        // name. A parse error fails the test with the parser's own text.
        explicit Parsed(const QStringList& arguments)
            : standard(ProgramOptions::AddStandard(parser, "help", "version")) {
            parser.addOptions({name, each, number});
            QVERIFY2(parser.parse(QStringList{"program"} + arguments),
                     qPrintable(parser.errorText()));
        }
    };

private slots:
    // Help and the version come before any value is looked at; then an empty value, or one
    // given twice differently, is refused with the option's name.
    void aCommandLineIsAnsweredInTheSharedOrder_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("spacesAreEmpty");
        QTest::addColumn<QString>("answer");
        // The refusal for an empty `--name`. Several rows expect it, including the one where
        // `--number` is empty as well.
        const QString empty = "--name needs a value, not an empty one";
        QTest::newRow("help over an empty value")
            << QStringList{"--help", "--name", ""} << false << "help";
        QTest::newRow("-? is help") << QStringList{"-?"} << false << "help";
        QTest::newRow("--help-all is help") << QStringList{"--help-all"} << false << "help";
        QTest::newRow("version over a value given twice")
            << QStringList{"-v", "--name", "a", "--name", "b"} << false << "version";
        QTest::newRow("help over version") << QStringList{"--version", "-h"} << false << "help";
        QTest::newRow("an empty value") << QStringList{"--name", ""} << false << empty;
        // With `Blank::Empty`, two spaces are a value and pass. The next row, with
        // `Blank::WhiteSpace`, refuses the same input.
        QTest::newRow("spaces taken as given") << QStringList{"--name", "  "} << false << "";
        QTest::newRow("spaces as empty") << QStringList{"--name", "  "} << true << empty;
        QTest::newRow("twice alike") << QStringList{"--name", "a", "--name", "a"} << false << "";
        QTest::newRow("twice differently") << QStringList{"--name", "a", "--name", "b"} << false
                                           << "--name is given twice with different values (a, b)";
        QTest::newRow("once per value") << QStringList{"--each", "a", "--each", "b"} << false << "";
        QTest::newRow("an empty one of several")
            << QStringList{"--each", "a", "--each", " "} << true
            << "--each needs a value, not an empty one";
        // `--number` comes first on the command line, yet `--name` is reported. The options are
        // checked in the order of the list passed to `ValueTrouble` (name, each, number), not the
        // order they were typed.
        QTest::newRow("the program's order of options")
            << QStringList{"--number", "", "--name", ""} << false << empty;
    }
    void aCommandLineIsAnsweredInTheSharedOrder() {
        QFETCH(QStringList, arguments);
        QFETCH(bool, spacesAreEmpty);
        QFETCH(QString, answer);
        Parsed parsed(arguments);
        QString given;
        // Values are looked at only on `Nothing`, which is how help and version win over empty or
        // conflicting values in the rows above.
        switch (ProgramOptions::AskedFor(parsed.parser, parsed.standard)) {
        case ProgramOptions::Asked::Help: given = "help"; break;
        case ProgramOptions::Asked::Version: given = "version"; break;
        case ProgramOptions::Asked::Nothing:
            // The last argument lists `each` as the option that may be given once per value.
            // `name` given twice must repeat the same value, as the "twice alike" and "twice
            // differently" rows show.
            given = ProgramOptions::ValueTrouble(
                parsed.parser, {&parsed.name, &parsed.each, &parsed.number},
                spacesAreEmpty ? ProgramOptions::Blank::WhiteSpace : ProgramOptions::Blank::Empty,
                {&parsed.each});
            break;
        }
        QCOMPARE(given, answer);
    }

    // A window program answers before it opens a display: the first question on its command
    // line, without a parser.
    void aWindowProgramAnswersTheFirstQuestion_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<ProgramOptions::Asked>("asked");
        using Asked = ProgramOptions::Asked;
        QTest::newRow("nothing") << QStringList{"--line", "a.ini"} << Asked::Nothing;
        QTest::newRow("help after an option")
            << QStringList{"--line", "a.ini", "-?"} << Asked::Help;
        QTest::newRow("--help-all") << QStringList{"--help-all"} << Asked::Help;
        QTest::newRow("version first") << QStringList{"-v", "--help"} << Asked::Version;
        QTest::newRow("help first") << QStringList{"-h", "--version"} << Asked::Help;
        // `--line=-h` is a single argument with its value attached, so the `-h` inside it is not
        // read as a question.
        QTest::newRow("a value is no question") << QStringList{"--line=-h"} << Asked::Nothing;
    }
    void aWindowProgramAnswersTheFirstQuestion() {
        QFETCH(QStringList, arguments);
        QFETCH(ProgramOptions::Asked, asked);
        // Builds an argv the way `main` receives one, program name first. `bytes` owns the
        // storage, and it is not changed after the pointers are taken, so they stay valid for the
        // call.
        QList<QByteArray> bytes{"program"};
        for (const QString& argument : arguments)
            bytes << argument.toLocal8Bit();
        std::vector<char*> argv;
        for (QByteArray& argument : bytes)
            argv.push_back(argument.data());
        QCOMPARE(ProgramOptions::AskedBeforeDisplay(int(argv.size()), argv.data()), asked);
    }

    // A number is taken within its bounds, ends included, and refused with what it takes.
    void aNumberIsTakenWithinItsBounds_data() {
        QTest::addColumn<QString>("value");
        QTest::addColumn<int>("most");
        QTest::addColumn<int>("taken"); // 0: refused
        // The largest `int` as the upper bound. The row after it is one beyond and must be refused
        // rather than wrapped.
        const int any = std::numeric_limits<int>::max();
        QTest::newRow("the least") << "1" << 8 << 1;
        QTest::newRow("the most") << "8" << 8 << 8;
        QTest::newRow("below") << "0" << 8 << 0;
        QTest::newRow("above") << "9" << 8 << 0;
        QTest::newRow("negative") << "-3" << 8 << 0;
        QTest::newRow("no number") << "eight" << 8 << 0;
        QTest::newRow("a fraction") << "2.5" << 8 << 0;
        QTest::newRow("the largest int") << "2147483647" << any << any;
        QTest::newRow("beyond an int") << "2147483648" << any << 0;
    }
    void aNumberIsTakenWithinItsBounds() {
        QFETCH(QString, value);
        QFETCH(int, most);
        QFETCH(int, taken);
        Parsed parsed({"--number", value});
        QString error;
        const auto number = ProgramOptions::WholeNumber(parsed.parser, parsed.number, 1, most,
                                                        "a number of things", error);
        // `value_or(0)` turns a refusal into 0. No row expects 0 to be taken, since the least
        // bound here is 1.
        QCOMPARE(number.value_or(0), taken);
        // On refusal, the message names the option and the caller's description and quotes the raw
        // value. For example: "--number takes a number of things, not 9".
        QCOMPARE(error,
                 taken ? QString()
                       : QStringLiteral("--number takes a number of things, not %1").arg(value));
    }

    // A value from a list is taken only when it is on the list.
    void aValueFromAListIsOneOfIt() {
        const QList<int> rates{9600, 38400};
        const Parsed given({"--number", "38400"});
        QCOMPARE(ProgramOptions::OneOf(given.parser, given.number, rates).value_or(0), 38400);
        // The whole value must equal a list entry: "9600x" is refused even though it starts with
        // one, and so is an empty value.
        for (const char* value : {"4800", "9600x", ""}) {
            Parsed parsed({"--number", value});
            QVERIFY(!ProgramOptions::OneOf(parsed.parser, parsed.number, rates));
        }
    }

    // The table of exit statuses as a help text shows it: a row a status, in a column of the
    // program's width.
    void anExitStatusTableIsShownAligned() {
        static constexpr ExitMeaning table[] = {{StatusName(0), "done"},
                                                {StatusName(7), "not released"},
                                                {"128+n", "stopped by signal n"}};
        // With width 7, each label is padded to seven characters and followed by two spaces. So
        // "128+n" gets four spaces after it and "0" gets eight, and every meaning starts in the
        // same column.
        QCOMPARE(ExitStatusText(table, 7), QStringLiteral("Exit status:\n"
                                                          "  0        done\n"
                                                          "  7        not released\n"
                                                          "  128+n    stopped by signal n\n"));
        // Only the first row, at width 3: "0" plus four spaces, that is 3 + 2 − 1.
        QCOMPARE(ExitStatusText(std::span(table, 1), 3),
                 QStringLiteral("Exit status:\n  0    done\n"));
    }
};

// Runs the slots without a GUI application.
QTEST_GUILESS_MAIN(TestProgramOptions)
#include "tst_programoptions.moc"
