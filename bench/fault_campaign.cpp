// The fault campaign: many whole updates against the simulated unit with faults drawn from a
// seed, each run in processes of its own: the window's run, and zidari-flash --verify at the
// corrupted-byte rate where the protocol's own checks are fooled. A run reported as flashed
// must leave the exact image in the flash; a failed run must end cleanly. Prints a table by
// fault and rate.
//
//   fault_campaign [--runs-per-case N] [--corruption-runs M] [--seed S] [--parallel P]
//                  [--only NAME]
// M runs (at least N) of the corrupted-byte cases at 1e-4 and 1e-5, the rates whose outcome per
// update matters most.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <memory>

#include "flashprocess.h"
#include "image.h"
#include "runtexts.h"
#include "simprocess.h"

namespace {

constexpr int ImageSize = 32768; // a whole update: 63 blocks and block 0, all eight sectors
constexpr int Checksums = (ImageSize - 512 + 511) / 512 + 1; // block 0's is the last
constexpr int RunTimeoutMs = 240000;

struct Case {
    QString fault;
    QString rate; // the rate or the detail of the fault, for the table
    QStringList arguments;
    bool corruption = false; // a corrupted-byte case at 1e-4 or 1e-5
    bool verify = false;     // zidari-flash --verify instead of the window
};

enum class Outcome {
    Success,
    CleanFailure,
    ChecksumBlind,    // two corrupted bytes of a block that the plain-sum checksum cannot see
    CommandBlind,     // a command that reached the unit with other parameters than were sent
    CaughtByReadBack, // failed by --verify: the flash differed from the image
    FalseSuccess,
    UncleanFailure,
    Crash,
    Hang
};

struct Tally {
    int runs = 0;
    QMap<Outcome, int> outcomes;
    QStringList notes;
};

QString simPath() { return QStringLiteral(ZIDARI_SIM_PATH); }
QString runnerPath() { return QStringLiteral(FAULT_RUN_PATH); }

// The cases of one round, drawn from `random`.
QList<Case> drawCases(QRandomGenerator& random) {
    QList<Case> cases;
    const QList<QPair<QString, QString>> rates = {
        {"1e-6", "0.000001"}, {"1e-5", "0.00001"}, {"1e-4", "0.0001"}, {"1e-3", "0.001"}};
    const QString seed = QString::number(random.generate());
    for (const auto& [label, p] : rates) {
        const bool corruption = label == "1e-4" || label == "1e-5";
        cases << Case{
            "received byte corrupted", label, {"--rx-corrupt", p, "--seed", seed}, corruption};
        cases << Case{
            "sent byte corrupted", label, {"--tx-corrupt", p, "--seed", seed}, corruption};
        cases << Case{"sent byte dropped", label, {"--tx-drop", p, "--seed", seed}};
        cases << Case{"noise after a sent byte", label, {"--noise", p, "--seed", seed}};
    }
    // Where the boot loader's plain-sum checksum and its unchecked commands let a wrong image
    // through: zidari-flash reads the flash back.
    cases << Case{"received byte corrupted, --verify",
                  "1e-3",
                  {"--rx-corrupt", "0.001", "--seed", seed},
                  false,
                  true};
    cases << Case{"sent byte corrupted, --verify",
                  "1e-3",
                  {"--tx-corrupt", "0.001", "--seed", seed},
                  false,
                  true};
    const QStringList commands = {"W", "P", "C", "M", "U", "E", "I", "A", "J", "K"};
    const QString command = commands[random.bounded(int(commands.size()))];
    const QList<int> codes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    const QString n = QString::number(
        1 + random.bounded(
                command == "W" || command == "P" || command == "C" || command == "M" ? 10 : 1));
    cases << Case{
        "failure code on a command",
        command,
        {"--fail",
         QString("%1:%2:%3").arg(command, n).arg(codes[random.bounded(int(codes.size()))])}};
    cases << Case{"command ignored", command, {"--ignore", QString("%1:%2").arg(command, n)}};
    const int block = 1 + random.bounded(Checksums);
    cases << Case{"RESEND on a checksum",
                  block == Checksums ? "block 0" : "other block",
                  {"--fail", QString("SUM:%1:0").arg(block)}};
    cases << Case{
        "adapter vanishes", "mid-run", {"--vanish-after", QString::number(8 + random.bounded(50))}};
    cases << Case{"unit dead", "-", {"--dead"}};
    cases << Case{"wrong part identification", "-", {"--part-id", "327442"}};
    return cases;
}

struct Running {
    Case what;
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<QProcess> sim, runner;
    QElapsedTimer clock;
};

// Whether the flash differs from the image only where two or more corrupted bytes of one
// block add up to the image's own sum: what the boot loader's plain-sum checksum cannot see.
bool checksumBlind(const QByteArray& image, const QByteArray& flash) {
    bool any = false;
    for (int offset = 0; offset < image.size(); offset += 512) {
        const QByteArray want = image.mid(offset, 512), got = flash.mid(offset, want.size());
        if (want == got) continue;
        int wrong = 0;
        quint32 a = 0, b = 0;
        for (int i = 0; i < want.size(); ++i) {
            wrong += want[i] != got[i];
            a += uchar(want[i]);
            b += uchar(got[i]);
        }
        if (wrong < 2 || a != b) return false;
        any = true;
    }
    return any;
}

// Whether the unit received a command that the program never sends: a corrupted byte turned it
// into another one. No command carries a checksum, and with the echo off the program cannot see
// what the unit understood; a write to another RAM address, say, leaves the copy and the compare
// working on the stale buffer, and both agree.
bool commandChanged(const QString& transcriptPath, const QByteArray& image) {
    QSet<QByteArray> sent;
    for (const QByteArray& unit : SuccessfulDialogue(image, true))
        sent << unit;
    for (const QJsonObject& entry : ReadJsonLines(transcriptPath))
        if (entry["kind"].toString() == "command" &&
            !sent.contains(entry["bytes"].toString().toLatin1()))
            return true;
    return false;
}

// What the face showed at the end of a run, in the window's terms: zidari-flash shows its log
// and its exit status, and its port and controls are those of a process that has ended.
QJsonObject faceOutcome(QProcess& runner, bool verify) {
    const QByteArray out = runner.readAllStandardOutput();
    if (!verify) return QJsonDocument::fromJson(out.trimmed().split('\n').last()).object();
    const QStringList log = QString::fromLocal8Bit(out).split('\n');
    QJsonObject outcome;
    outcome["lit"] = runner.exitCode() == 0;
    outcome["log"] = QJsonArray::fromStringList(log);
    outcome["status"] = runner.exitCode() == 1 ? RunText::FailedStatus : "";
    outcome["controls"] = true;
    outcome["portOpen"] = false;
    outcome["inProgress"] = false;
    outcome["messageBoxes"] = QJsonArray();
    return outcome;
}

Outcome judge(Running& run, const QByteArray& image, QString& note) {
    if (run.runner->state() != QProcess::NotRunning) {
        note = "hung: " + run.what.arguments.join(' ');
        return Outcome::Hang;
    }
    const bool exited = run.runner->exitStatus() == QProcess::NormalExit;
    const int status = run.runner->exitCode();
    if (!exited || (run.what.verify ? status > 1 : status != 0)) {
        note = "crashed: " + run.what.arguments.join(' ');
        return Outcome::Crash;
    }
    run.sim->terminate();
    run.sim->waitForFinished(5000);
    QFile dumpFile(run.dir->filePath("dump"));
    const QByteArray flash = dumpFile.open(QIODevice::ReadOnly) ? dumpFile.readAll() : QByteArray();
    const QJsonObject outcome = faceOutcome(*run.runner, run.what.verify);
    QStringList log;
    for (const QJsonValue& line : outcome["log"].toArray())
        log << line.toString();
    while (!log.isEmpty() && log.last().isEmpty())
        log.removeLast();

    const QString complete = QString(RunText::ProgrammingComplete).trimmed();
    const bool flashed = outcome["lit"].toBool() && log.contains(complete);
    if (flashed) {
        if (flash.left(image.size()) == image) return Outcome::Success;
        // The read-back is there to leave the protocol's limits no way through.
        if (run.what.verify) {
            note = "false success despite --verify: " + run.what.arguments.join(' ');
            return Outcome::FalseSuccess;
        }
        if (checksumBlind(image, flash)) return Outcome::ChecksumBlind;
        if (commandChanged(run.dir->filePath("transcript"), image)) {
            note = "command changed on the line: " + run.what.arguments.join(' ');
            return Outcome::CommandBlind;
        }
        note = "false success: " + run.what.arguments.join(' ');
        return Outcome::FalseSuccess;
    }
    // The failure report: "[ERROR] " and the message, the last command, and the plea to
    // reflash. A last command that ends in a line end leaves an empty line before the plea.
    QStringList report = log.mid(log.size() - 4);
    if (report.size() == 4 && report[2].isEmpty()) report.removeAt(2);
    report = report.mid(report.size() - 3);
    const bool reported = report.size() == 3 && report[0].startsWith(RunText::Error) &&
                          report[1].startsWith(RunText::LastCommand) &&
                          report[2] == RunText::PleaseReflash;
    const bool clean = reported && outcome["controls"].toBool() && !outcome["portOpen"].toBool() &&
                       !outcome["inProgress"].toBool() &&
                       outcome["status"].toString() == RunText::FailedStatus &&
                       outcome["messageBoxes"].toArray().isEmpty();
    const bool readBackDiffered =
        !report.isEmpty() &&
        report[0].startsWith(RunText::Error + QString(RunText::ReadBackDiffers));
    if (clean && readBackDiffered) {
        if (flash.left(image.size()) == image) {
            note = "read-back found a difference the flash does not have: " +
                   run.what.arguments.join(' ');
            return Outcome::CleanFailure;
        }
        return Outcome::CaughtByReadBack;
    }
    if (clean) return Outcome::CleanFailure;
    note = "unclean failure: " + run.what.arguments.join(' ') + " | " +
           log.mid(log.size() - 4).join(" / ");
    return Outcome::UncleanFailure;
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    int perCase = 10, corruptionRuns = 0, parallel = 4;
    quint32 seed = 2026;
    QString only;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--runs-per-case")
            perCase = args[i + 1].toInt();
        else if (args[i] == "--corruption-runs")
            corruptionRuns = args[i + 1].toInt();
        else if (args[i] == "--seed")
            seed = args[i + 1].toUInt();
        else if (args[i] == "--parallel")
            parallel = args[i + 1].toInt();
        else if (args[i] == "--only")
            only = args[i + 1];
    }

