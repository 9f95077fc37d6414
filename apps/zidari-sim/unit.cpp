#include "unit.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>
#include <utility>

namespace {

enum Code {
    CMD_SUCCESS = 0,
    INVALID_COMMAND = 1,
    SRC_ADDR_ERROR = 2,
    DST_ADDR_ERROR = 3,
    SRC_ADDR_NOT_MAPPED = 4,
    DST_ADDR_NOT_MAPPED = 5,
    COUNT_ERROR = 6,
    INVALID_SECTOR = 7,
    SECTOR_NOT_BLANK = 8,
    SECTOR_NOT_PREPARED = 9,
    COMPARE_ERROR = 10,
    PARAM_ERROR = 12,
    ADDR_ERROR = 13,
    ADDR_NOT_MAPPED = 14,
    CMD_LOCKED = 15,
    INVALID_CODE = 16,
    INVALID_BAUD_RATE = 17,
    INVALID_STOP_BIT = 18,
};

constexpr int LinesPerChecksum = 20;
constexpr int BytesPerLine = 45;

bool allDigits(const std::string& s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal number of at most 32 bits.
bool parseNumber(const std::string& s, std::uint32_t& value) {
    if (!allDigits(s) || s.size() > 10) return false;
    const unsigned long long v = std::stoull(s);
    if (v > 0xFFFFFFFFull) return false;
    value = std::uint32_t(v);
    return true;
}

// A number as the boot loader sends it: decimal, on a line of its own.
std::string numberLine(std::uint64_t n) { return std::to_string(n) + "\r\n"; }

const char* modeName(Unit::Mode mode) {
    switch (mode) {
    case Unit::Mode::Application: return "app";
    case Unit::Mode::Sync:
    case Unit::Mode::SyncLine:
    case Unit::Mode::Crystal: return "sync";
    case Unit::Mode::Command: return "command";
    case Unit::Mode::WriteData: return "write";
    case Unit::Mode::ReadData: return "read";
    }
    return "?";
}

char uuChar(unsigned v) { return v == 0 ? '`' : char(32 + v); }
unsigned uuValue(char c) { return unsigned(c - 32) & 0x3F; }

std::string uuEncode(const std::uint8_t* bytes, std::size_t count) {
    std::string out(1, uuChar(unsigned(count)));
    for (std::size_t i = 0; i < count; i += 3) {
        const unsigned a = bytes[i], b = i + 1 < count ? bytes[i + 1] : 0,
                       c = i + 2 < count ? bytes[i + 2] : 0;
        out += uuChar(a >> 2);
        out += uuChar(((a & 3) << 4) | (b >> 4));
        out += uuChar(((b & 15) << 2) | (c >> 6));
        out += uuChar(c & 63);
    }
    return out;
}

// Decodes exactly the bytes the length character declares; characters missing from a short
// line count as 0, and anything after the declared bytes is ignored.
std::vector<std::uint8_t> uuDecode(const std::string& text) {
    std::vector<std::uint8_t> bytes;
    if (text.empty()) return bytes;
    const std::size_t count = uuValue(text[0]);
    auto at = [&](std::size_t i) { return i < text.size() ? uuValue(text[i]) : 0u; };
    for (std::size_t group = 0; bytes.size() < count; ++group) {
        const std::size_t p = 1 + group * 4;
        const unsigned v0 = at(p), v1 = at(p + 1), v2 = at(p + 2), v3 = at(p + 3);
        const std::uint8_t decoded[3] = {std::uint8_t(v0 << 2 | v1 >> 4),
                                         std::uint8_t((v1 & 15) << 4 | v2 >> 2),
                                         std::uint8_t((v2 & 3) << 6 | v3)};
        for (std::uint8_t b : decoded)
            if (bytes.size() < count) bytes.push_back(b);
    }
    return bytes;
}

} // namespace

Unit::Unit(const UnitConfig& config, Memory& memory, UnitOutput& out, Transcript& transcript)
    : m_config(config), m_memory(memory), m_out(out), m_transcript(transcript),
      m_mode(Mode::Application), m_prepared(memory.config.sectors, false) {
    if (config.startInIsp) enterIsp();
}

bool Unit::Mismatched(double sent, double heard) {
    // How far a UART may be off the rate it talks to (the same rule the host's rate table uses).
    constexpr double RateTolerance = 0.03;
    return std::abs(heard - sent) > RateTolerance * sent;
}

double Unit::NearestRate(double crystalHz, double rate) {
    // The handler runs with the PLL off: its UART gets a quarter of the crystal and divides it
    // by 16 n.
    const double uartClock = crystalHz / 4 / 16;
    return uartClock / std::max(1.0, std::round(uartClock / rate));
}

void Unit::send(std::string_view bytes) {
    m_transcript.replied(bytes);
    m_out.send(bytes);
}

void Unit::answer(const Answer& answer) {
    send(numberLine(unsigned(answer.code)));
    for (std::uint64_t n : answer.numbers)
        send(numberLine(n));
}

void Unit::beginEntry(double now, std::string_view kind) {
    m_transcript.begin(now, modeName(m_mode), kind);
}

void Unit::enterIsp() {
    m_mode = Mode::Sync;
    m_rate = 0;
    m_echo = true;
    m_unlocked = false;
    std::fill(m_prepared.begin(), m_prepared.end(), false);
    m_line.clear();
}

void Unit::receive(std::uint8_t byte, double now, double hostRate, bool garbled) {
    if (m_config.dead || now < m_deafUntil) return;
    // The synchronisation does not get through a line at the wrong rate: the handler goes back
    // to measuring the rate of the next "?".
    if (garbled &&
        ((m_mode == Mode::SyncLine && !m_config.syncCheckedByLine) || m_mode == Mode::Crystal)) {
        enterIsp();
        return;
    }
    switch (m_mode) {
    case Mode::Application: applicationByte(byte, now); break;
    case Mode::Sync:
        // Autobaud: everything before "?" is line noise to the handler.
        if (byte != '?') break;
        beginEntry(now, "sync");
        m_transcript.received("?");
        if (faulted("?")) break;
        // It measures the "?" and takes the divisor of its crystal nearest to that rate.
        m_rate = NearestRate(m_config.crystalHz, hostRate);
        send("Synchronized\r\n");
        m_mode = Mode::SyncLine;
        m_line.clear();
        break;
    default: ispByte(byte, now); break;
    }
}

void Unit::applicationByte(std::uint8_t byte, double now) {
    static const std::string flash = "[FLASH]";
    m_appWindow += char(byte);
    if (m_appWindow.size() > flash.size()) m_appWindow.erase(0, m_appWindow.size() - flash.size());
    if (m_appWindow != flash) return;
    m_appWindow.clear();
    beginEntry(now, "flash");
    m_transcript.received(flash);
    if (m_config.ignoreFlash) return;
    send("(FLASH)\r");
    // The firmware restarts into the boot loader; what arrives meanwhile is lost.
    m_deafUntil = now + m_config.handoverSeconds;
    enterIsp();
}

// A byte of the handler's text phases: the synchronisation line, the crystal, commands and the
// data of W and R.
void Unit::ispByte(std::uint8_t byte, double now) {
    const bool commandPhase =
        m_mode == Mode::Command || m_mode == Mode::WriteData || m_mode == Mode::ReadData;
    if (byte == 27 && commandPhase) {
        // ESC abandons the command or data phase in progress; it is neither echoed nor answered.
        beginEntry(now, "esc");
        m_transcript.received("\x1b");
        if (m_mode == Mode::ReadData) m_out.discard();
        m_line.clear();
        resetGroup();
        m_mode = Mode::Command;
        return;
    }
    const bool lineEnd = byte == '\r' || byte == '\n';
    if (!(lineEnd && m_line.empty())) {
        if (m_line.empty()) {
            const char* kind = m_mode == Mode::SyncLine  ? "sync-line"
                               : m_mode == Mode::Crystal ? "crystal"
                               : m_mode == Mode::WriteData
                                   ? (m_expectChecksum ? "checksum" : "data")
                               : m_mode == Mode::ReadData ? "read-answer"
                                                          : "command";
            beginEntry(now, kind);
        }
    }
    m_transcript.received(std::string_view(reinterpret_cast<const char*>(&byte), 1));
    if (m_echo) send(std::string_view(reinterpret_cast<const char*>(&byte), 1));
    if (!lineEnd)
        m_line += char(byte);
    else if (!m_line.empty())
        endOfLine();
}

void Unit::endOfLine() {
    const std::string text = std::exchange(m_line, {});
    switch (m_mode) {
    case Mode::SyncLine:
        if (text == "Synchronized") {
            send("OK\r\n");
            m_mode = Mode::Crystal;
        } else {
            m_mode = Mode::Sync;
        }
        break;
    case Mode::Crystal:
        // Any frequency in kHz will do; anything else is not answered.
        if (allDigits(text)) {
            send("OK\r\n");
            m_mode = Mode::Command;
        }
        break;
    case Mode::Command: command(text); break;
    case Mode::WriteData: dataLine(text); break;
    case Mode::ReadData: readAnswer(text); break;
    default: break;
    }
}

bool Unit::faulted(const std::string& name) {
    const int occurrence = ++m_occurrences[name];
    for (const CommandFault& fault : m_config.faults) {
        if (fault.command != name || fault.occurrence != occurrence) continue;
        // A read group is spoilt where it is sent (sendReadGroup).
        if (fault.ignore || name == "RSUM" || name == "RBLIND" || name == "RVARY") return true;
        if (name == "SUM")
            send("RESEND\r\n");
        else
            answer({fault.code});
        return true;
    }
    return false;
}

void Unit::command(const std::string& text) {
    ++m_stats.commands;
    if (m_config.vanishAfter >= 0 && m_stats.commands > m_config.vanishAfter) {
        m_out.vanish();
        return;
    }
    if (m_config.floodAfter >= 0 && m_stats.commands > m_config.floodAfter) {
        // A unit gone wild: a mebibyte of noise that ends no line, and deaf from now on.
        if (m_stats.commands == m_config.floodAfter + 1) send(std::string(1 << 20, 'x'));
        return;
    }
    std::istringstream in(text);
    std::vector<std::string> tokens;
    for (std::string token; in >> token;)
        tokens.push_back(token);
    if (tokens.empty()) return;
    const std::string name = tokens[0];
    if (faulted(name)) return;

    // Arguments are decimal numbers; G's last one is its mode letter.
    Args args;
    const std::size_t numeric =
        name == "G" ? std::min<std::size_t>(tokens.size() - 1, 1) : tokens.size() - 1;
    for (std::size_t i = 1; i <= numeric; ++i) {
        std::uint32_t value = 0;
        if (!parseNumber(tokens[i], value)) return answer({PARAM_ERROR});
        args.numbers.push_back(value);
    }
    if (name == "G" && tokens.size() > 2) args.letter = tokens[2];

    static const std::map<std::string, Handler> handlers = {
        {"U", &Unit::cmdUnlock},     {"B", &Unit::cmdBaud},   {"A", &Unit::cmdEcho},
        {"W", &Unit::cmdWrite},      {"R", &Unit::cmdRead},   {"P", &Unit::cmdPrepare},
        {"C", &Unit::cmdCopy},       {"G", &Unit::cmdGo},     {"E", &Unit::cmdErase},
        {"I", &Unit::cmdBlankCheck}, {"J", &Unit::cmdPartId}, {"K", &Unit::cmdBootVersion},
        {"M", &Unit::cmdCompare},
    };
    const auto handler = handlers.find(name);
    answer(handler == handlers.end() ? Answer{INVALID_COMMAND} : (this->*handler->second)(args));
    // R's data follows its return code; B's new rate takes over once its answer is sent.
    if (name == "R" && m_mode == Mode::ReadData) sendReadGroup();
    if (m_pendingRate > 0) m_rate = std::exchange(m_pendingRate, 0);
}

Unit::Answer Unit::cmdUnlock(const Args& args) {
    if (args.size() < 1) return {PARAM_ERROR};
    if (args[0] != m_config.unlockCode) return {INVALID_CODE};
    m_unlocked = true;
    return {CMD_SUCCESS};
}

Unit::Answer Unit::cmdBaud(const Args& args) {
    if (args.size() < 2) return {PARAM_ERROR};
    // A rate the crystal cannot make closely enough is refused, by the same rule as autobaud.
    const double rate = args[0] == 0 ? 0 : NearestRate(m_config.crystalHz, args[0]);
    if (rate == 0 || Mismatched(args[0], rate)) return {INVALID_BAUD_RATE};
    if (args[1] != 1 && args[1] != 2) return {INVALID_STOP_BIT};
    m_pendingRate = rate;
    return {CMD_SUCCESS};
}

Unit::Answer Unit::cmdEcho(const Args& args) {
    if (args.size() < 1 || args[0] > 1) return {PARAM_ERROR};
    m_echo = args[0] == 1;
    return {CMD_SUCCESS};
}

Unit::Answer Unit::cmdPartId(const Args&) { return {CMD_SUCCESS, {m_config.partId}}; }

Unit::Answer Unit::cmdBootVersion(const Args&) {
    return {CMD_SUCCESS, {unsigned(m_config.bootMajor), unsigned(m_config.bootMinor)}};
}

Unit::Answer Unit::cmdWrite(const Args& args) {
    const int code = beginTransfer(args, true);
    if (code == CMD_SUCCESS) m_mode = Mode::WriteData;
    // The handler does not refuse a write over its own RAM (its variables, or its stack and
    // the top 32 bytes); the data then overwrites what it runs on, and it is heard no more.
    if (code == CMD_SUCCESS && overHandlerRam(args[0], args[1])) m_config.dead = true;
    return {code};
}

bool Unit::overHandlerRam(std::uint32_t address, std::uint32_t count) const {
    const std::uint64_t from = address, to = std::uint64_t(address) + count;
    const std::uint64_t base = m_memory.config.ramBase, top = base + m_memory.config.ramSize;
    const auto overlaps = [&](std::uint64_t a, std::uint64_t b) { return from < b && a < to; };
    return overlaps(base + 0x120, base + 0x200) || overlaps(top - 32 - 256, top);
}

Unit::Answer Unit::cmdRead(const Args& args) {
    const int code = beginTransfer(args, false);
    if (code == CMD_SUCCESS) m_mode = Mode::ReadData;
    return {code};
}

// W and R: a word-aligned address and a whole number of words, all of it in RAM for a write
// and anywhere mapped for a read.
int Unit::beginTransfer(const Args& args, bool toRam) {
    if (args.size() < 2) return PARAM_ERROR;
    const std::uint32_t address = args[0], count = args[1];
    if (address % 4) return ADDR_ERROR;
    if (count == 0 || count % 4) return COUNT_ERROR;
    if (toRam ? !m_memory.inRam(address, count) : !m_memory.mapped(address, count))
        return ADDR_NOT_MAPPED;
    m_address = address;
    m_remaining = count;
    resetGroup();
    return CMD_SUCCESS;
}

void Unit::resetGroup() {
    m_group.clear();
    m_groupLines = 0;
    m_groupSum = 0;
    m_expectChecksum = false;
}

bool Unit::sectorRange(const Args& args) const {
    return args.size() >= 2 && args[0] <= args[1] && args[1] < m_memory.config.sectors;
}

Unit::Answer Unit::cmdPrepare(const Args& args) {
    if (!sectorRange(args)) return {args.size() < 2 ? PARAM_ERROR : INVALID_SECTOR};
    for (std::uint32_t s = args[0]; s <= args[1]; ++s)
        m_prepared[s] = true;
    return {CMD_SUCCESS};
}

Unit::Answer Unit::cmdCopy(const Args& args) {
    if (args.size() < 3) return {PARAM_ERROR};
    const std::uint32_t flash = args[0], ram = args[1], count = args[2];
    if (!m_unlocked) return {CMD_LOCKED};
    if (flash % 256) return {DST_ADDR_ERROR};
    if (ram % 4) return {SRC_ADDR_ERROR};
    if (count != 256 && count != 512 && count != 1024 && count != 4096) return {COUNT_ERROR};
    if (!m_memory.inFlash(flash, count)) return {DST_ADDR_NOT_MAPPED};
    if (!m_memory.inRam(ram, count)) return {SRC_ADDR_NOT_MAPPED};
    const std::uint32_t first = flash / m_memory.config.sectorSize;
    const std::uint32_t last = (flash + count - 1) / m_memory.config.sectorSize;
    for (std::uint32_t s = first; s <= last; ++s)
        if (!m_prepared[s]) return {SECTOR_NOT_PREPARED};
    // Programming only clears bits; setting them again takes an erase.
    for (std::uint32_t i = 0; i < count; ++i)
        m_memory.flash[flash + i] &= m_memory.ram[ram - m_memory.config.ramBase + i];
    for (std::uint32_t s = first; s <= last; ++s)
        m_prepared[s] = false;
    ++m_stats.copies;
    m_out.busy(m_config.programSecondsPer256 * (count / 256));
    return {CMD_SUCCESS};
}

Unit::Answer Unit::cmdGo(const Args& args) {
    if (args.size() < 1 || args.letter.empty()) return {PARAM_ERROR};
    if (!m_unlocked) return {CMD_LOCKED};
    if (args.letter != "T" && args.letter != "A") return {PARAM_ERROR};
    if (args.letter == "A" && args[0] % 4) return {ADDR_ERROR};
    if (!m_memory.mapped(args[0], 4)) return {ADDR_NOT_MAPPED};
    // The program in memory runs: for this unit that is its application firmware.
    m_mode = Mode::Application;
    m_rate = FirmwareRate;
    return {CMD_SUCCESS};
}

Unit::Answer Unit::cmdErase(const Args& args) {
    if (args.size() < 2) return {PARAM_ERROR};
    if (!m_unlocked) return {CMD_LOCKED};
    if (!sectorRange(args)) return {INVALID_SECTOR};
    for (std::uint32_t s = args[0]; s <= args[1]; ++s)
        if (!m_prepared[s]) return {SECTOR_NOT_PREPARED};
    const std::uint32_t size = m_memory.config.sectorSize;
    std::fill(m_memory.flash.begin() + std::size_t(args[0]) * size,
              m_memory.flash.begin() + std::size_t(args[1] + 1) * size, 0xFF);
    for (std::uint32_t s = args[0]; s <= args[1]; ++s)
        m_prepared[s] = false;
    m_out.busy(m_config.eraseSeconds);
    return {CMD_SUCCESS};
}

Unit::Answer Unit::cmdBlankCheck(const Args& args) {
    if (!sectorRange(args)) return {args.size() < 2 ? PARAM_ERROR : INVALID_SECTOR};
    const std::uint32_t size = m_memory.config.sectorSize;
    for (std::uint32_t a = args[0] * size; a < (args[1] + 1) * size; a += 4) {
        const std::uint32_t word =
            std::uint32_t(m_memory.read(a)) | std::uint32_t(m_memory.read(a + 1)) << 8 |
            std::uint32_t(m_memory.read(a + 2)) << 16 | std::uint32_t(m_memory.read(a + 3)) << 24;
        if (word != 0xFFFFFFFFu) return {SECTOR_NOT_BLANK, {a, word}};
    }
    return {CMD_SUCCESS};
}

Unit::Answer Unit::cmdCompare(const Args& args) {
    if (args.size() < 3) return {PARAM_ERROR};
    const std::uint32_t a = args[0], b = args[1], count = args[2];
    if (a % 4 || b % 4) return {ADDR_ERROR};
    if (count % 4) return {COUNT_ERROR};
    if (!m_memory.mapped(a, count) || !m_memory.mapped(b, count)) return {ADDR_NOT_MAPPED};
    for (std::uint32_t i = 0; i < count; ++i) {
        if (m_memory.read(a + i) != m_memory.read(b + i)) {
            ++m_stats.comparesFailed;
            return {COMPARE_ERROR, {i}};
        }
    }
    ++m_stats.comparesPassed;
    if (std::min(a, b) < 512 && m_memory.validImage() && !m_stats.updateFinished) {
        m_stats.updateFinished = true;
        // A fault behind the host's back: the flash no longer holds what was compared.
        if (m_config.spoilAddress >= 0 &&
            std::size_t(m_config.spoilAddress) < m_memory.flash.size())
            m_memory.flash[std::size_t(m_config.spoilAddress)] ^= 0x01;
    }
    return {CMD_SUCCESS};
}

void Unit::dataLine(const std::string& text) {
    if (!m_expectChecksum) {
        const std::vector<std::uint8_t> bytes = uuDecode(text);
        const std::size_t room = m_remaining - m_group.size();
        for (std::size_t i = 0; i < bytes.size() && i < room; ++i) {
            m_group.push_back(bytes[i]);
            m_groupSum += bytes[i];
        }
        ++m_groupLines;
        m_expectChecksum = m_groupLines == LinesPerChecksum || m_group.size() == m_remaining;
        return;
    }
    const bool resendFault = faulted("SUM");
    std::uint32_t sum = 0;
    const bool good = !resendFault && parseNumber(text, sum) && sum == m_groupSum;
    if (good) {
        send("OK\r\n");
        std::copy(m_group.begin(), m_group.end(),
                  m_memory.ram.begin() + (m_address - m_memory.config.ramBase));
        m_address += std::uint32_t(m_group.size());
        m_remaining -= std::uint32_t(m_group.size());
    } else {
        ++m_stats.resends;
        if (!resendFault) send("RESEND\r\n");
    }
    // After RESEND the host sends the same lines again.
    resetGroup();
    if (m_remaining == 0) m_mode = Mode::Command;
}

void Unit::sendReadGroup() {
    m_group.clear();
    std::string text;
    std::uint32_t sum = 0;
    for (int l = 0; l < LinesPerChecksum && m_group.size() < m_remaining; ++l) {
        const std::size_t count = std::min<std::size_t>(BytesPerLine, m_remaining - m_group.size());
        std::vector<std::uint8_t> bytes;
        for (std::size_t i = 0; i < count; ++i) {
            bytes.push_back(m_memory.read(m_address + std::uint32_t(m_group.size() + i)));
            sum += bytes.back();
        }
        m_group.insert(m_group.end(), bytes.begin(), bytes.end());
        text += uuEncode(bytes.data(), bytes.size()) + "\r\n";
    }
    // Faults: this group's sum goes out wrong, as a corrupted line would make it; or two of its
    // bytes go out changed in a way the sum does not show.
    if (faulted("RSUM")) ++sum;
    const bool blind = faulted("RBLIND");
    // RVARY: as RBLIND, but each such group spoiled at another place, so no two agree.
    const bool vary = faulted("RVARY");
    if ((blind || vary) && m_group.size() >= 2) {
        std::vector<std::uint8_t> bytes = m_group;
        // One byte up, another down: the sum stays as it was.
        std::size_t up = vary ? std::size_t(m_occurrences["RVARY"]) % bytes.size() : 0, down = 0;
        while (up < bytes.size() && bytes[up] == 0xFF)
            ++up;
        while (down < bytes.size() && (down == up || bytes[down] == 0))
            ++down;
        if (up < bytes.size() && down < bytes.size()) {
            ++bytes[up];
            --bytes[down];
        }
        text.clear();
        for (std::size_t at = 0; at < bytes.size(); at += BytesPerLine)
            text += uuEncode(bytes.data() + at,
                             std::min<std::size_t>(BytesPerLine, bytes.size() - at)) +
                    "\r\n";
    }
    send(text + numberLine(sum));
}

void Unit::readAnswer(const std::string& text) {
    if (text == "OK") {
        m_address += std::uint32_t(m_group.size());
        m_remaining -= std::uint32_t(m_group.size());
        if (m_remaining == 0) {
            m_mode = Mode::Command;
            return;
        }
    } else if (text != "RESEND") {
        return;
    }
    sendReadGroup();
}
