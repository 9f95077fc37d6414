// zidari-flash on a production line: a whole update of a 32 KiB image through the paced
// simulated unit at each rate its crystal allows, with and without --verify, against the line's
// own floor at that rate (every byte that crossed, both ways, at its sender's rate, plus the
// unit's erase and programming time). Prints the table as Markdown; the exit status says
// whether every row flashed byte for byte, stayed within 1.05 times its floor, and used less
// than 5 % of its wall time as CPU time.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>

#include <sys/resource.h>

#include "flashprocess.h"
#include "image.h"
#include "simprocess.h"

namespace {

constexpr double AllowedRatio = 1.05;
constexpr double AllowedCpu = 0.05;

double childrenCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Row {
    int rate = 0;
    bool verify = false;
    double wall = 0, cpu = 0, floor = 0;
    bool flashed = false;
};

Row run(const QByteArray& image, int rate, bool verify, const QString& folder) {
    Row row{rate, verify};
    const QString imagePath = folder + "/image.rad";
    WriteFile(imagePath, image);
    SimProcess sim;
    QProcess flash;
    flash.setStandardOutputFile(QProcess::nullDevice());
    flash.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList arguments{"--port",  sim.link(),           "--image",
                          imagePath, "--history",          folder + "/history.jsonl",
                          "--baud",  QString::number(rate)};
    if (verify) arguments << "--verify";
    // The simulator is reaped only after the measurement, so the children's CPU time that
    // grows meanwhile is zidari-flash's alone.
    const double cpuBefore = childrenCpuSeconds();
    QElapsedTimer clock;
    clock.start();
    flash.start(FlashPath(), arguments);
    flash.waitForFinished(-1);
    row.wall = double(clock.nsecsElapsed()) / 1e9;
    row.cpu = childrenCpuSeconds() - cpuBefore;
    const bool succeeded = flash.exitStatus() == QProcess::NormalExit && flash.exitCode() == 0;
    row.flashed = succeeded && sim.dump().left(image.size()) == image;
    row.floor = sim.floorSeconds();
    return row;
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QTemporaryDir folder;
    const QByteArray image = MakeImage(32768, 2027);

    QList<Row> rows;
    for (int rate : {9600, 19200, 38400})
        for (bool verify : {false, true})
            rows << run(image, rate, verify, folder.path());

    std::printf("| rate | read back | wall time | floor | ratio | CPU time | flashed |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    bool ok = true;
    for (const Row& r : rows) {
        const double ratio = r.wall / r.floor;
        ok = ok && r.flashed && ratio <= AllowedRatio && r.cpu <= AllowedCpu * r.wall;
        std::printf("| %d | %s | %.2f s | %.2f s | %.3f | %.2f s (%.1f %%) | %s |\n", r.rate,
                    r.verify ? "yes" : "no", r.wall, r.floor, ratio, r.cpu, r.cpu / r.wall * 100,
                    r.flashed ? "yes" : "NO");
    }
    const Row& slow = rows[0];
    const Row& fast = rows[4];
    const Row& fastVerified = rows[5];
    std::printf("\nAt 38400 bit/s an update takes %.0f %% of the time at 9600, %.0f %% with the "
                "read-back. Goals: every row within %.2f times its floor, CPU under %.0f %% of "
                "wall time: %s.\n",
                fast.wall / slow.wall * 100, fastVerified.wall / slow.wall * 100, AllowedRatio,
                AllowedCpu * 100, ok ? "met" : "NOT MET");
    return ok ? 0 : 1;
}
