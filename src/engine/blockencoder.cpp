/*
 * Turns raw bytes into the boot loader's UU-style text and back. EncodeLine packs each three bytes
 * into four six-bit characters after a length character, and DecodeLine reverses it. EncodeGroups
 * copies the input into a zero-filled buffer, cuts it into lines of RunSize bytes, starts a new
 * Block every DataGroupLines lines and sums each Block's real bytes. Encode and EncodeBlock keep
 * the first group of a BlockSize block.
 */
#include "blockencoder.h"

#include <algorithm>

namespace BlockEncoder {

namespace {

constexpr int RunSize = Lpc2103::Isp::DataLineBytes;
constexpr unsigned char PadByte = 0xFF;

// Maps 0 to the grave accent and 1 to 63 onto 33 to 95, so no space is ever written.
char sixBits(unsigned v) { return v == 0 ? '`' : char(32 + v); }

} // namespace

QByteArray EncodeLine(const unsigned char* bytes, int count) {
    QByteArray line;
    line.reserve(1 + count / 3 * 4);
    line.append(sixBits(unsigned(count)));
    // Only whole three-byte groups are written and one or two trailing bytes are dropped, so
    // EncodeGroups pads short lines itself.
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
    // Four characters are needed per started group: a declared count of 17 needs 1 + 6 * 4 = 25
    // characters.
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

QList<Block> EncodeGroups(const QByteArray& raw, int size) {
    // One byte more than the block: the last line's pad.
    QByteArray bytes(size + 2, '\0');
    std::copy_n(raw.constData(), std::min<qsizetype>(raw.size(), size), bytes.data());
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.constData());

    QList<Block> groups;
    for (int at = 0, lines = 0; at < size; ++lines) {
        if (lines % Lpc2103::Isp::DataGroupLines == 0) groups.append(Block{});
        Block& group = groups.last();
        const int count = std::min(RunSize, size - at);
        for (int i = 0; i < count; ++i)
            group.checksum += data[at + i];
        if (!group.text.isEmpty()) group.text += "\r\n";
        if (count % 3 == 0) {
            group.text += EncodeLine(data + at, count);
        } else {
            // A short last line needs pad bytes to make whole groups; it still declares its
            // own count, so the boot loader does not store the pad.
            unsigned char last[RunSize + 2];
            std::copy_n(data + at, count, last);
            std::fill(last + count, last + count + 2, PadByte);
            // With 45-byte lines and a 512-byte block, the twelfth line has 17 bytes and is padded
            // with one PadByte to 18. It encodes as 25 characters, then its length character is
            // reset to 17, while the checksum above counted only the 17.
            QByteArray line = EncodeLine(last, (count + 2) / 3 * 3);
            line[0] = sixBits(unsigned(count));
            group.text += line;
        }
        at += count;
    }
    return groups;
}

Block Encode(const QByteArray& raw) { return EncodeGroups(raw, BlockSize).first(); }

} // namespace BlockEncoder

QByteArray EncodeBlock(const QByteArray& image, std::int32_t offset, std::uint32_t& checksum) {
    BlockEncoder::Block block = BlockEncoder::Encode(image.mid(offset, BlockEncoder::BlockSize));
    checksum = block.checksum;
    return block.text;
}
