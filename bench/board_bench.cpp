// The station board at work: eight fixtures on one board, 8 KiB units at 38400 bit/s (paced),
// each with an operator who takes a unit out a moment after its verdict shows and plugs the next
// in a second later; against one zidari-flash --station alone for as long. Meanwhile the image
// file is replaced every two seconds (by a copy of the same release, as a deployment script
// does) and the adapters of two more fixtures come and go every second and a half, and a 10 ms
// timer of the window's thread is timed. Also the board's CPU while its eight fixtures wait for
// units. And, with the factory's records database frozen (its processes stopped where they
// stand), eight labels scanned at once for eight units waiting in their fixtures, each named its
// fixture: how long each takes to be decided. Prints the figures as Markdown; the exit status
// says whether the slowest tile kept 0.98 of the lone station's pace, the timer's 99th
// percentile stayed under 5 ms, the idle board used under 2 % CPU, and every label was decided
// within the database's time-out and a second.
#include <QApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include <sys/resource.h>

#include "board.h"
#include "fixturetile.h"
#include "flashprocess.h"
#include "image.h"
#include "line.h"
#include "lineconfig.h"
#include "pgserver.h"
#include "simprocess.h"
#include "testenv.h"

namespace {

constexpr int Fixtures = 8;
constexpr int ComingAndGoing = 2; // fixtures whose adapters come and go
constexpr double AllowedPace = 0.98;
constexpr double AllowedLateMs = 5;
constexpr double AllowedIdleCpu = 0.02;
// An operator's hand: the unit out a moment after its verdict shows (never before the station
// has asked it once whether it is still there, which would make each unit's time a race between
// the two), the next one in a second later.
constexpr int TakeOutAfterMs = 300;
constexpr int PlugAfterMs = 1000;
constexpr int ReplaceImageMs = 2000;
constexpr int ToggleAdapterMs = 1500;
// The records database's time-out (the connection string's connect_timeout), and what a label
// may take beyond it.
constexpr int TimeoutSeconds = 3;
constexpr double AllowedBeyondTimeout = 1.0;

double ownCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Units a minute from the first verdict to the last.
double perMinute(const std::vector<qint64>& at) {
    if (at.size() < 2) return 0;
    return double(at.size() - 1) * 60000.0 / double(at.back() - at.front());
}

struct BoardLine {
    BoardLine(const QString& folder, const QString& image, bool withUnits, int extra = 0) {
        QString ini = QStringLiteral("[line]\nname=Bench\nimage=%1\nbaud=38400\n").arg(image);
        for (int n = 1; n <= Fixtures + extra; ++n) {
            sims.push_back(std::make_unique<SimProcess>(QStringList{"--units", "100000"}));
            if (!withUnits || n > Fixtures) sims.back()->removeUnit();
            ini +=
                QStringLiteral("[fixture%1]\nname=F%1\nport=%2\n").arg(n).arg(sims.back()->link());
        }
        WriteFile(folder + "/line.ini", ini.toUtf8());
        QString error;
        const auto line = LineConfig::Read(folder + "/line.ini", error);
        board = std::make_unique<Board>(*line);
        board->sounds().setMuted(true);
        board->show();
        // The operator types the work order's digits once the gate asks for them.
        if (!QTest::qWaitFor([&] { return board->gateEntry()->isVisible(); }, 10000))
            std::fprintf(stderr, "the gate did not ask for the image's digits\n");
        board->gateEntry()->setText(QString::fromLatin1(
            QCryptographicHash::hash(ReadFile(image), QCryptographicHash::Sha256).toHex().left(8)));
        QTest::keyClick(board->gateEntry(), Qt::Key_Return);
    }
    std::vector<std::unique_ptr<SimProcess>> sims;
    std::unique_ptr<Board> board;
};

} // namespace

