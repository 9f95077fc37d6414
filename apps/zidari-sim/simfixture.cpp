/*
 * Simulates a production fixture: the constructor plugs in the first unit, and remove and plugNext
 * then alternate, taking a unit out and putting the next one in. Each plugged unit owns its Memory
 * and its Unit, and stays in m_units so its flash can still be dumped after removal. The cable is
 * attached to the current unit only while one is in place; with vanishWithUnit the cable's device
 * also goes and comes back with each unit.
 */
#include "simfixture.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>

Fixture::Fixture(const Config& config, Cable& cable, Transcript& transcript)
    : m_config(config), m_cable(cable), m_transcript(transcript) {
    plugNext();
}

void Fixture::remove() {
    if (!m_inPlace) return;
    m_inPlace = false;
    m_transcript.begin(m_cable.now(), "fixture", "removed");
    m_transcript.received("unit " + std::to_string(m_units.size()));
    m_transcript.flush();
    m_cable.attach(nullptr);
    if (m_config.vanishWithUnit) m_cable.unplug();
}

void Fixture::plugNext() {
    if (m_inPlace || int(m_units.size()) >= m_config.units) return;
    const int number = int(m_units.size()) + 1;
    UnitConfig unit = m_config.unit;
    // faulty holds 1-based unit numbers; a listed unit reports part id 1 instead of the configured
    // one.
    if (std::count(m_config.faulty.begin(), m_config.faulty.end(), number)) unit.partId = 1;
    Plugged plugged;
    // The Memory is built before the Unit, which keeps a reference to it; unique_ptr keeps both
    // addresses stable while m_units grows.
    plugged.memory = std::make_unique<Memory>(m_config.memory);
    if (!m_config.flashImage.empty()) plugged.memory->loadFlash(m_config.flashImage);
    plugged.unit = std::make_unique<Unit>(unit, *plugged.memory, m_cable, m_transcript);
    m_units.push_back(std::move(plugged));
    // The first unit is plugged in by the constructor, so only later units log a "plugged" entry.
    if (number > 1) {
        m_transcript.begin(m_cable.now(), "fixture", "plugged");
        m_transcript.received("unit " + std::to_string(number));
        m_transcript.flush();
    }
    if (m_config.vanishWithUnit) m_cable.plugIn();
    m_cable.attach(m_units.back().unit.get());
    m_inPlace = true;
}

const Unit* Fixture::current() const { return m_inPlace ? m_units.back().unit.get() : nullptr; }

void Fixture::dump(const std::string& path) const {
    for (std::size_t i = 0; i < m_units.size(); ++i) {
        const std::string file = m_config.units == 1 ? path : path + "." + std::to_string(i + 1);
        std::ofstream out(file, std::ios::binary);
        const std::vector<std::uint8_t>& flash = m_units[i].memory->flash;
        out.write(reinterpret_cast<const char*>(flash.data()), std::streamsize(flash.size()));
        if (!out) throw std::runtime_error("cannot write " + file);
    }
}
