#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "memory.h"
#include "transcript.h"

// What the unit does to its end of the cable. The cable paces it.
class UnitOutput {
public:
    virtual ~UnitOutput() = default;
    virtual void send(std::string_view bytes) = 0;
    // The handler is working (erasing, programming): it takes and sends nothing meanwhile.
    virtual void busy(double seconds) = 0;
    // What was sent and has not left yet is dropped (the handler abandoned a read).
    virtual void discard() = 0;
    // The adapter is pulled: the cable is gone for good.
    virtual void vanish() = 0;
};

// A command answered wrongly on purpose: its n-th occurrence (counted from 1) is ignored, or
// answered with `code` and not carried out. Commands are named by their letter; "?" is the
// synchronisation character and "SUM" the checksum line of a write (answered with RESEND).
struct CommandFault {
    std::string command;
    int occurrence = 0;
    bool ignore = false;
    int code = 0;
};

struct UnitConfig {
    double crystalHz = 10e6;
    bool startInIsp = false;
    bool dead = false;        // answers nothing at all
    bool ignoreFlash = false; // the application does not hand over
    // How the boot loader checks the host's "Synchronized": character by character (a garbled
    // one sends it back to measuring the next "?" at once), or only at the line's end (a line
    // at a rate it cannot read then may never end, and it waits until switched off and on).
    bool syncCheckedByLine = false;
    std::uint32_t partId = 327441;
    std::uint32_t unlockCode = 59726;
    int bootMajor = 2, bootMinor = 1;
    double handoverSeconds = 0.050;
    double eraseSeconds = 0.100;
    double programSecondsPer256 = 0.001;
    long vanishAfter = -1;  // commands answered before the cable disappears; -1: never
    long floodAfter = -1;   // commands answered before the unit floods the line; -1: never
    long spoilAddress = -1; // flash byte changed once an update has finished; -1: none
    std::vector<CommandFault> faults;
};

struct UnitStats {
    long commands = 0, copies = 0, comparesPassed = 0, comparesFailed = 0;
    long resends = 0;
    bool updateFinished = false; // block 0 compared after an image was written
};

// A ZIDARI unit: its application firmware, which hands over to the boot loader on "[FLASH]",
// and the LPC2000 serial ISP handler with the unit's flash and RAM.
class Unit {
public:
    enum class Mode { Application, Sync, SyncLine, Crystal, Command, WriteData, ReadData };

    Unit(const UnitConfig& config, Memory& memory, UnitOutput& out, Transcript& transcript);

    // The rate the application firmware's UART runs at.
    static constexpr double FirmwareRate = 9600;

    // One byte as the unit's UART hands it over, at `now` seconds: sent at `hostRate`, and
    // `garbled` when the unit's UART listens at a rate too far from it to read it right.
    void receive(std::uint8_t byte, double now, double hostRate, bool garbled);
    // The rate the unit's UART runs at; 0 while the boot loader measures the rate of the
    // next "?" (it then hears every rate right).
    double rate() const { return m_rate; }
    // The rate nearest to `rate` that the boot loader's UART can make from `crystalHz`.
    static double NearestRate(double crystalHz, double rate);
    // Whether a UART listening at `heard` cannot read what is sent at `sent`: they are more
    // than 3 % apart.
    static bool Mismatched(double sent, double heard);

    const UnitStats& stats() const { return m_stats; }

private:
    // A command's arguments: its decimal numbers, and G's mode letter.
    struct Args {
        std::vector<std::uint32_t> numbers;
        std::string letter;
        std::size_t size() const { return numbers.size(); }
        std::uint32_t operator[](std::size_t i) const { return numbers[i]; }
    };
    // What a command answers: its return code, then numbers a line each (the part
    // identification, the offset of a difference, ...).
    struct Answer {
        int code;
        std::vector<std::uint64_t> numbers = {};
    };
    using Handler = Answer (Unit::*)(const Args&);

    void send(std::string_view bytes);
    void answer(const Answer& answer);
    void beginEntry(double now, std::string_view kind);
    void enterIsp();

    void applicationByte(std::uint8_t byte, double now);
    void ispByte(std::uint8_t byte, double now);
    void endOfLine();
    void command(const std::string& line);
    void dataLine(const std::string& line);
    void readAnswer(const std::string& line);
    bool faulted(const std::string& name);
    void sendReadGroup();
    void resetGroup();

    // The boot loader's commands, each answering with its return code and what follows it.
    Answer cmdUnlock(const Args& args);
    Answer cmdBaud(const Args& args);
    Answer cmdEcho(const Args& args);
    Answer cmdWrite(const Args& args);
    Answer cmdRead(const Args& args);
    Answer cmdPrepare(const Args& args);
    Answer cmdCopy(const Args& args);
    Answer cmdGo(const Args& args);
    Answer cmdErase(const Args& args);
    Answer cmdBlankCheck(const Args& args);
    Answer cmdPartId(const Args& args);
    Answer cmdBootVersion(const Args& args);
    Answer cmdCompare(const Args& args);
    int beginTransfer(const Args& args, bool toRam);
    bool overHandlerRam(std::uint32_t address, std::uint32_t count) const;
    bool sectorRange(const Args& args) const;

    UnitConfig m_config;
    Memory& m_memory;
    UnitOutput& m_out;
    Transcript& m_transcript;
    UnitStats m_stats;

    Mode m_mode;
    bool m_echo = true;
    bool m_unlocked = false;
    std::vector<bool> m_prepared;
    std::string m_line;
    std::string m_appWindow;
    double m_deafUntil = 0;
    std::map<std::string, int> m_occurrences;
    double m_rate = FirmwareRate;
    double m_pendingRate = 0; // set by B, taken once its answer is on its way

    // The data phase of W and R: where the bytes go or come from, how many are left, and the
    // group of up to 20 lines since the last checksum.
    std::uint32_t m_address = 0, m_remaining = 0;
    std::vector<std::uint8_t> m_group;
    int m_groupLines = 0;
    std::uint32_t m_groupSum = 0;
    bool m_expectChecksum = false;
};
