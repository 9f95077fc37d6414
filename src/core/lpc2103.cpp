/*
 * Builds the boot loader's command texts, each ending in CR LF through line(), and works out which
 * rates and block sizes this crystal and RAM allow, all from the constants in lpc2103.h.
 */
#include "lpc2103.h"

#include <algorithm>
#include <cmath>

namespace Lpc2103 {

namespace {

QByteArray number(qint64 n) { return QByteArray::number(n); }
QByteArray line(const QByteArray& text) { return text + "\r\n"; }
// The parentheses are needed because command + ' ' would add two chars as integers, while ' ' +
// number(first) already yields a QByteArray; sectors 0 and 7 give "P 0 7".
QByteArray sectors(char command, int first, int last) {
    return line(command + (' ' + number(first)) + ' ' + number(last));
}

} // namespace

QList<qint32> IspRates() {
    // 10,000 kHz gives 156250 here. For 9600 the divisor is round(16.28) = 16, giving 9765.6 baud,
    // 1.7% off and kept; for 57600 it is 3, giving 52083 baud, 9.6% off and dropped.
    const double uartClock = CrystalKHz * 1000.0 / 4 / 16;
    QList<qint32> rates;
    for (qint32 rate : {9600, 19200, 38400, 57600, 115200, 230400}) {
        const double divisor = std::max(1.0, std::round(uartClock / rate));
        if (std::abs(uartClock / divisor - rate) / rate <= RateTolerance) rates << rate;
    }
    return rates;
}

bool FitsRam(qint64 size) {
    // RamBuffer lies 512 bytes above RamStart, and the limit is 8192 - 288 = 7904 bytes above it,
    // so sizes up to 7392 bytes fit.
    return size > 0 && RamBuffer + size <= qint64(RamStart) + RamSize - BootLoaderTopBytes;
}

QList<int> BlockSizes() {
    QList<int> sizes;
    for (int size : CopySizes)
        if (size >= BlockSize && size <= SectorSize && FitsRam(size)) sizes << size;
    return sizes;
}

bool VectorsValid(const QByteArray& image) {
    // The unsigned 32-bit sum wraps modulo 2^32, and bytes past the end of a short image stay zero
    // in their word.
    std::uint32_t sum = 0;
    for (int at = 0; at < VectorTableSize; at += 4) {
        std::uint32_t word = 0;
        for (int i = 0; i < 4; ++i)
            if (at + i < image.size()) word |= std::uint32_t(uchar(image[at + i])) << (8 * i);
        sum += word;
    }
    return sum == 0;
}

namespace Isp {

QByteArray Crystal() { return line(number(CrystalKHz)); }
QByteArray EchoOff() { return line("A 0"); }
QByteArray BootVersion() { return line("K"); }
QByteArray ReadPartId() { return line("J"); }
QByteArray PartIdLine() { return line(PartId); }
QByteArray Unlock() { return line(QByteArray("U ") + UnlockCode); }
QByteArray PrepareAll() { return sectors('P', FirstSector, LastSector); }
QByteArray EraseAll() { return sectors('E', FirstSector, LastSector); }
QByteArray BlankCheck() { return sectors('I', FirstSector + 1, LastSector); }

QByteArray WriteBlock(int size) { return line("W " + number(RamBuffer) + ' ' + number(size)); }

QByteArray CopyBlock(std::int32_t offset, int size) {
    return line("C " + number(offset) + ' ' + number(RamBuffer) + ' ' + number(size));
}

QByteArray CompareBlock(std::int32_t offset, int size) {
    // For block 0 of 512 bytes this gives "M 64 <RamBuffer+64> 448": both flash and buffer are
    // shifted past the remapped vectors.
    const int skipped = offset == 0 ? RemappedBytes : 0;
    return line("M " + number(offset + skipped) + ' ' + number(RamBuffer + skipped) + ' ' +
                number(size - skipped));
}

QByteArray Read(std::uint32_t address, std::uint32_t count) {
    return line("R " + number(address) + ' ' + number(count));
}

} // namespace Isp

} // namespace Lpc2103
