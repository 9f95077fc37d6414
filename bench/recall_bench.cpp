// A recall reaching a factory's lines: two line computers, each a zidari-board (offscreen) with
// four fixtures on paced simulated units, their line files requiring releases from a real
// PostgreSQL server of the benchmark's own, and an operator at each fixture who takes a unit out
// a moment after its tile says so and plugs the next in a second later. Each round a new image
// is released with zidari-release and copied to both computers, every fixture flashes a unit of
// it, and then, a little later each round, the image is recalled with `zidari-release --recall`.
// Timed from the recall's commit to the moment the last of the eight tiles says RECALLED, and to
// the moment both boards' gates say it, as each board writes what it shows to its standard
// output. Prints the figures as Markdown;
// the exit status says whether the slowest fixture of every round stopped within ten seconds,
// and none took a unit after its tile said RECALLED.
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QEventLoop>
#include <QProcess>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "image.h"
#include "pgserver.h"
#include "releaseprocess.h"
#include "simprocess.h"
#include "testenv.h"

namespace {

constexpr int Boards = 2;
constexpr int FixturesEach = 4;
constexpr int Rounds = 10;
constexpr int ImageBytes = 8192;
constexpr double AllowedSeconds = 10;
// The operator's hand, as on the station board's benchmark.
constexpr int TakeOutAfterMs = 300;
constexpr int PlugAfterMs = 1000;
// The recall comes this much later each round after every fixture has flashed a unit, so that
// it finds the fixtures at every point of a unit's cycle.
constexpr int RecallStepMs = 650;
// After the last RECALLED: long enough for every operator to have plugged the next unit in,
// which no fixture may take.
constexpr int WatchAfterMs = 2500;

qint64 now() { return QDateTime::currentMSecsSinceEpoch(); }

QString Sha256Hex(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Serves events until `done` holds or `ms` have passed, asleep between events; whether it holds.
bool ServeUntil(const std::function<bool()>& done, int ms) {
    if (done()) return true;
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done()) loop.quit();
    });
    check.start(20);
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
    return done();
}

// One fixture as its board's output tells it, this round.
struct Tile {
    QString words; // what its tile says now
    int passed = 0, failed = 0;
    qint64 recalledAt = -1; // when its tile said RECALLED after the recall (ms since the epoch)
    bool tookAfterRecall = false;
};

// A line computer: zidari-board over four simulated fixtures, with a state folder of its own;
// what its tiles say is heard as it is written, and its operators act on it.
class BoardProcess {
public:
    BoardProcess(int number, const PgServer& server) : m_number(number) {
        QString ini = QStringLiteral("[line]\nname=Line %1\nimage=%2\nbaud=38400\nrecords=%3\n"
                                     "releases=required\n")
                          .arg(number)
                          .arg(imagePath(), server.connection(PgServer::Station));
        for (int n = 1; n <= FixturesEach; ++n) {
            m_sims.push_back(std::make_unique<SimProcess>(QStringList{"--units", "100000"}));
            ini += QStringLiteral("[fixture%1]\nname=F%1\nport=%2\n")
                       .arg(n)
                       .arg(m_sims.back()->link());
        }
        WriteFile(m_dir.filePath("line.ini"), ini.toUtf8());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("PGPASSFILE", server.passFile());
        env.insert("XDG_STATE_HOME", m_dir.filePath("state"));
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, &m_process,
                         [this] { hear(); });
        m_process.start(QStringLiteral(ZIDARI_BOARD_PATH), {"--line", m_dir.filePath("line.ini")});
    }
    ~BoardProcess() {
        m_process.terminate(); // stops as a confirmed close does
        if (!m_process.waitForFinished(30000)) m_process.kill();
        m_process.waitForFinished(5000);
    }

    // Every simulator runs, and the board has said what each tile shows.
    bool started() const {
        return std::all_of(m_sims.begin(), m_sims.end(),
                           [](const auto& s) { return s->started(); });
    }
    bool saidEveryTile() const {
        return std::all_of(m_tiles.begin(), m_tiles.end(),
                           [](const Tile& t) { return !t.words.isEmpty(); });
    }
    // When its gate said RECALLED after the recall (ms since the epoch), -1 before.
    qint64 heardAt() const { return m_heardAt; }
    Tile& tile(int index) { return m_tiles[size_t(index)]; }
    QString name() const { return QStringLiteral("Line %1").arg(m_number); }
    QString trouble() { return QString::fromLocal8Bit(m_process.readAllStandardError()); }

    // The deployment's copy of the release: written beside, then renamed over the old one.
    bool deploy(const QByteArray& image) {
        QSaveFile file(imagePath());
        return file.open(QIODevice::WriteOnly) && file.write(image) == image.size() &&
               file.commit();
    }
    void newRound() {
        for (Tile& tile : m_tiles)
            tile = Tile{tile.words};
        m_recalling = false;
        m_heardAt = -1;
    }
    void recalling() { m_recalling = true; }

