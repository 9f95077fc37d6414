#pragma once

// The floor's alarms: sequential tests that watch a fixture's or a line's units one by one and
// say when its failure rate, or its unit time, has moved from its baseline. A threshold on
// yield over a window either waits for the window to fill or false-alarms on its noise; a
// CUSUM weighs each unit by how much more likely it is under the rate to catch than under the
// baseline, and adds up only the evidence for a change, so that a doubled failure rate is
// found in a few hundred units and a baseline one is left alone for thousands. The database
// keeps the very same statistic as records arrive (sql/functions/floor.sql); this is its
// reference, and the place its run lengths are worked out.

// A Bernoulli CUSUM: each unit passes or fails; p0 is the baseline failure rate, p1 the rate to
// catch (p1 > p0), h the decision limit in natural-log units of the likelihood ratio.
class BernoulliCusum {
public:
    struct Settings {
        double p0 = 0.02;
        double p1 = 0.04;
        double h = 3.5;
        bool valid() const;
    };

    explicit BernoulliCusum(Settings settings);

    // Takes one unit; true when the statistic reaches h with it (the alarm). The statistic is
    // then started again from 0: the next alarm needs evidence of its own.
    bool take(bool failed);
    double statistic() const { return m_s; }
    void reset() { m_s = 0; }

    // What one unit adds: ln(p1/p0) for a failure, ln((1-p1)/(1-p0)) (negative) for a pass.
    static double failWeight(const Settings& settings);
    static double passWeight(const Settings& settings);

private:
    Settings m_settings;
    double m_fail;
    double m_pass;
    double m_s = 0;
};

// A one-sided upper CUSUM on a measurement, standardised by its baseline mean and standard
// deviation: z = (x - mean) / sd, S = max(0, S + z - k), an alarm at S >= h. k is half the
// shift to catch (in standard deviations); h the decision limit (in standard deviations).
class UpperCusum {
public:
    struct Settings {
        double mean = 0;
        double sd = 1;
        double k = 0.5;
        double h = 5;
        bool valid() const;
    };

    explicit UpperCusum(Settings settings) : m_settings(settings) {}

    bool take(double x);
    double statistic() const { return m_s; }
    void reset() { m_s = 0; }

private:
    Settings m_settings;
    double m_s = 0;
};

namespace RunLength {

// The average number of units from a fresh start to the alarm of a Bernoulli CUSUM when units
// fail at `rate`: at p0 the mean units between false alarms, at p1 the mean units to find the
// change. Worked out exactly enough (a relative error well under 0.5 %) by a Markov chain on a
// fine grid of the statistic (Reynolds and Stoumbos' scaled integer weights, refined until the
// answer stops moving), not by simulation.
double Bernoulli(const BernoulliCusum::Settings& settings, double rate);

// The same for an upper CUSUM when the measurement's mean has moved by `shift` standard
// deviations (0: the baseline), by Brook and Evans' Markov chain with `cells` states.
double Upper(double k, double h, double shift, int cells = 400);

} // namespace RunLength
