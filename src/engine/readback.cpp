#include "readback.h"

#include "blockencoder.h"
#include "lpc2103.h"
#include "runtransport.h"

#include <algorithm>

namespace {

// The read command sends its bytes as UU lines of 45, and the sum of their bytes after every
// 20 lines and after the last; each sum is answered before the next group comes.
constexpr int BytesPerLine = Lpc2103::Isp::DataLineBytes;
constexpr int GroupLines = Lpc2103::Isp::DataGroupLines;

} // namespace

ReadBack::ReadBack(UpdateState& state, RunTransport& link, std::int32_t budget, int blockSize)
    : m_state(state), m_link(link), m_budget(budget), m_blockSize(blockSize) {}

ReadBack::Result ReadBack::Run(const QByteArray& image, std::int64_t end) {
    for (std::int64_t offset = 0; offset < end; offset += m_blockSize) {
        const Result result = block(image, offset);
        if (result.kind != Result::Kind::Matched) return result;
    }
    return {};
}

ReadBack::Result ReadBack::block(const QByteArray& image, std::int64_t offset) {
    const std::int64_t from = offset == 0 ? Lpc2103::RemappedBytes : offset;
    const std::uint32_t count = std::uint32_t(offset + m_blockSize - from);
    QByteArray expected = image.mid(from, count);
    expected.append(QByteArray(qsizetype(count) - expected.size(), '\0'));

    // The read's own sum is a plain sum too: two corrupted characters whose changes cancel
    // pass it. Such a reading differs from the next; a byte the flash really holds wrong reads
    // the same every time. So a difference counts once two readings agree on it.
    QList<QByteArray> readings;
    for (int confirmation = 0; confirmation < Confirmations; ++confirmation) {
        const std::optional<QByteArray> flash = read(std::uint32_t(from), count);
        if (!mayTalk()) return {Result::Kind::Stopped, from};
        if (!flash) return {Result::Kind::Unreadable, from};
        if (*flash == expected) return {};
        if (readings.contains(*flash)) {
            const qsizetype at =
                std::mismatch(expected.cbegin(), expected.cend(), flash->cbegin()).first -
                expected.cbegin();
            return {Result::Kind::Differs, from + at, std::uint8_t(expected[at]),
                    std::uint8_t((*flash)[at])};
        }
        readings << *flash;
    }
    // Every reading came back different: the line is too poor to tell.
    return {Result::Kind::Unreadable, from};
}

std::optional<QByteArray> ReadBack::read(std::uint32_t address, std::uint32_t count) {
    for (int reading = 0; reading < Readings && mayTalk(); ++reading) {
        // A reading that broke off may have left the boot loader in its data phase.
        if (reading > 0) escape();
        if (auto bytes = readOnce(address, count)) return bytes;
    }
    return std::nullopt;
}

std::optional<QByteArray> ReadBack::readOnce(std::uint32_t address, std::uint32_t count) {
    m_link.SendCommand(Lpc2103::Isp::Read(address, count));
    if (!m_link.WaitForReply(Lpc2103::Isp::Success, m_budget)) return std::nullopt;
    const int dataLines = int((count + BytesPerLine - 1) / BytesPerLine);
    QByteArray bytes;
    for (int first = 0; first < dataLines; first += GroupLines) {
        const int lines = std::min(GroupLines, dataLines - first);
        const auto group =
            readGroup(lines, std::min<std::uint32_t>(count - std::uint32_t(first) * BytesPerLine,
                                                     std::uint32_t(lines) * BytesPerLine));
        if (!group) return std::nullopt;
        bytes += *group;
    }
    return bytes;
}

std::optional<QByteArray> ReadBack::readGroup(int dataLines, std::uint32_t count) {
    for (int resend = 0; resend <= Resends; ++resend) {
        if (resend > 0) m_link.SendAnswer(Lpc2103::Isp::Resend);
        QList<QByteArray> lines;
        if (!m_link.WaitForLines(dataLines + 1, lines, m_budget)) return std::nullopt;
        QByteArray bytes;
        for (int i = 0; i < dataLines; ++i)
            if (const auto decoded = BlockEncoder::DecodeLine(lines[i])) bytes += *decoded;
        std::uint32_t sum = 0;
        for (char b : bytes)
            sum += uchar(b);
        bool numeric = false;
        const std::uint32_t sent = lines[dataLines].toUInt(&numeric);
        if (numeric && sent == sum && bytes.size() == qsizetype(count)) {
            m_link.SendAnswer(Lpc2103::Isp::Acknowledged);
            return bytes;
        }
    }
    return std::nullopt;
}

void ReadBack::escape() {
    if (!mayTalk()) return;
    m_link.WriteChar(Lpc2103::Isp::Escape);
    m_link.PumpDelay(100);
}