    // The runner finds the image beside itself.
    const QString imagePath = QFileInfo(runnerPath()).dir().filePath("DUZIZU.rad");
    const QByteArray image = MakeImage(ImageSize, seed);
    WriteFile(imagePath, image);

    QRandomGenerator random(seed);
    QList<Case> pending;
    for (int round = 0; round < qMax(perCase, corruptionRuns); ++round)
        for (const Case& c : drawCases(random))
            if ((round < perCase || (c.corruption && round < corruptionRuns)) &&
                (only.isEmpty() || c.fault.contains(only)))
                pending << c;

    QMap<QString, Tally> table;
    QList<std::shared_ptr<Running>> running;
    QElapsedTimer total;
    total.start();
    const int count = int(pending.size());
    int done = 0;
    while (!pending.isEmpty() || !running.isEmpty()) {
        while (!pending.isEmpty() && running.size() < parallel) {
            auto run = std::make_shared<Running>();
            run->what = pending.takeFirst();
            run->dir = std::make_unique<QTemporaryDir>();
            const QString link = run->dir->filePath("com");
            run->sim = std::make_unique<QProcess>();
            run->sim->start(simPath(), QStringList{"--link", link, "--no-pace", "--dump",
                                                   run->dir->filePath("dump"), "--transcript",
                                                   run->dir->filePath("transcript")} +
                                           run->what.arguments);
            for (int i = 0; i < 200 && !QFile::exists(link); ++i)
                QThread::msleep(5);
            run->runner = std::make_unique<QProcess>();
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert("ZIDARI_COM1", link);
            env.insert("QT_QPA_PLATFORM", "offscreen");
            env.insert("XDG_STATE_HOME", run->dir->filePath("state"));
            run->runner->setProcessEnvironment(env);
            if (run->what.verify)
                run->runner->start(FlashPath(), {"--port", link, "--image", imagePath, "--verify"});
            else
                run->runner->start(runnerPath(), {});
            run->clock.start();
            running << run;
        }
        QThread::msleep(50);
        for (qsizetype i = running.size() - 1; i >= 0; --i) {
            Running& run = *running[i];
            const bool finished =
                run.runner->state() == QProcess::NotRunning || run.runner->waitForFinished(0);
            if (!finished && run.clock.elapsed() < RunTimeoutMs) continue;
            QString note;
            const Outcome outcome = judge(run, image, note);
            if (run.runner->state() != QProcess::NotRunning) run.runner->kill();
            run.runner->waitForFinished(2000);
            run.sim->kill();
            run.sim->waitForFinished(2000);
            Tally& tally = table[run.what.fault + "\t" + run.what.rate];
            ++tally.runs;
            ++tally.outcomes[outcome];
            if (!note.isEmpty()) tally.notes << note;
            running.removeAt(i);
            std::fprintf(stderr, "\r%d/%d runs", ++done, count);
        }
    }
    std::fprintf(stderr, "\n");
    QFile::remove(imagePath);

