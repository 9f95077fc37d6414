// A production line of flashing stations: zidari-flash --station on eight simulated fixtures at
// once, each with an operator who takes every unit out as soon as its verdict is shown and
// plugs the next in a second later, for a few minutes; against one station alone for as long.
// Also the CPU a station spends while it waits for a unit. Prints the figures as Markdown; the
// exit status says whether every station's units per minute came within 5 % of the lone one's.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <vector>

#include <unistd.h>

#include "flashprocess.h"
#include "image.h"
#include "simprocess.h"
#include "testenv.h"

namespace {

constexpr int Stations = 8;
constexpr double Allowed = 0.95;
constexpr int PlugAfterMs = 1000;

// CPU seconds a running process has used so far.
double cpuSeconds(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return 0;
    const QList<QByteArray> fields = stat.readAll().split(')').last().split(' ');
    // After the command: state is field 1 here; utime and stime are the 12th and 13th.
    return (fields.value(12).toDouble() + fields.value(13).toDouble()) /
           double(sysconf(_SC_CLK_TCK));
}

struct Station {
    std::unique_ptr<SimProcess> sim;
    std::unique_ptr<FlashProcess> flash;
    QByteArray out;
    int units = 0, flashed = 0;
    std::vector<qint64> verdictsAt; // ms since the line started
};

// Runs `count` stations for `seconds`, each with its operator; the units each completed.
std::vector<std::unique_ptr<Station>> line(int count, int seconds, const QByteArray& image) {
    std::vector<std::unique_ptr<Station>> stations;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < count; ++i) {
        auto s = std::make_unique<Station>();
        s->sim = std::make_unique<SimProcess>(QStringList{"--units", "100000"});
        s->flash = std::make_unique<FlashProcess>(image);
        s->flash->process.setProcessChannelMode(QProcess::SeparateChannels);
        s->flash->start({"--station", "--port", s->sim->link(), "--baud", "38400"});
        Station* station = s.get();
        QObject::connect(&s->flash->process, &QProcess::readyReadStandardOutput, [station, &clock] {
            station->out += station->flash->process.readAllStandardOutput();
            for (qsizetype at; (at = station->out.indexOf('\n')) >= 0;) {
                const QByteArray verdict = station->out.left(at);
                station->out.remove(0, at + 1);
                if (!verdict.startsWith("unit ")) continue;
                ++station->units;
                station->verdictsAt.push_back(clock.elapsed());
                station->flashed += verdict.contains(": FLASHED");
                // The operator: out at once, the next one in a moment later.
                station->sim->removeUnit();
                QTimer::singleShot(PlugAfterMs, [station] { station->sim->plugNextUnit(); });
            }
        });
        stations.push_back(std::move(s));
    }
    ServeEvents(seconds * 1000);
    for (auto& s : stations) {
        QObject::disconnect(&s->flash->process, nullptr, nullptr, nullptr);
        s->flash->process.terminate();
        s->flash->process.waitForFinished(10000);
    }
    return stations;
}

// From the first verdict to the last, so that a unit half done at either end counts for nothing.
double perMinute(const Station& s) {
    if (s.verdictsAt.size() < 2) return 0;
    return double(s.verdictsAt.size() - 1) * 60000.0 /
           double(s.verdictsAt.back() - s.verdictsAt.front());
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? QString(argv[1]).toInt() : 150;
    const QByteArray image = MakeImage(8192, 2028);

    // A station waiting on an empty fixture.
    double waitingCpu = 0;
    const int waitSeconds = argc > 2 ? QString(argv[2]).toInt() : 30;
    {
        SimProcess sim;
        sim.removeUnit();
        FlashProcess flash(image);
        flash.start({"--station", "--port", sim.link()});
        QThread::sleep(2);
        const double before = cpuSeconds(flash.process.processId());
        QThread::sleep(waitSeconds);
        waitingCpu = cpuSeconds(flash.process.processId()) - before;
        flash.process.terminate();
        flash.process.waitForFinished(10000);
    }

    const auto alone = line(1, seconds, image);
    const auto eight = line(Stations, seconds, image);
    const double lone = perMinute(*alone.front());
    double slowest = 1e9, fastest = 0;
    int units = 0, flashed = 0;
    for (const auto& s : eight) {
        slowest = std::min(slowest, perMinute(*s));
        fastest = std::max(fastest, perMinute(*s));
        units += s->units;
        flashed += s->flashed;
    }
    const double ratio = slowest / lone;
    std::printf("| figure | value |\n|---|---|\n");
    std::printf(
        "| one station alone, 8 KiB units at 38400 bit/s, %d s | %d units, %.2f a minute |\n",
        seconds, alone.front()->units, lone);
    std::printf(
        "| %d stations at once, %d s | %d units (%d flashed); %.2f to %.2f a minute each |\n",
        Stations, seconds, units, flashed, slowest, fastest);
    std::printf("| slowest station against the lone one | %.3f (at least %.2f) |\n", ratio,
                Allowed);
    std::printf("| CPU of a station waiting for a unit, %d s | %.2f s (%.2f %%) |\n", waitSeconds,
                waitingCpu, waitingCpu / waitSeconds * 100);
    const bool ok =
        ratio >= Allowed && flashed == units && alone.front()->flashed == alone.front()->units;
    std::printf("\n%s\n", ok ? "Within the goal." : "OUTSIDE THE GOAL.");
    std::printf(
        "\nEach operator takes a unit out as soon as its verdict shows and plugs the next "
        "in a second later; a unit is an 8 KiB image at 38400 bit/s without --verify. "
        "The time between units is the update, the station's wait until the unit has "
        "stopped answering (two probes in a row unanswered for 0.3 s), and the hand-over of the "
        "next.\n");
    return ok ? 0 : 1;
}
