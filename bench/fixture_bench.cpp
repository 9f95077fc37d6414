// Fixtures side by side in one process: eight fixtures, each a station on its own simulated
// unit (8 KiB at 38400 bit/s, paced), against one fixture alone; and two healthy fixtures next
// to one whose unit floods the line and one whose adapter is pulled mid-run. A unit's time is
// its record's, from its first answer to its verdict. Prints the figures as Markdown; the exit
// status says whether the slowest fixture kept 0.98 of the lone one's pace in both.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "fixture.h"
#include "image.h"
#include "simprocess.h"

namespace {

constexpr double Allowed = 0.98;
constexpr int Rounds = 3;

// One fixture and its simulated unit; the face keeps only the first verdict.
struct Position {
    Position(const QStringList& simArguments, const QString& image) : sim(simArguments) {
        UpdateRun::Options options;
        options.device = sim.link();
        options.imagePath = image;
        options.baudRate = 38400;
        options.waiting = Link::Waiting::OnArrival;
        fixture = std::make_unique<Fixture>(options);
        QObject::connect(fixture.get(), &Fixture::verdict, &face, [this](const UnitVerdict& v) {
            if (!done) done = v;
        });
    }
    SimProcess sim;
    QObject face; // where the verdicts are heard: this thread
    std::optional<UnitVerdict> done;
    std::unique_ptr<Fixture> fixture;
};

struct Round {
    std::vector<double> healthySeconds; // each healthy unit's time
    bool allFlashed = true;
};

// One round: `healthy` fixtures and the troubled ones, all started at once; returns when every
// healthy unit has its verdict.
Round round(int healthy, const QList<QStringList>& troubled, const QString& image) {
    std::vector<std::unique_ptr<Position>> positions, trouble;
    for (int i = 0; i < healthy; ++i)
        positions.push_back(std::make_unique<Position>(QStringList{}, image));
    for (const QStringList& arguments : troubled)
        trouble.push_back(std::make_unique<Position>(arguments, image));
    for (auto& p : trouble)
        p->fixture->Start();
    for (auto& p : positions)
        p->fixture->Start();
    const bool allDone = QTest::qWaitFor(
        [&] {
            return std::all_of(positions.begin(), positions.end(),
                               [](const auto& p) { return p->done.has_value(); });
        },
        300000);
    Round result;
    result.allFlashed = allDone;
    for (auto& p : positions) {
        if (!p->done || !p->done->passed()) {
            result.allFlashed = false;
            continue;
        }
        result.healthySeconds.push_back(double(p->done->record.durationMs) / 1000.0);
    }
    return result;
}

double mean(const std::vector<double>& values) {
    double sum = 0;
    for (double v : values)
        sum += v;
    return values.empty() ? 0 : sum / double(values.size());
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const QString image = dir.filePath("DUZIZU.rad");
    WriteFile(image, MakeImage(8192, 2029));

    bool allFlashed = true;
    std::vector<double> alone, slowestOfEight, slowestBesideTrouble;
    for (int r = 0; r < Rounds; ++r) {
        const Round one = round(1, {}, image);
        const Round eight = round(8, {}, image);
        const Round beside = round(2, {{"--flood-after", "12"}, {"--vanish-after", "40"}}, image);
        allFlashed = allFlashed && one.allFlashed && eight.allFlashed && beside.allFlashed;
        if (!one.healthySeconds.empty()) alone.push_back(one.healthySeconds.front());
        if (!eight.healthySeconds.empty())
            slowestOfEight.push_back(
                *std::max_element(eight.healthySeconds.begin(), eight.healthySeconds.end()));
        if (!beside.healthySeconds.empty())
            slowestBesideTrouble.push_back(
                *std::max_element(beside.healthySeconds.begin(), beside.healthySeconds.end()));
    }
    const double lone = mean(alone), eight = mean(slowestOfEight),
                 beside = mean(slowestBesideTrouble);
    const double eightPace = eight > 0 ? lone / eight : 0;
    const double besidePace = beside > 0 ? lone / beside : 0;
    std::printf("| figure | value |\n|---|---|\n");
    std::printf("| one fixture alone, an 8 KiB unit at 38400 bit/s | %.2f s |\n", lone);
    std::printf("| eight fixtures in one process at once: the slowest | %.2f s, pace %.3f of "
                "the lone one (at least %.2f) |\n",
                eight, eightPace, Allowed);
    std::printf("| two healthy fixtures beside a unit flooding the line and an adapter pulled "
                "mid-run: the slower | %.2f s, pace %.3f (at least %.2f) |\n",
                beside, besidePace, Allowed);
    const bool ok = allFlashed && eightPace >= Allowed && besidePace >= Allowed;
    std::printf("\n%s\n", ok ? "Within the goal." : "OUTSIDE THE GOAL.");
    std::printf("\nMeans of %d rounds; every unit started in its firmware and got [FLASH] first. "
                "A unit's time is its record's: from its first answer to its verdict.\n",
                Rounds);
    return ok ? 0 : 1;
}