    std::printf("| fault | rate or detail | runs | successes | clean failures | caught by the "
                "read-back | checksum-blind successes | command-blind successes | false "
                "successes | unclean failures | crashes or hangs |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
    int bad = 0;
    for (auto it = table.cbegin(); it != table.cend(); ++it) {
        const Tally& t = it.value();
        const QStringList key = it.key().split('\t');
        std::printf(
            "| %s | %s | %d | %d | %d | %d | %d | %d | %d | %d | %d |\n", qPrintable(key[0]),
            qPrintable(key[1]), t.runs, t.outcomes.value(Outcome::Success),
            t.outcomes.value(Outcome::CleanFailure), t.outcomes.value(Outcome::CaughtByReadBack),
            t.outcomes.value(Outcome::ChecksumBlind), t.outcomes.value(Outcome::CommandBlind),
            t.outcomes.value(Outcome::FalseSuccess), t.outcomes.value(Outcome::UncleanFailure),
            t.outcomes.value(Outcome::Crash) + t.outcomes.value(Outcome::Hang));
        bad += t.outcomes.value(Outcome::FalseSuccess) + t.outcomes.value(Outcome::UncleanFailure) +
               t.outcomes.value(Outcome::Crash) + t.outcomes.value(Outcome::Hang);
    }
    std::printf("\n%d runs in %.1f minutes, seed %u, image of %d bytes, %d at a time.\n", count,
                double(total.elapsed()) / 60000, seed, ImageSize, parallel);
    for (auto it = table.cbegin(); it != table.cend(); ++it)
        for (const QString& note : it.value().notes)
            std::printf("- %s\n", qPrintable(note));
    return bad == 0 ? 0 : 1;
}