int main(int argc, char* argv[]) {
    IsolatedHome home;
    QApplication app(argc, argv);
    const int seconds = argc > 1 ? QString(argv[1]).toInt() : 120;
    QTemporaryDir folder;
    const QString image = folder.filePath("image.rad");
    WriteFile(image, MakeImage(8192, 2030));
    WriteFile(image + ".release", ReadFile(image));

    // One station alone, as a line runs it today.
    std::vector<qint64> lone;
    {
        SimProcess sim({"--units", "100000"});
        FlashProcess flash(ReadFile(image));
        flash.start({"--station", "--port", sim.link(), "--baud", "38400"});
        QElapsedTimer clock;
        clock.start();
        QByteArray out;
        QObject::connect(&flash.process, &QProcess::readyReadStandardOutput, [&] {
            out += flash.process.readAllStandardOutput();
            for (qsizetype at; (at = out.indexOf('\n')) >= 0;) {
                const QByteArray line = out.left(at);
                out.remove(0, at + 1);
                if (!line.startsWith("unit ")) continue;
                lone.push_back(clock.elapsed());
                // Timed with the station as their context: no plug after the line is gone.
                QTimer::singleShot(TakeOutAfterMs, &flash.process, [&sim] { sim.removeUnit(); });
                QTimer::singleShot(TakeOutAfterMs + PlugAfterMs, &flash.process,
                                   [&sim] { sim.plugNextUnit(); });
            }
        });
        ServeEvents(seconds * 1000);
        QObject::disconnect(&flash.process, nullptr, nullptr, nullptr);
        flash.process.terminate();
        flash.process.waitForFinished(10000);
    }

    // Eight fixtures on one board, the image replaced and two adapters coming and going, and
    // the window's thread timed meanwhile.
    std::vector<std::vector<qint64>> verdicts(Fixtures);
    std::vector<double> lateness;
    int units = 0, flashed = 0, replaced = 0, toggled = 0;
    {
        BoardLine line(folder.path(), image, true, ComingAndGoing);
        QElapsedTimer clock;
        clock.start();
        QObject::connect(&line.board->line(), &Line::unitDone, [&](int i, bool passed) {
            if (i >= Fixtures) return;
            verdicts[size_t(i)].push_back(clock.elapsed());
            ++units;
            flashed += passed;
            SimProcess* sim = line.sims[size_t(i)].get();
            QTimer::singleShot(TakeOutAfterMs, line.board.get(), [sim] { sim->removeUnit(); });
            QTimer::singleShot(TakeOutAfterMs + PlugAfterMs, line.board.get(),
                               [sim] { sim->plugNextUnit(); });
        });
        // A deployment script copies the same release over the image: a new file, renamed in.
        QTimer replace;
        QObject::connect(&replace, &QTimer::timeout, [&] {
            const QString copy = image + ".new";
            QFile::remove(copy);
            QFile::copy(image + ".release", copy);
            QFile::remove(image);
            QFile::rename(copy, image);
            ++replaced;
        });
        replace.start(ReplaceImageMs);
        QTimer toggle;
        QObject::connect(&toggle, &QTimer::timeout, [&] {
            for (int i = Fixtures; i < Fixtures + ComingAndGoing; ++i)
                line.sims[size_t(i)]->toggleAdapter();
            ++toggled;
        });
        toggle.start(ToggleAdapterMs);
        QTimer tick;
        tick.setTimerType(Qt::PreciseTimer);
        QElapsedTimer since;
        since.start();
        QObject::connect(&tick, &QTimer::timeout, [&] {
            lateness.push_back(std::max(0.0, double(since.nsecsElapsed()) / 1e6 - 10.0));
            since.restart();
        });
        tick.start(10);
        ServeEvents(seconds * 1000);
        tick.stop();
        replace.stop();
        toggle.stop();
    }

    // The board with eight fixtures and no unit in any.
    double idleCpu = 0;
    const int idleSeconds = 30;
    {
        BoardLine line(folder.path(), image, false);
        ServeEvents(3000);
        const double before = ownCpuSeconds();
        ServeEvents(idleSeconds * 1000);
        idleCpu = (ownCpuSeconds() - before) / idleSeconds;
    }

    // Eight labels at once, with the database frozen: each is claimed here and looked up on a
    // connection of its own, so each waits out its own time-out, side by side.
    std::vector<double> decided;
    QString frozenTrouble;
    {
        PgServer server;
        const EnvGuard passFile("PGPASSFILE", server.passFile());
        if (!server.running() || !server.reset()) {
            frozenTrouble = QStringLiteral("no PostgreSQL server: ") + server.trouble();
        } else {
            // The connection string holds percent signs of its own: it is put in whole.
            QString ini =
                QStringLiteral("[line]\nname=Bench\nimage=%1\nbaud=38400\nimage_sha256=%2\n"
                               "serials=required\n")
                    .arg(image, QString::fromLatin1(QCryptographicHash::hash(
                                                        ReadFile(image), QCryptographicHash::Sha256)
                                                        .toHex())) +
                QStringLiteral("records=") + server.connection(PgServer::Station) +
                QStringLiteral("&connect_timeout=%1\n").arg(TimeoutSeconds);
            std::vector<std::unique_ptr<SimProcess>> sims;
            for (int n = 1; n <= Fixtures; ++n) {
                sims.push_back(std::make_unique<SimProcess>(QStringList{"--no-pace"}));
                ini += QStringLiteral("[fixture%1]\nname=F%1\nport=%2\n")
                           .arg(n)
                           .arg(sims.back()->link());
            }
            WriteFile(folder.filePath("frozen.ini"), ini.toUtf8());
            QString error;
            const auto config = LineConfig::Read(folder.filePath("frozen.ini"), error);
            if (!config) {
                frozenTrouble = error;
            } else {
                Line line(*config);
                // Every unit is in its fixture and waits for its label.
                const bool held = QTest::qWaitFor(
                    [&] {
                        for (int i = 0; i < Fixtures; ++i)
                            if (line.status(i).state != FixtureStatus::State::WaitingForLabel)
                                return false;
                        return true;
                    },
                    60000);
                if (!held || !server.freeze()) {
                    frozenTrouble = QStringLiteral("the units were not held, or the database "
                                                   "could not be frozen");
                } else {
                    decided.assign(Fixtures, -1);
                    QElapsedTimer scanned;
                    QObject::connect(&line, &Line::labelEvent, [&](const LabelEvent& event) {
                        if (event.kind == LabelEvent::Kind::Given && event.fixture >= 0)
                            decided[size_t(event.fixture)] = double(scanned.elapsed()) / 1000;
                    });
                    scanned.start();
                    for (int i = 0; i < Fixtures; ++i) {
                        line.Scan(QStringLiteral("ZD-BENCH-%1").arg(i + 1));
                        line.ChooseFixture(i);
                    }
                    [[maybe_unused]] const bool all = QTest::qWaitFor(
                        [&] { return std::count(decided.begin(), decided.end(), -1.0) == 0; },
                        (TimeoutSeconds + 10) * 1000);
                    server.thaw();
                }
            }
        }
    }
    const double slowestLabel =
        decided.empty() || std::count(decided.begin(), decided.end(), -1.0) > 0
            ? 1e9
            : *std::max_element(decided.begin(), decided.end());

    const double lonePace = perMinute(lone);
    double slowest = 1e9, fastest = 0;
    for (const auto& at : verdicts) {
        slowest = std::min(slowest, perMinute(at));
        fastest = std::max(fastest, perMinute(at));
    }
    std::sort(lateness.begin(), lateness.end());
    const double p99 = lateness.empty() ? 1e9 : lateness[size_t(double(lateness.size()) * 0.99)];
    const double pace = lonePace > 0 ? slowest / lonePace : 0;
    std::printf("| figure | value |\n|---|---|\n");
    std::printf("| one zidari-flash --station alone, 8 KiB units at 38400 bit/s, %d s | %zu "
                "units, %.2f a minute |\n",
                seconds, lone.size(), lonePace);
    std::printf("| %d fixtures on one board, %d s | %d units (%d flashed); %.2f to %.2f a "
                "minute each |\n",
                Fixtures, seconds, units, flashed, slowest, fastest);
    std::printf("| slowest tile against the lone station | %.3f (at least %.2f) |\n", pace,
                AllowedPace);
    std::printf("| lateness of a 10 ms timer in the window's thread while all flash, the image "
                "is replaced %d times and %d adapters come and go %d times, 99th percentile | "
                "%.1f ms (under %.0f ms; worst %.1f ms) |\n",
                replaced, ComingAndGoing, toggled, p99, AllowedLateMs,
                lateness.empty() ? 0.0 : lateness.back());
    std::printf("| CPU of the board with %d fixtures waiting for units | %.2f %% (under %.0f "
                "%%) |\n",
                Fixtures, idleCpu * 100, AllowedIdleCpu * 100);
    if (frozenTrouble.isEmpty())
        std::printf("| %d labels scanned at once, each for its unit waiting in its fixture, the "
                    "records database frozen (a time-out of %d s): the slowest decided after | "
                    "%.2f s (at most %.1f s; fastest %.2f s) |\n",
                    Fixtures, TimeoutSeconds, slowestLabel, TimeoutSeconds + AllowedBeyondTimeout,
                    decided.empty() ? 0.0 : *std::min_element(decided.begin(), decided.end()));
    else
        std::printf("| %d labels scanned at once, the records database frozen | %s |\n", Fixtures,
                    qPrintable(frozenTrouble));
    const bool ok = pace >= AllowedPace && p99 < AllowedLateMs && idleCpu < AllowedIdleCpu &&
                    flashed == units && units > 0 && frozenTrouble.isEmpty() &&
                    slowestLabel <= TimeoutSeconds + AllowedBeyondTimeout;
    std::printf("\n%s\n", ok ? "Within the goal." : "OUTSIDE THE GOAL.");
    std::printf("\nEach operator takes a unit out %.1f s after its verdict shows and plugs the "
                "next in a second later; a unit is an 8 KiB image at 38400 bit/s without "
                "read-back. The image file is replaced by a copy of the same release (removed, "
                "then renamed in) every %d s.\n",
                TakeOutAfterMs / 1000.0, ReplaceImageMs / 1000);
    return ok ? 0 : 1;
}
