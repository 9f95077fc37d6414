#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cable.h"
#include "memory.h"
#include "transcript.h"
#include "unit.h"

// The fixture a production line plugs its units into: one cable, and a row of units that the
// operator plugs in one after another. Each unit starts in its firmware with the flash it was
// given, and keeps its own flash from then on.
class Fixture {
public:
    struct Config {
        UnitConfig unit;
        MemoryConfig memory;
        std::string flashImage; // each unit's flash when it is plugged in; erased if empty
        int units = 1;
        std::vector<int> faulty;     // units (from 1) that report another part
        bool vanishWithUnit = false; // the cable's device goes and comes with the unit
    };

    Fixture(const Config& config, Cable& cable, Transcript& transcript);

    // The operator takes the unit out: the line falls silent (and, with vanishWithUnit, the
    // device disappears).
    void remove();
    // ... and plugs the next one in; nothing once every unit has had its turn.
    void plugNext();

    // The unit in the fixture; none between a removal and the next plugging.
    const Unit* current() const;
    // Each unit's flash: `path` for a fixture of one unit, else path.1, path.2, ...
    void dump(const std::string& path) const;
    // The units that were plugged in, in order.
    int plugged() const { return int(m_units.size()); }
    const UnitStats& stats(int i) const { return m_units[std::size_t(i)].unit->stats(); }
    bool validImage(int i) const { return m_units[std::size_t(i)].memory->validImage(); }

private:
    struct Plugged {
        std::unique_ptr<Memory> memory;
        std::unique_ptr<Unit> unit;
    };

    Config m_config;
    Cable& m_cable;
    Transcript& m_transcript;
    std::vector<Plugged> m_units;
    bool m_inPlace = false;
};
