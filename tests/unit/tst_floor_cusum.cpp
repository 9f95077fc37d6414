// The floor's alarms against references that do not share their code: the run lengths a
// Markov chain works out for a Bernoulli CUSUM and an upper CUSUM, checked against seeded
// simulations of the statistics themselves (within four standard errors) and against the
// published figures they must reproduce; and the figures the alarms promise the factory.
#include <QTest>

#include <cmath>
#include <random>

#include "cusum.h"

namespace {

struct Mean {
    double mean, standardError;
};

// The mean of `runs` run lengths, each from a fresh statistic to its alarm.
template <typename Next> Mean RunLengths(int runs, Next next) {
    double sum = 0, squares = 0;
    for (int r = 0; r < runs; ++r) {
        double n = 1;
        while (!next())
            ++n;
        sum += n;
        squares += n * n;
    }
    const double mean = sum / runs;
    return {mean, std::sqrt((squares / runs - mean * mean) / runs)};
}

} // namespace

class TestFloorCusum : public QObject {
    Q_OBJECT

private slots:
    // The units a Bernoulli CUSUM takes to its alarm, at the baseline and at the rate it is
    // set to catch: the chain agrees with a simulation of the statistic, and with the figures
    // the issue and the floor's documentation quote.
    void bernoulliRunLengths_data() {
        QTest::addColumn<double>("p0");
        QTest::addColumn<double>("p1");
        QTest::addColumn<double>("h");
        QTest::addColumn<double>("rate");
        QTest::addColumn<double>("expected"); // the figure quoted for it, 0 when none
        QTest::addColumn<int>("runs");
        // The defaults: a doubled rate found well within 400 units, a false alarm at most once
        // in 4 000 units (floor_bench's goals; the README quotes both).
        QTest::newRow("2 % to 4 %, h 3.5, doubled") << 0.02 << 0.04 << 3.5 << 0.04 << 350.0 << 4000;
        QTest::newRow("2 % to 4 %, h 3.5, baseline")
            << 0.02 << 0.04 << 3.5 << 0.02 << 5900.0 << 1500;
        // The "about 315 units, about 4,300 between false alarms" are h 3.2's.
        QTest::newRow("2 % to 4 %, h 3.2, doubled") << 0.02 << 0.04 << 3.2 << 0.04 << 315.0 << 4000;
        QTest::newRow("2 % to 4 %, h 3.2, baseline")
            << 0.02 << 0.04 << 3.2 << 0.02 << 4300.0 << 1500;
        QTest::newRow("a worse fault: 2 % to 8 %") << 0.02 << 0.04 << 3.5 << 0.08 << 0.0 << 4000;
        QTest::newRow("better than the baseline") << 0.02 << 0.04 << 2.0 << 0.01 << 0.0 << 1000;
        QTest::newRow("0.5 % to 1.5 %, h 4") << 0.005 << 0.015 << 4.0 << 0.015 << 0.0 << 2000;
        QTest::newRow("10 % to 20 %, h 3") << 0.10 << 0.20 << 3.0 << 0.10 << 0.0 << 2000;
    }
    void bernoulliRunLengths() {
        QFETCH(double, p0);
        QFETCH(double, p1);
        QFETCH(double, h);
        QFETCH(double, rate);
        QFETCH(double, expected);
        QFETCH(int, runs);
        const BernoulliCusum::Settings settings{p0, p1, h};
        const double chain = RunLength::Bernoulli(settings, rate);
        QVERIFY(std::isfinite(chain) && chain > 1);

        std::mt19937_64 random(20261214);
        std::bernoulli_distribution fails(rate);
        BernoulliCusum cusum(settings);
        const Mean simulated = RunLengths(runs, [&] { return cusum.take(fails(random)); });
        QVERIFY2(std::abs(simulated.mean - chain) <= 4 * simulated.standardError,
                 qPrintable(QStringLiteral("chain %1, simulated %2 ± %3")
                                .arg(chain)
                                .arg(simulated.mean)
                                .arg(simulated.standardError)));
        if (expected > 0)
            QVERIFY2(std::abs(chain - expected) <= 0.03 * expected,
                     qPrintable(QStringLiteral("chain %1, quoted %2").arg(chain).arg(expected)));
    }

