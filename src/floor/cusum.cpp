#include "cusum.h"

#include <algorithm>
#include <cmath>
#include <vector>

bool BernoulliCusum::Settings::valid() const {
    return p0 > 0 && p1 > p0 && p1 < 1 && h > 0 && std::isfinite(h);
}

BernoulliCusum::BernoulliCusum(Settings settings)
    : m_settings(settings), m_fail(failWeight(settings)), m_pass(passWeight(settings)) {}

double BernoulliCusum::failWeight(const Settings& s) { return std::log(s.p1 / s.p0); }

double BernoulliCusum::passWeight(const Settings& s) { return std::log((1 - s.p1) / (1 - s.p0)); }

bool BernoulliCusum::take(bool failed) {
    m_s = std::max(0.0, m_s + (failed ? m_fail : m_pass));
    if (m_s < m_settings.h) return false;
    m_s = 0;
    return true;
}

bool UpperCusum::Settings::valid() const {
    return sd > 0 && k >= 0 && h > 0 && std::isfinite(mean) && std::isfinite(sd) &&
           std::isfinite(h);
}

bool UpperCusum::take(double x) {
    const double z = (x - m_settings.mean) / m_settings.sd;
    m_s = std::max(0.0, m_s + z - m_settings.k);
    if (m_s < m_settings.h) return false;
    m_s = 0;
    return true;
}

namespace RunLength {

namespace {

// Solves A x = 1 for a banded matrix with `lower` diagonals below the main one and `upper`
// above it, by elimination without pivoting: the chains' matrices are I - P for a substochastic
// P, diagonally dominant M-matrices, for which that is stable. Returns x[0], the run length from
// a fresh start.
struct Band {
    int n, lower, upper;
    std::vector<double> a;
    Band(int n, int lower, int upper)
        : n(n), lower(lower), upper(upper), a(size_t(n) * (lower + upper + 1), 0.0) {}
    double& at(int i, int j) { return a[size_t(i) * (lower + upper + 1) + (j - i + lower)]; }
    double solveFromStart() {
        std::vector<double> r(n, 1.0);
        for (int c = 0; c < n; ++c) {
            const double d = at(c, c);
            for (int i = c + 1; i <= std::min(n - 1, c + lower); ++i) {
                const double f = at(i, c) / d;
                if (f == 0) continue;
                for (int j = c; j <= std::min(n - 1, c + upper); ++j)
                    at(i, j) -= f * at(c, j);
                r[i] -= f * r[c];
            }
        }
        std::vector<double> x(n);
        for (int i = n - 1; i >= 0; --i) {
            double s = r[i];
            for (int j = i + 1; j <= std::min(n - 1, i + upper); ++j)
                s -= at(i, j) * x[j];
            x[i] = s / at(i, i);
        }
        return x[0];
    }
};

// The chain with a pass worth `cells` steps down: the statistic is a number of steps, the
// failure's weight rounded to a whole number of them.
double bernoulliOnGrid(const BernoulliCusum::Settings& s, double rate, int cells) {
    const double a = BernoulliCusum::failWeight(s), b = -BernoulliCusum::passWeight(s);
    const int up = int(std::lround(cells * a / b));
    const int limit = int(std::ceil(cells * s.h / b));
    Band m(limit, cells, up);
    for (int i = 0; i < limit; ++i) {
        m.at(i, i) += 1;
        if (i + up < limit) m.at(i, i + up) -= rate;
        m.at(i, std::max(i - cells, 0)) -= 1 - rate;
    }
    return m.solveFromStart();
}

double normalCdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

} // namespace

double Bernoulli(const BernoulliCusum::Settings& settings, double rate) {
    if (!settings.valid() || rate <= 0 || rate >= 1) return NAN;
    // Refined until two grids agree: the rounding of the failure's weight is what moves it.
    double before = bernoulliOnGrid(settings, rate, 8);
    for (int cells = 16; cells <= 256; cells *= 2) {
        const double now = bernoulliOnGrid(settings, rate, cells);
        if (std::abs(now - before) <= 0.001 * now) return now;
        before = now;
    }
    return before;
}

double Upper(double k, double h, double shift, int cells) {
    // Brook and Evans: state 0 is the statistic at 0, state i (1..cells-1) the interval of
    // width w around i*w, where w = 2h / (2 cells - 1) puts the last interval's end at h.
    const double w = 2 * h / (2 * cells - 1);
    std::vector<double> a(size_t(cells) * cells);
    for (int i = 0; i < cells; ++i) {
        const double from = i * w - k + shift; // the statistic's next value is from + (z - shift)
        for (int j = 0; j < cells; ++j) {
            const double p =
                j == 0 ? normalCdf(0.5 * w - from)
                       : normalCdf((j + 0.5) * w - from) - normalCdf((j - 0.5) * w - from);
            a[size_t(i) * cells + j] = (i == j ? 1.0 : 0.0) - p;
        }
    }
    Band m(cells, cells - 1, cells - 1);
    for (int i = 0; i < cells; ++i)
        for (int j = 0; j < cells; ++j)
            m.at(i, j) = a[size_t(i) * cells + j];
    return m.solveFromStart();
}

} // namespace RunLength