private:
    QString imagePath() const { return m_dir.filePath("release.rad"); }

    // "Line 1: RECALLED: the image ...": the gate's message; "F2: RECALLED (Recalled by
    // engineer1 at ...)": a fixture, then the words of its tile.
    void hear() {
        const qint64 at = now();
        m_out += m_process.readAllStandardOutput();
        for (qsizetype end; (end = m_out.indexOf('\n')) >= 0;) {
            const QString line = QString::fromUtf8(m_out.left(end));
            m_out.remove(0, end + 1);
            const QString name = line.section(QStringLiteral(": "), 0, 0);
            if (name == this->name()) {
                if (m_recalling && m_heardAt < 0 &&
                    line.mid(name.size() + 2).startsWith(QLatin1String("RECALLED")))
                    m_heardAt = at;
                continue;
            }
            const int index = name.mid(1).toInt() - 1;
            if (!name.startsWith('F') || index < 0 || index >= FixturesEach) continue;
            said(index, line.mid(name.size() + 2).section(QStringLiteral(" ("), 0, 0), at);
        }
    }
    void said(int index, const QString& words, qint64 at) {
        Tile& tile = m_tiles[size_t(index)];
        tile.words = words;
        if (words == QLatin1String("PASS")) ++tile.passed;
        if (words == QLatin1String("FAIL")) ++tile.failed;
        if (words == QLatin1String("FLASHING") && tile.recalledAt >= 0) tile.tookAfterRecall = true;
        if (words == QLatin1String("RECALLED") && m_recalling && tile.recalledAt < 0)
            tile.recalledAt = at;
        if (words.endsWith(QLatin1String("TAKE THE UNIT OUT"))) {
            SimProcess* sim = m_sims[size_t(index)].get();
            // Timed with the board as their context: no hand at a fixture after it is gone.
            QTimer::singleShot(TakeOutAfterMs, &m_process, [sim] { sim->removeUnit(); });
            QTimer::singleShot(TakeOutAfterMs + PlugAfterMs, &m_process,
                               [sim] { sim->plugNextUnit(); });
        }
    }

    const int m_number;
    QTemporaryDir m_dir;
    std::vector<std::unique_ptr<SimProcess>> m_sims;
    std::vector<Tile> m_tiles = std::vector<Tile>(FixturesEach);
    bool m_recalling = false;
    qint64 m_heardAt = -1;
    QByteArray m_out;
    QProcess m_process; // last: gone first, with its operators' timers
};

