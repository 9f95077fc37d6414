/*
 * Turns one 512-byte block of the image into the boot loader's text form and back. Each line is a
 * length character followed by groups of three bytes written as four six-bit characters. Encode
 * splits a block into eleven lines of 45 bytes and one of 17, joined by CR LF, and sums its bytes.
 * EncodeBlock cuts that block out of a whole image at an offset.
 */
#include "blockencoder.h"

#include <algorithm>

namespace BlockEncoder {

namespace {

constexpr int RunSize = 45;
constexpr int FullRuns = 11;
constexpr int LastRunSize = BlockSize - FullRuns * RunSize; // 17
constexpr unsigned char PadByte = 0xFF;

// A zero value is written as a backtick, not a space; DecodeLine's mask maps the backtick (96)
// back to 0.
char sixBits(unsigned v) { return v == 0 ? '`' : char(32 + v); }

} // namespace

QByteArray EncodeLine(const unsigned char* bytes, int count) {
    QByteArray line;
    line.reserve(1 + count / 3 * 4);
    line.append(sixBits(unsigned(count)));
    // Only whole groups of three are written, so a count that is no multiple of three drops its
    // last bytes.
    for (int i = 0; i + 2 < count; i += 3) {
        const unsigned a = bytes[i], b = bytes[i + 1], c = bytes[i + 2];
        line.append(sixBits(a >> 2));
        line.append(sixBits(((a & 0x03) << 4) | (b >> 4)));
        line.append(sixBits(((b & 0x0F) << 2) | (c >> 6)));
        line.append(sixBits(c & 0x3F));
    }
    return line;
}

std::optional<QByteArray> DecodeLine(const QByteArray& line) {
    if (line.isEmpty()) return std::nullopt;
    auto value = [](char c) { return unsigned(uchar(c) - 32) & 0x3F; };
    const int count = int(value(line[0]));
    // The line must hold every group its count needs: count 17 needs 1 + 6 * 4 = 25 characters.
    if (line.size() < 1 + (count + 2) / 3 * 4) return std::nullopt;
    QByteArray bytes;
    bytes.reserve(count);
    for (int at = 1; bytes.size() < count; at += 4) {
        const unsigned group = value(line[at]) << 18 | value(line[at + 1]) << 12 |
                               value(line[at + 2]) << 6 | value(line[at + 3]);
        for (int shift : {16, 8, 0})
            if (bytes.size() < count) bytes.append(char(group >> shift));
    }
    return bytes;
}

Block Encode(const QByteArray& raw) {
    // The extra slot holds the pad. A raw shorter than a block is filled with zeros, which also
    // enter the checksum.
    unsigned char bytes[BlockSize + 1] = {};
    std::copy_n(raw.constData(), std::min<qsizetype>(raw.size(), BlockSize), bytes);

    Block block;
    for (int i = 0; i < BlockSize; ++i)
        block.checksum += bytes[i];

    block.text.reserve(EncodedSize);
    for (int run = 0; run < FullRuns; ++run) {
        block.text += EncodeLine(bytes + run * RunSize, RunSize);
        block.text += "\r\n";
    }
    // The last 17 bytes need a pad byte to make whole groups; the line still declares 17, so
    // the boot loader does not store the pad.
    bytes[BlockSize] = PadByte;
    QByteArray last = EncodeLine(bytes + FullRuns * RunSize, LastRunSize + 1);
    last[0] = sixBits(LastRunSize);
    block.text += last;
    return block;
}

} // namespace BlockEncoder

QByteArray EncodeBlock(const QByteArray& image, std::int32_t offset, std::uint32_t& checksum) {
    BlockEncoder::Block block = BlockEncoder::Encode(image.mid(offset, BlockEncoder::BlockSize));
    checksum = block.checksum;
    return block.text;
}
