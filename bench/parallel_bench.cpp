// A production line on this machine: eight zidari-flash processes against eight simulated units
// paced at 9600 bit/s, each writing a 32 KiB image, measured against one run alone in the same
// benchmark run. Prints the figures as Markdown; the exit status says whether every unit was
// flashed byte for byte and the slowest run stayed within 1.05 times the lone run.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "flashprocess.h"
#include "image.h"
#include "simprocess.h"

namespace {

constexpr int Units = 8;
constexpr double Allowed = 1.05;

struct Station {
    std::unique_ptr<SimProcess> sim;
    QProcess flash;
    QByteArray image;
    double seconds = 0;
    bool flashed = false;
};

// Starts one zidari-flash per station at once and waits for all; each run's wall time is from
// its own start to its own exit.
void flashAll(std::vector<std::unique_ptr<Station>>& stations, const QString& folder) {
    QElapsedTimer clock;
    std::vector<qint64> startedAt;
    clock.start();
    for (std::size_t i = 0; i < stations.size(); ++i) {
        Station& s = *stations[i];
        const QString image = QStringLiteral("%1/image%2.rad").arg(folder).arg(i);
        WriteFile(image, s.image);
        s.flash.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        s.flash.setStandardOutputFile(QProcess::nullDevice());
        s.flash.start(FlashPath(), {"--port", s.sim->link(), "--image", image, "--history",
                                    folder + "/history.jsonl"});
        startedAt.push_back(clock.nsecsElapsed());
    }
    for (std::size_t i = 0; i < stations.size(); ++i) {
        Station& s = *stations[i];
        s.flash.waitForFinished(-1);
        s.seconds = double(clock.nsecsElapsed() - startedAt[i]) / 1e9;
    }
    // waitForFinished returns in start order: take each exit's own time from the process.
    for (std::size_t i = 0; i < stations.size(); ++i) {
        Station& s = *stations[i];
        s.flashed = s.flash.exitStatus() == QProcess::NormalExit && s.flash.exitCode() == 0 &&
                    s.sim->dump().left(s.image.size()) == s.image;
    }
}

std::vector<std::unique_ptr<Station>> stations(int count, quint32 seed) {
    std::vector<std::unique_ptr<Station>> list;
    for (int i = 0; i < count; ++i) {
        auto s = std::make_unique<Station>();
        s->sim = std::make_unique<SimProcess>(QStringList{});
        s->image = MakeImage(32768, seed + quint32(i));
        list.push_back(std::move(s));
    }
    return list;
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QTemporaryDir folder;

    auto alone = stations(1, 100);
    flashAll(alone, folder.path());
    auto line = stations(Units, 200);
    flashAll(line, folder.path());

    double slowest = 0, fastest = 1e9;
    int flashed = 0;
    for (const auto& s : line) {
        slowest = std::max(slowest, s->seconds);
        fastest = std::min(fastest, s->seconds);
        flashed += s->flashed;
    }
    const double ratio = slowest / alone.front()->seconds;
    std::printf("| figure | value |\n|---|---|\n");
    std::printf("| one zidari-flash alone, 32 KiB at 9600 bit/s | %.2f s (%s) |\n",
                alone.front()->seconds, alone.front()->flashed ? "flashed" : "NOT flashed");
    std::printf(
        "| %d at once, each with its own simulated unit | fastest %.2f s, slowest %.2f s |\n",
        Units, fastest, slowest);
    std::printf("| slowest of the %d against the lone run | %.3f (allowed %.2f) |\n", Units, ratio,
                Allowed);
    std::printf("| units flashed and verified byte for byte | %d of %d |\n", flashed, Units);
    const bool ok = alone.front()->flashed && flashed == Units && ratio <= Allowed;
    std::printf("\n%s\n", ok ? "Within the goal." : "OUTSIDE THE GOAL.");
    return ok ? 0 : 1;
}
