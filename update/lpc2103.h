#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <cstdint>

// The unit's microcontroller: an LPC2103-class part of NXP's LPC2000 family, with 32 KiB of
// flash in eight 4 KiB sectors and 8 KiB of RAM. Everything the update relies on about the part
// lives here.
namespace Lpc2103 {

// What J reports for this part; any other number is another chip.
inline constexpr const char* PartId = "327441";
// U takes this code before it allows prepare, erase and copy.
inline constexpr const char* UnlockCode = "59726";
// The 512-byte RAM buffer every block is written to, copied from and compared against.
inline constexpr std::uint32_t RamBuffer = 1073742336; // 0x40000200
// Sectors 0 to 7: the whole flash, and so the largest image that can be written.
inline constexpr qint64 FlashSize = 32768;
inline constexpr int VectorTableSize = 32;

// The boot loader starts user code only when the eight ARM exception vectors, read as
// little-endian words, add up to 0; otherwise it stays in ISP mode after every reset. An image
// shorter than the table counts as zero-filled.
inline bool VectorsValid(const QByteArray& image) {
    std::uint32_t sum = 0;
    for (int at = 0; at < VectorTableSize; at += 4) {
        std::uint32_t word = 0;
        for (int i = 0; i < 4; ++i)
            if (at + i < image.size()) word |= std::uint32_t(uchar(image[at + i])) << (8 * i);
        sum += word;
    }
    return sum == 0;
}

} // namespace Lpc2103
