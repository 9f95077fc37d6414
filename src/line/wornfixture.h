#pragma once

#include <QList>
#include <QString>

#include "runevents.h"

// The guard against a worn fixture (bent pins, a loose cable): after so many failures in a
// row a fixture is stopped for a check, with the kinds of its failures, until a person
// acknowledges it; a pass, or the acknowledgement, starts the row again. The kinds come from
// each run's failure code, never from its words. A stop is nobody's failure and counts for
// nothing either way.
class WornFixture {
public:
    enum class Kind { NoAnswer, WrongPart, ReadBack, Other };

    // `limit`: the failures in a row that stop the fixture; 0 stops it never.
    explicit WornFixture(int limit) : m_limit(limit) {}

    // A unit's verdict on this fixture. True when it stops the fixture now.
    bool take(bool passed, FailureCode code);
    // Stopped for a check, and not yet acknowledged.
    bool stopped() const { return m_stopped; }
    // A person has seen to the fixture: it takes units again, with a row of none.
    void acknowledge();

    int failuresInARow() const { return int(m_row.size()); }
    // The kinds of the failures in the row, each once, in the order they came.
    QString kinds() const;

    static Kind KindOf(FailureCode code);
    // "no answer or contact lost", "wrong part", "read-back mismatch", "other".
    static QString KindName(Kind kind);

private:
    const int m_limit;
    QList<Kind> m_row;
    bool m_stopped = false;
};
