#pragma once

#include <QByteArray>
#include <QList>

#include <cstdint>
#include <optional>

#include "lpc2103.h"

// Turns 512-byte blocks of the firmware image into what the boot loader's write-to-RAM command
// takes: twelve UU-encoded lines (eleven of 45 bytes, one of 17) and the byte sum of the block.
namespace BlockEncoder {

constexpr int BlockSize = Lpc2103::BlockSize;

// One UU line of a whole number of three-byte groups: the length character, then four
// characters a group. Zero is written as the grave accent, never as a space.
QByteArray EncodeLine(const unsigned char* bytes, int count);

// The bytes of one UU line as the boot loader's read command sends them: exactly as many as its
// length character declares, space and grave accent both meaning 0. Nothing when the line is
// too short for what it declares.
std::optional<QByteArray> DecodeLine(const QByteArray& line);

struct Block {
    QByteArray text;            // its lines joined by "\r\n", no line end after the last
    std::uint32_t checksum = 0; // sum of its raw bytes (of a whole 512-byte block: 0 to 130560)
};

// Encodes the 512 bytes of `raw` (shorter input is filled with zeros).
Block Encode(const QByteArray& raw);

// Encodes the `size` bytes of `raw` (shorter input is filled with zeros) as the write command's
// data phase takes them: groups of up to twenty lines, each followed by its own sum. A block of
// 512 bytes is one group, the same as Encode() gives.
QList<Block> EncodeGroups(const QByteArray& raw, int size);

} // namespace BlockEncoder

// The block of `image` at `offset` (zero past its end), encoded; its byte sum goes to `checksum`.
QByteArray EncodeBlock(const QByteArray& image, std::int32_t offset, std::uint32_t& checksum);
