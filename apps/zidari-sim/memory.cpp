/*
 * Models the unit's address space for the boot loader. Flash starts erased to 0xFF and RAM zeroed,
 * both sized from MemoryConfig. A read at 0 to 63 sees the boot block's vectors, above that flash,
 * then RAM at ramBase, and anything else reads 0. validImage requires the eight vector words of
 * flash to sum to zero, and loadFlash copies a file over the start of flash.
 */
#include "memory.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace {

// What the boot block maps over addresses 0 to 63 while the boot loader runs: eight branches
// through a literal pool, and the pool.
const std::uint8_t BootVectors[64] = {
    0x18, 0xF0, 0x9F, 0xE5, 0x18, 0xF0, 0x9F, 0xE5, 0x18, 0xF0, 0x9F, 0xE5, 0x18, 0xF0, 0x9F, 0xE5,
    0x18, 0xF0, 0x9F, 0xE5, 0x00, 0x00, 0xA0, 0xE1, 0xF0, 0xFF, 0x1F, 0xE5, 0x18, 0xF0, 0x9F, 0xE5,
    0x00, 0xE0, 0xFF, 0x7F, 0x40, 0xE0, 0xFF, 0x7F, 0x40, 0xE0, 0xFF, 0x7F, 0x40, 0xE0, 0xFF, 0x7F,
    0x40, 0xE0, 0xFF, 0x7F, 0x40, 0xE0, 0xFF, 0x7F, 0x40, 0xE0, 0xFF, 0x7F, 0x40, 0xE0, 0xFF, 0x7F,
};

} // namespace

Memory::Memory(const MemoryConfig& c)
    : config(c), flash(std::size_t(c.sectors) * c.sectorSize, 0xFF), ram(c.ramSize, 0) {}

bool Memory::inFlash(std::uint32_t address, std::uint32_t count) const {
    // Widening to 64 bits keeps address + count from wrapping round to a small value and passing.
    return std::uint64_t(address) + count <= flash.size();
}

bool Memory::inRam(std::uint32_t address, std::uint32_t count) const {
    return address >= config.ramBase &&
           std::uint64_t(address) + count <= std::uint64_t(config.ramBase) + config.ramSize;
}

std::uint8_t Memory::read(std::uint32_t address) const {
    // Reads below 64 never reach flash, so whoever reads block 0 here sees the boot vectors, not
    // the image's own.
    if (address < sizeof BootVectors) return BootVectors[address];
    if (inFlash(address, 1)) return flash[address];
    if (inRam(address, 1)) return ram[address - config.ramBase];
    return 0;
}

bool Memory::validImage() const {
    if (flash.size() < 32) return false;
    std::uint32_t sum = 0;
    for (int i = 0; i < 32; i += 4)
        sum += std::uint32_t(flash[i]) | std::uint32_t(flash[i + 1]) << 8 |
               std::uint32_t(flash[i + 2]) << 16 | std::uint32_t(flash[i + 3]) << 24;
    return sum == 0;
}

void Memory::loadFlash(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read flash image " + path);
    // A file shorter than flash leaves the rest as it was, which is erased on a freshly made
    // Memory.
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    if (bytes.size() > flash.size())
        throw std::runtime_error("flash image " + path + " is larger than the flash");
    std::copy(bytes.begin(), bytes.end(), flash.begin());
}
