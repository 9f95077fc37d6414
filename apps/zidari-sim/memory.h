#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The unit's memory map as the boot loader sees it: flash from address 0, RAM above it.
struct MemoryConfig {
    std::uint32_t sectors = 8;
    std::uint32_t sectorSize = 4096;
    std::uint32_t ramBase = 0x40000000;
    std::uint32_t ramSize = 8192;
};

struct Memory {
    explicit Memory(const MemoryConfig& config);

    MemoryConfig config;
    std::vector<std::uint8_t> flash; // erased state 0xFF
    std::vector<std::uint8_t> ram;

    std::uint32_t flashSize() const { return std::uint32_t(flash.size()); }
    bool inFlash(std::uint32_t address, std::uint32_t count) const;
    bool inRam(std::uint32_t address, std::uint32_t count) const;
    bool mapped(std::uint32_t address, std::uint32_t count) const {
        return inFlash(address, count) || inRam(address, count);
    }
    // A byte as the boot loader reads it: the first 64 bytes show the boot block's vectors.
    std::uint8_t read(std::uint32_t address) const;
    // The eight exception vectors of the real flash add up to 0: the boot loader would start it.
    bool validImage() const;
    // Loads a raw image from `path` at address 0; throws std::runtime_error when it cannot.
    void loadFlash(const std::string& path);
};
