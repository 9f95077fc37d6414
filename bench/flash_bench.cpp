// zidari-flash on a production line: a whole update of a 32 KiB image through the paced
// simulated unit at each rate its crystal allows, with and without --verify, and at 38400 a
// whole sector a block (--block-size 4096), against the line's own floor at that rate (every
// byte that crossed, both ways, at its sender's rate, plus the unit's erase and programming
// time). Prints the table as Markdown; the exit status says whether every row flashed byte for
// byte, stayed within 1.05 times its floor (sector blocks: 1.02), used less than 5 % of its
// wall time as CPU time, and whether sector blocks took at most 0.94 of the 512-byte time.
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
constexpr double AllowedSectorRatio = 1.02;
constexpr double AllowedSectorShare = 0.94;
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
    int blockSize = 512;
    double wall = 0, cpu = 0, floor = 0;
    bool flashed = false;
};

Row run(const QByteArray& image, int rate, bool verify, const QString& folder,
        int blockSize = 512) {
    Row row{rate, verify, blockSize};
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
    arguments << "--block-size" << QString::number(blockSize);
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
    for (bool verify : {false, true})
        rows << run(image, 38400, verify, folder.path(), 4096);

    std::printf("| rate | block | read back | wall time | floor | ratio | CPU time | flashed |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    bool ok = true;
    for (const Row& r : rows) {
        const double ratio = r.wall / r.floor;
        const double allowed = r.blockSize == 4096 ? AllowedSectorRatio : AllowedRatio;
        ok = ok && r.flashed && ratio <= allowed && r.cpu <= AllowedCpu * r.wall;
        std::printf("| %d | %d | %s | %.2f s | %.2f s | %.3f | %.2f s (%.1f %%) | %s |\n", r.rate,
                    r.blockSize, r.verify ? "yes" : "no", r.wall, r.floor, ratio, r.cpu,
                    r.cpu / r.wall * 100, r.flashed ? "yes" : "NO");
    }
    const double sectorShare = rows[6].wall / rows[4].wall;
    const double sectorShareVerified = rows[7].wall / rows[5].wall;
    ok = ok && sectorShare <= AllowedSectorShare && sectorShareVerified <= AllowedSectorShare;
    const Row& slow = rows[0];
    const Row& fast = rows[4];
    const Row& fastVerified = rows[5];
    std::printf("\nAt 38400 bit/s an update takes %.0f %% of the time at 9600, %.0f %% with the "
                "read-back. Goals: every row within %.2f times its floor, CPU under %.0f %% of "
                "wall time: %s.\n",
                fast.wall / slow.wall * 100, fastVerified.wall / slow.wall * 100, AllowedRatio,
                AllowedCpu * 100, ok ? "met" : "NOT MET");
    std::printf("\nA whole sector a block (--block-size 4096) at 38400 bit/s takes %.3f of the "
                "512-byte time, %.3f with the read-back (goal: at most %.2f, each within %.2f "
                "of its floor).\n",
                sectorShare, sectorShareVerified, AllowedSectorShare, AllowedSectorRatio);
    return ok ? 0 : 1;
}