struct Round {
    double slowest = 0, heard = 0; // seconds from the recall's commit
    int passed = 0, failed = 0;
    bool tookAfterRecall = false;
};

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char* argv[]) {
    IsolatedHome home;
    QCoreApplication app(argc, argv);
    PgServer server;
    if (!server.running() || !server.reset()) {
        std::printf("No PostgreSQL server: %s\n", qPrintable(server.trouble()));
        return 1;
    }
    ReleaseProcess engineer(server.connection(PgServer::Engineer), server.passFile());

    std::vector<std::unique_ptr<BoardProcess>> boards;
    for (int n = 1; n <= Boards; ++n)
        boards.push_back(std::make_unique<BoardProcess>(n, server));
    const auto every = [&](const std::function<bool(Tile&)>& holds) {
        for (auto& board : boards)
            for (int i = 0; i < FixturesEach; ++i)
                if (!holds(board->tile(i))) return false;
        return true;
    };
    // Why the benchmark could not go on: what each board's tiles said last, and its errors.
    const auto fail = [&](const QString& what) {
        std::printf("%s.\n", qPrintable(what));
        for (auto& board : boards) {
            QStringList said;
            for (int i = 0; i < FixturesEach; ++i)
                said << QStringLiteral("F%1 %2").arg(i + 1).arg(board->tile(i).words);
            std::printf("%s: %s. %s\n", qPrintable(board->name()), qPrintable(said.join(", ")),
                        qPrintable(board->trouble().trimmed()));
        }
        std::printf("\nOUTSIDE THE GOAL.\n");
        return 1;
    };
    if (!std::all_of(boards.begin(), boards.end(), [](auto& b) { return b->started(); }) ||
        !ServeUntil(
            [&] {
                return std::all_of(boards.begin(), boards.end(),
                                   [](auto& b) { return b->saidEveryTile(); });
            },
            30000))
        return fail("The boards did not start");

    QTemporaryDir releases;
    std::vector<Round> rounds;
    for (int round = 0; round < Rounds; ++round) {
        const auto failRound = [&](const QString& what) {
            return fail(QStringLiteral("Round %1: %2").arg(round + 1).arg(what));
        };
        // A new image each round: a recalled one is never released again.
        const QByteArray image = MakeImage(ImageBytes, 3100 + quint32(round));
        const QString sha256 = Sha256Hex(image);
        const QString file = releases.filePath(QStringLiteral("release-3.%1.rad").arg(round));
        WriteFile(file, image);
        if (engineer.run({file, "--note", QStringLiteral("round %1").arg(round + 1)}) != 0)
            return failRound("zidari-release could not release the image: " + engineer.err);
        for (auto& board : boards) {
            board->newRound();
            if (!board->deploy(image)) return failRound("the image could not be copied");
        }
        if (!ServeUntil([&] { return every([](Tile& t) { return t.passed > 0; }); }, 180000))
            return failRound("not every fixture flashed a unit of the released image");
        ServeEvents(round * RecallStepMs);

        for (auto& board : boards)
            board->recalling();
        engineer.process.setArguments({"--recall", sha256, "--reason",
                                       QStringLiteral("round %1 of the benchmark").arg(round + 1)});
        qint64 ended = -1;
        const auto finished = QObject::connect(&engineer.process, &QProcess::finished,
                                               &engineer.process, [&] { ended = now(); });
        const qint64 launched = now();
        engineer.process.start();
        const bool stopped = ServeUntil(
            [&] {
                return ended >= 0 && every([](Tile& t) { return t.recalledAt >= 0; }) &&
                       std::all_of(boards.begin(), boards.end(),
                                   [](auto& b) { return b->heardAt() >= 0; });
            },
            120000);
        QObject::disconnect(finished);
        if (ended < 0 || engineer.process.exitCode() != 0)
            return failRound("zidari-release --recall failed: " +
                             QString::fromUtf8(engineer.process.readAllStandardError()));
        if (!stopped) return failRound("not every gate and tile said RECALLED within 120 s");
        ServeEvents(WatchAfterMs);

        // The recall's own time, as the database wrote it in the transaction that committed
        // it: never later than the commit.
        const qint64 committed =
            server
                .sql("SELECT floor(extract(epoch FROM recalled_at) * 1000)::bigint FROM "
                     "zidari.recalls WHERE sha256 = '" +
                     sha256 + "'")
                .value_or("-1")
                .toLongLong();
        if (committed < launched - 1 || committed > ended + 1)
            return failRound(QStringLiteral("the recall is dated %1 ms from the start of "
                                            "zidari-release, which ran for %2 ms")
                                 .arg(committed - launched)
                                 .arg(ended - launched));
        Round result;
        qint64 slowest = 0, heard = 0;
        for (auto& board : boards)
            heard = std::max(heard, board->heardAt());
        every([&](Tile& t) {
            slowest = std::max(slowest, t.recalledAt);
            result.passed += t.passed;
            result.failed += t.failed;
            result.tookAfterRecall |= t.tookAfterRecall;
            return true;
        });
        result.slowest = double(slowest - committed) / 1000;
        result.heard = double(heard - committed) / 1000;
        rounds.push_back(result);
    }

    std::vector<double> slowest, heard;
    int passed = 0, failed = 0;
    bool tookAfterRecall = false;
    for (const Round& r : rounds) {
        slowest.push_back(r.slowest);
        heard.push_back(r.heard);
        passed += r.passed;
        failed += r.failed;
        tookAfterRecall |= r.tookAfterRecall;
    }
    const double worst = *std::max_element(slowest.begin(), slowest.end());
    const bool ok = worst < AllowedSeconds && failed == 0 && !tookAfterRecall;
    std::printf("| figure | value |\n|---|---|\n");
    std::printf("| the last of %d fixtures in %d zidari-board processes stopped, its tile "
                "RECALLED, from the recall's commit | median %.2f s, worst %.2f s of %d (under "
                "%.0f s) |\n",
                Boards * FixturesEach, Boards, Median(slowest), worst, Rounds, AllowedSeconds);
    std::printf("| the recall heard by both boards, their gates RECALLED | median %.3f s, worst "
                "%.3f s of %d |\n",
                Median(heard), *std::max_element(heard.begin(), heard.end()), Rounds);
    std::printf("| units of %d KiB at 38400 bit/s flashed in the %d rounds | %d passed, %d "
                "failed; %s |\n",
                ImageBytes / 1024, Rounds, passed, failed,
                tookAfterRecall ? "A FIXTURE TOOK A UNIT AFTER ITS TILE SAID RECALLED"
                                : "no fixture took a unit after its tile said RECALLED");
    std::printf("\n%s\n", ok ? "Within the goal." : "OUTSIDE THE GOAL.");
    std::printf("\nEach round a new image is released (zidari-release, every line) and copied "
                "over the one on both line computers; once each of the eight fixtures has "
                "flashed a unit of it, %.2f s more each round, it is recalled with "
                "`zidari-release --recall`. A fixture stops once the unit in hand is flashed and "
                "taken out (%.1f s after its tile says so; the next unit goes in a second "
                "later and must not be taken), and the station has seen it gone. From the "
                "recall's time in the database (its transaction's, before the commit) to the "
                "moment the benchmark reads RECALLED on the board's standard output.\n",
                RecallStepMs / 1000.0, TakeOutAfterMs / 1000.0);
    return ok ? 0 : 1;
}
