#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

// What is known of one unit's serial with one image: whether and where it was flashed with it,
// how many runs it has had with it, and whether it was flashed with another image before.
struct UnitHistory {
    struct Flashed {
        QDateTime start; // UTC
        QString line, fixture, computer;
    };
    std::optional<Flashed> flashed; // the last time it was
    int attempts = 0;
    bool otherImages = false;

    // What two sources know together: flashed if either says so (the later time wins).
    void merge(const UnitHistory& other);
};

inline void UnitHistory::merge(const UnitHistory& other) {
    if (other.flashed && (!flashed || other.flashed->start > flashed->start))
        flashed = other.flashed;
    attempts = std::max(attempts, other.attempts);
    otherImages |= other.otherImages;
}
