#pragma once

#include <QByteArray>

#include <cstdint>
#include <optional>

#include "updatestate.h"

class RunTransport;

// Reads back what a run wrote with the boot loader's read command, a block a reading, and
// compares it with the image. The boot loader's compare after each copy checks the flash
// against its RAM buffer, and so cannot see a block that reached the RAM wrong in a way its
// plain-sum checksum misses, nor one written to another place by a corrupted command; reading
// the flash itself back over the line and comparing it with the image here can.
//
// The first RemappedBytes of block 0 cannot be read back: while the boot loader runs they show
// its own vectors. Block 0's compare leaves them out for the same reason.
class ReadBack {
public:
    struct Result {
        enum class Kind { Matched, Differs, Unreadable, Stopped } kind = Kind::Matched;
        std::int64_t address = 0; // of the first difference, or of the block that failed
        std::uint8_t wrote = 0, read = 0;
    };

    // `budget`: the polls of each reply wait; `blockSize`: the bytes of each reading.
    ReadBack(UpdateState& state, RunTransport& link, std::int32_t budget, int blockSize);

    // Compares the flash from RemappedBytes up to `end` with `image` (zeros past its end).
    Result Run(const QByteArray& image, std::int64_t end);

    // A read that fails its checksum is asked for again this often before the block is read
    // anew; a block that cannot be read after as many readings fails the read-back.
    static constexpr int Resends = 3;
    static constexpr int Readings = 3;
    // A block whose reading differs from the image is read again, up to this many readings in
    // all, until two agree.
    static constexpr int Confirmations = 3;

private:
    Result block(const QByteArray& image, std::int64_t offset);
    std::optional<QByteArray> read(std::uint32_t address, std::uint32_t count);
    std::optional<QByteArray> readOnce(std::uint32_t address, std::uint32_t count);
    // One group of a reading's lines and its sum, asked for again while the sum fails.
    std::optional<QByteArray> readGroup(int dataLines, std::uint32_t count);
    void escape();
    bool mayTalk() const { return !m_state.AbortRequested; }

    UpdateState& m_state;
    RunTransport& m_link;
    std::int32_t m_budget;
    int m_blockSize;
};