    // The upper CUSUM of a unit's time against Montgomery's table of the two-sided tabular
    // CUSUM (k 1/2, h 4 and 5: an upper and a lower one, the first alarm of either), and
    // against a simulation of the statistic.
    void upperRunLengths_data() {
        QTest::addColumn<double>("h");
        QTest::addColumn<double>("shift");
        QTest::addColumn<double>("published");
        QTest::newRow("h 4, in control") << 4.0 << 0.0 << 168.0;
        QTest::newRow("h 4, half a deviation") << 4.0 << 0.5 << 26.6;
        QTest::newRow("h 4, one deviation") << 4.0 << 1.0 << 8.38;
        QTest::newRow("h 4, two deviations") << 4.0 << 2.0 << 3.34;
        QTest::newRow("h 5, in control") << 5.0 << 0.0 << 465.0;
        QTest::newRow("h 5, half a deviation") << 5.0 << 0.5 << 38.0;
        QTest::newRow("h 5, one deviation") << 5.0 << 1.0 << 10.4;
        QTest::newRow("h 5, two deviations") << 5.0 << 2.0 << 4.01;
    }
    void upperRunLengths() {
        QFETCH(double, h);
        QFETCH(double, shift);
        QFETCH(double, published);
        const double chain = RunLength::Upper(0.5, h, shift);
        // The lower CUSUM sees the shift as its mirror image.
        const double twoSided = 1 / (1 / chain + 1 / RunLength::Upper(0.5, h, -shift));
        QVERIFY2(std::abs(twoSided - published) <= 0.01 * published,
                 qPrintable(QStringLiteral("chain %1, published %2").arg(twoSided).arg(published)));

        // A unit time of 40 s with a deviation of 2 s, moved by `shift` deviations.
        std::mt19937_64 random(7);
        std::normal_distribution<double> time(40 + 2 * shift, 2);
        UpperCusum cusum({40, 2, 0.5, h});
        const Mean simulated = RunLengths(4000, [&] { return cusum.take(time(random)); });
        QVERIFY2(std::abs(simulated.mean - chain) <= 4 * simulated.standardError + 0.01 * chain,
                 qPrintable(QStringLiteral("chain %1, simulated %2 ± %3")
                                .arg(chain)
                                .arg(simulated.mean)
                                .arg(simulated.standardError)));
    }

    // What a line leader sees on a dead fixture: at the defaults, six failures in a row raise
    // the alarm and five do not; a pass in between takes a little back; after the alarm the
    // statistic starts again, so the next alarm needs as much evidence again.
    void failuresInARowRaiseItAndItStartsAgain() {
        BernoulliCusum cusum({0.02, 0.04, 3.5});
        for (int i = 0; i < 5; ++i)
            QVERIFY(!cusum.take(true));
        QVERIFY(!cusum.take(false));
        QVERIFY(cusum.statistic() < 5 * std::log(2.0));
        QVERIFY(cusum.take(true));
        QCOMPARE(cusum.statistic(), 0.0);
        for (int i = 0; i < 5; ++i)
            QVERIFY(!cusum.take(true));
        QVERIFY(cusum.take(true));
        // Passes never take it below nothing: the evidence for a change is never negative.
        for (int i = 0; i < 1000; ++i)
            QVERIFY(!cusum.take(false));
        QCOMPARE(cusum.statistic(), 0.0);
    }

    // Settings that make no statistic are refused, and their run length is no number.
    void nonsenseSettingsAreRefused_data() {
        QTest::addColumn<double>("p0");
        QTest::addColumn<double>("p1");
        QTest::addColumn<double>("h");
        QTest::newRow("p1 below p0") << 0.04 << 0.02 << 3.5;
        QTest::newRow("p1 equal to p0") << 0.02 << 0.02 << 3.5;
        QTest::newRow("a baseline of none") << 0.0 << 0.04 << 3.5;
        QTest::newRow("p1 of 100 %") << 0.02 << 1.0 << 3.5;
        QTest::newRow("no limit") << 0.02 << 0.04 << 0.0;
    }
    void nonsenseSettingsAreRefused() {
        QFETCH(double, p0);
        QFETCH(double, p1);
        QFETCH(double, h);
        const BernoulliCusum::Settings settings{p0, p1, h};
        QVERIFY(!settings.valid());
        QVERIFY(std::isnan(RunLength::Bernoulli(settings, 0.02)));
    }
};

QTEST_APPLESS_MAIN(TestFloorCusum)
#include "tst_floor_cusum.moc"
