// zidari-sim: a ZIDARI unit at the other end of a serial cable, on a pseudo-terminal.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "cable.h"
#include "memory.h"
#include "simfixture.h"
#include "transcript.h"
#include "unit.h"

namespace {

// Only onSignal sets these flags; the main loop reads and clears them between cable turns.
// sig_atomic_t keeps each write whole when a signal lands mid-loop. Two signals of one kind before
// the loop sees the first act once.
volatile std::sig_atomic_t g_stop = 0, g_remove = 0, g_plug = 0, g_adapter = 0;
// SIGUSR1, SIGUSR2 and SIGHUP each raise their own flag. Any other signal this is installed for
// (SIGINT, SIGTERM) stops the simulator at the loop's next check.
void onSignal(int signal) {
    if (signal == SIGUSR1)
        g_remove = 1;
    else if (signal == SIGUSR2)
        g_plug = 1;
    else if (signal == SIGHUP)
        g_adapter = 1;
    else
        g_stop = 1;
}

// This is printed as is for --help. Every option named here must also be a key of the options map
// in main, which refuses anything else as unknown.
const char* const Usage = R"(usage: zidari-sim --link PATH [options]

A ZIDARI unit on the far end of a serial cable: its application firmware, which hands over to
the boot loader on "[FLASH]", and the LPC2000 serial ISP boot loader with the unit's flash and
RAM. The host opens PATH (a symlink to a pseudo-terminal) as its serial port.

The cable
  --link PATH            where to put the symlink to the host's side (required)
  --no-pace              bytes cross at once instead of at 10 bits a byte (8N1)
  --exit-after           exit once an update has finished (block 0 compared, valid image)

Line rates
  The host's rate is the one it sets on its side of the terminal. The application firmware
  speaks 9600 bit/s. The boot loader measures the rate of each "?" it waits for and takes
  the nearest it can make: a quarter of the crystal divided by 16 n (9600, 19200 and 38400
  on 10 MHz, each 1.7 % fast; B changes it by the same rule, or refuses with 17). Each side
  sends at its own rate; while the two are more than 3 % apart, every byte arrives as a UART
  at the other rate would sample it, and a boot loader whose synchronisation this garbles
  goes back to measuring the next "?".
  --crystal-khz N        the unit's crystal in kHz, a decimal fraction allowed (10000)

The fixture
  --units N              N units, one after another on the same link (1); each starts in its
                         firmware (or --start) with the --flash-image flash, and keeps its own
  SIGUSR1                the operator removes the unit: the line falls silent
  SIGUSR2                the operator plugs the next unit in
  SIGHUP                 the adapter is pulled (its device goes), or plugged back in
  --vanish-with-unit     the link's device goes with a removed unit and comes back, under the
                         same name, with the next
  --faulty-unit N        unit N reports another part (repeatable)
  --busy-on-plug MS      a device that comes back with a unit is held by another program (a
                         modem probe) for MS milliseconds: opening it is refused meanwhile

The unit
  --start app|isp        start in the application firmware (default) or in the boot loader
  --sync-check char|line how the boot loader checks the host's "Synchronized": a character
                         at a time (default; a garbled one sends it back to autobaud), or at
                         the line's end only (a line at a rate it cannot read may never end)
  --part-id N            reply to J (327441)
  --unlock-code N        argument U expects (59726; stock parts use 23130)
  --sectors N            flash sectors (8)
  --sector-size N        bytes per sector (4096)
  --ram-size N           RAM at 0x40000000 in bytes (8192)
  --flash-image FILE     flash contents at start (erased otherwise)
  --handover-ms N        time the application takes to start the boot loader (50)
  --erase-ms N           time of one erase command (100)
  --program-ms N         programming time per 256 bytes of a copy (1)

Faults, drawn from --seed N where random
  --dead                 the unit answers nothing
  --ignore-flash         the application ignores "[FLASH]"
  --ignore CMD:N         ignore the N-th occurrence of command CMD (a letter, "?" or SUM)
  --fail CMD:N:CODE      answer the N-th occurrence of CMD with CODE and do nothing
                         (SUM: answer the N-th checksum line with RESEND)
  --rx-corrupt P         flip a bit of a received byte with probability P
  --tx-drop P            drop a sent byte with probability P
  --tx-corrupt P         flip a bit of a sent byte with probability P
  --noise P              a stray byte follows a sent byte with probability P
  --vanish-after N       the cable disappears for good after N commands
  --flood-after N        after N commands the unit floods the line with a mebibyte of noise
                         and answers nothing more
  --spoil-flash ADDR     once an update has finished (block 0 compared), the flash byte at
                         ADDR changes, behind the host's back
  (--fail RSUM:N:0       sends the N-th group of a read with a wrong sum;
   --fail RBLIND:N:0     with two bytes changed the other way round, its sum right;
   --fail RVARY:N:0      the same, at another place each time)

What it tells
  --dump FILE            the flash contents at exit (with --units: FILE.1, FILE.2, ... each
                         unit's that was plugged in)
  --transcript FILE      every unit of the dialogue and its reply, as JSON lines
  --help                 this text
At exit it prints one line: commands, copies, compares passed and failed, bytes both ways,
the time they took on the line at their senders' rates, busy time, and whether the flash
holds a valid image (with --units: a line for each unit, then one for the cable).
)";

// Takes the whole text as a long. Base 0 reads 0x1000 as hex and 010 as octal, so addresses can be
// given either way. Trailing text such as "12ms", no digits, or an out-of-range value all end in
// the same complaint naming the option.
long number(const std::string& option, const std::string& text) {
    try {
        std::size_t used = 0;
        const long value = std::stol(text, &used, 0);
        if (used == text.size()) return value;
    } catch (const std::exception&) {
    }
    // Reached both when stol throws and when it stops short of the end of the text.
    throw std::runtime_error(option + " takes a number, not '" + text + "'");
}

// The whole text as a number that `accepted` allows; else the option's complaint, with what it
// `takes`.
double real(const std::string& option, const std::string& text, bool (*accepted)(double),
            const char* takes) {
    // stod throws on no digits or out of range. Both cases, like trailing text or a value that
    // `accepted` turns down, fall through to the one message built from `takes`.
    try {
        std::size_t used = 0;
        const double value = std::stod(text, &used);
        if (used == text.size() && accepted(value)) return value;
    } catch (const std::exception&) {
    }
    throw std::runtime_error(option + " takes " + takes + ", not '" + text + "'");
}

// 0 and 1 themselves are accepted: 0 turns the fault off, and 1 makes it hit every byte.
double probability(const std::string& option, const std::string& text) {
    return real(
        option, text, [](double value) { return value >= 0 && value <= 1; },
        "a probability from 0 to 1");
}

// Zero is refused as well as negatives. --crystal-khz uses this, and main then checks the scaled
// result against its own floor of 19200 Hz.
double positive(const std::string& option, const std::string& text) {
    return real(
        option, text, [](double value) { return value > 0; }, "a positive number");
}

// Splits "CMD:N" (for --ignore) or "CMD:N:CODE" (for --fail) into a CommandFault. N and CODE go
// through number(), so each must be a whole number in any base stol reads.
CommandFault commandFault(const std::string& option, const std::string& text, bool ignore) {
    CommandFault fault;
    fault.ignore = ignore;
    const auto first = text.find(':');
    // Searching from npos finds nothing, so a text with no colon at all gives npos for both
    // positions and is refused on the next line.
    const auto second = text.find(':', first == std::string::npos ? first : first + 1);
    // first == 0 refuses an empty command such as ":3". Only --fail insists on the second colon.
    if (first == std::string::npos || first == 0 || (!ignore && second == std::string::npos))
        throw std::runtime_error(option + " takes " + (ignore ? "CMD:N" : "CMD:N:CODE"));
    fault.command = text.substr(0, first);
    // For "J:2" under --ignore, second is npos, so the length npos - 2 runs to the end and yields
    // "2". For "J:2:19" the field is just "2".
    fault.occurrence = int(number(option, text.substr(first + 1, second - first - 1)));
    // Under --fail, "J:2:19" gives command J, occurrence 2 and code 19. An empty CODE, as in
    // "J:2:", makes stol throw and is refused.
    if (!ignore) fault.code = int(number(option, text.substr(second + 1)));
    return fault;
}

} // namespace

// There are two phases, each with its own exit code: command-line errors exit 2 before anything is
// opened, and run-time errors exit 1. The run alternates signal handling and cable turns until
// stopped, then prints its summary.
int main(int argc, char* argv[]) {
    CableConfig cableConfig;
    UnitConfig unit;
    MemoryConfig memory;
    std::string flashImage, dumpPath, transcriptPath;
    bool exitAfter = false;
    int units = 1;
    std::vector<int> faulty;
    bool vanishWithUnit = false;
    try {
        // Each option and what it sets; `value()` takes the option's argument.
        int i = 1;
        std::string option;
        // Each call moves `i` onto the argument it returns, so the for loop resumes at the next
        // option. An option last on the line without its argument is refused.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::runtime_error(option + " needs a value");
            return argv[++i];
        };
        // `option` still holds the name being handled when these run, so every complaint names the
        // option at fault.
        auto integer = [&] { return number(option, value()); };
        auto chance = [&] { return probability(option, value()); };
        auto decimal = [&] { return positive(option, value()); };
        // Options may repeat. A later value overwrites an earlier one, except --ignore, --fail and
        // --faulty-unit, which push onto their lists and accumulate.
        const std::map<std::string, std::function<void()>> options = {
            {"--link", [&] { cableConfig.link = value(); }},
            {"--crystal-khz", [&] { unit.crystalHz = decimal() * 1000; }},
            {"--no-pace", [&] { cableConfig.pace = false; }},
            {"--exit-after", [&] { exitAfter = true; }},
            {"--seed", [&] { cableConfig.seed = std::uint64_t(integer()); }},
            {"--start",
             [&] {
                 const std::string start = value();
                 if (start != "app" && start != "isp")
                     throw std::runtime_error("--start takes app or isp");
                 unit.startInIsp = start == "isp";
             }},
            {"--part-id", [&] { unit.partId = std::uint32_t(integer()); }},
            {"--unlock-code", [&] { unit.unlockCode = std::uint32_t(integer()); }},
            {"--sectors", [&] { memory.sectors = std::uint32_t(integer()); }},
            {"--sector-size", [&] { memory.sectorSize = std::uint32_t(integer()); }},
            {"--ram-size", [&] { memory.ramSize = std::uint32_t(integer()); }},
            {"--flash-image", [&] { flashImage = value(); }},
            {"--handover-ms", [&] { unit.handoverSeconds = double(integer()) / 1000; }},
            {"--erase-ms", [&] { unit.eraseSeconds = double(integer()) / 1000; }},
            {"--program-ms", [&] { unit.programSecondsPer256 = double(integer()) / 1000; }},
            {"--dead", [&] { unit.dead = true; }},
            {"--ignore-flash", [&] { unit.ignoreFlash = true; }},
            {"--sync-check",
             [&] {
                 const std::string how = value();
                 if (how != "char" && how != "line")
                     throw std::runtime_error("--sync-check takes char or line");
                 unit.syncCheckedByLine = how == "line";
             }},
            {"--ignore", [&] { unit.faults.push_back(commandFault(option, value(), true)); }},
            {"--fail", [&] { unit.faults.push_back(commandFault(option, value(), false)); }},
            {"--rx-corrupt", [&] { cableConfig.faults.rxCorrupt = chance(); }},
            {"--tx-drop", [&] { cableConfig.faults.txDrop = chance(); }},
            {"--tx-corrupt", [&] { cableConfig.faults.txCorrupt = chance(); }},
            {"--noise", [&] { cableConfig.faults.noise = chance(); }},
            {"--vanish-after", [&] { unit.vanishAfter = integer(); }},
            {"--flood-after", [&] { unit.floodAfter = integer(); }},
            {"--units", [&] { units = int(integer()); }},
            {"--faulty-unit", [&] { faulty.push_back(int(integer())); }},
            {"--vanish-with-unit", [&] { vanishWithUnit = true; }},
            {"--busy-on-plug", [&] { cableConfig.busyOnPlugSeconds = double(integer()) / 1000; }},
            {"--spoil-flash", [&] { unit.spoilAddress = integer(); }},
            {"--dump", [&] { dumpPath = value(); }},
            {"--transcript", [&] { transcriptPath = value(); }},
        };
        // --help prints and exits 0 wherever it stands, but an unknown or malformed option before
        // it throws first.
        for (; i < argc; ++i) {
            option = argv[i];
            if (option == "--help") {
                std::cout << Usage;
                return 0;
            }
            const auto handler = options.find(option);
            if (handler == options.end())
                throw std::runtime_error("unknown option " + option + " (see --help)");
            handler->second();
        }
        // Checks that need every option at once come after the loop, so their order on the command
        // line does not matter.
        if (cableConfig.link.empty())
            throw std::runtime_error("--link PATH is required (see --help)");
        // The floor is 19200 Hz: --crystal-khz 19 gives 19000 and is refused, while 20 passes.
        if (unit.crystalHz < 64 * 300) throw std::runtime_error("--crystal-khz is too small");
        if (units < 1) throw std::runtime_error("--units takes 1 or more");
        // A sector must be a non-zero multiple of 256 bytes: 4096 passes, while 1000 or 0 is
        // refused.
        if (memory.sectors == 0 || memory.sectorSize == 0 || memory.sectorSize % 256)
            throw std::runtime_error("sectors must be whole multiples of 256 bytes");
    } catch (const std::exception& error) {
        std::cerr << "zidari-sim: " << error.what() << "\n";
        return 2;
    }

    try {
        // A throwaway Memory loads the image only so that an unreadable or oversized file fails
        // here, before the cable exists. The fixture is handed the path, not this Memory.
        if (!flashImage.empty()) Memory(memory).loadFlash(flashImage); // fails now, not later
        Transcript transcript;
        // The transcript is opened only when a path was given; flush() below is called either way.
        if (!transcriptPath.empty() && !transcript.open(transcriptPath))
            throw std::runtime_error("cannot write " + transcriptPath);
        // Constructing the cable opens the pseudo-terminal and replaces whatever is at --link with
        // a symlink to it. A failure there throws and exits 1.
        Cable cable(cableConfig);
        // The fixture is declared after the cable and transcript it is given, so it is destroyed
        // before either of them.
        Fixture fixture({unit, memory, flashImage, units, faulty, vanishWithUnit}, cable,
                        transcript);

        // Handlers go in only after setup, so a signal during parsing or opening still has its
        // default effect and ends the process.
        for (int signal : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGHUP})
            std::signal(signal, onSignal);
        // With SIGPIPE ignored, a write to a closed pipe returns an error instead of killing the
        // process before it prints its summary.
        std::signal(SIGPIPE, SIG_IGN);
        // std::endl flushes, so a script waiting for this line sees it once the symlink is in
        // place.
        std::cout << "zidari-sim: serving on " << cableConfig.link << std::endl;
        // -1 means no finished update has been seen yet.
        double finishedAt = -1;
        // Each pass acts on each pending flag once, then takes one cable turn. That turn waits at
        // most 0.05 s, and the signal itself cuts the wait short, so flags are seen promptly.
        while (!g_stop) {
            if (g_remove) {
                g_remove = 0;
                fixture.remove();
            }
            if (g_plug) {
                g_plug = 0;
                fixture.plugNext();
            }
            if (g_adapter) {
                g_adapter = 0;
                // SIGHUP toggles the adapter: a plugged adapter is pulled, a pulled one plugged
                // back in. plugIn does nothing once the cable has vanished for good.
                cable.pluggedIn() ? cable.unplug() : cable.plugIn();
            }
            cable.turn(0.05);
            const Unit* inPlace = fixture.current();
            // All three must hold on the same pass: a unit is in place, its update has finished,
            // and the cable has nothing left to send.
            if (exitAfter && inPlace && inPlace->stats().updateFinished && cable.idle()) {
                // Give the host a moment to read the last reply before the cable goes.
                if (finishedAt < 0) finishedAt = cable.now();
                if (cable.now() - finishedAt > 0.5) break;
            }
        }
        // This is flushed before the dump and the summary, so the transcript is complete even if
        // they throw.
        transcript.flush();

        if (!dumpPath.empty()) fixture.dump(dumpPath);
        // counts formats one unit's dialogue tally; the byte and time tally in `line` belongs to
        // the cable, shared by all units.
        const auto counts = [&](int i) {
            const UnitStats& s = fixture.stats(i);
            // snprintf truncates to the 200 bytes rather than overrun them.
            char line[200];
            std::snprintf(line, sizeof line,
                          "%ld commands, %ld copies, %ld compares passed, %ld failed, %ld resends",
                          s.commands, s.copies, s.comparesPassed, s.comparesFailed, s.resends);
            return std::string(line);
        };
        const auto valid = [&](int i) { return fixture.validImage(i) ? "yes" : "no"; };
        char line[200];
        std::snprintf(line, sizeof line,
                      "%llu bytes received, %llu sent, %.3f s on the line, %.3f s busy",
                      static_cast<unsigned long long>(cable.bytesReceived()),
                      static_cast<unsigned long long>(cable.bytesSent()), cable.lineSeconds(),
                      cable.busySeconds());
        // With one unit, both tallies share a single line. Otherwise each unit below
        // fixture.plugged() gets a line numbered from 1, and the cable gets its own.
        if (units == 1) {
            std::printf("zidari-sim: %s, %s, valid image: %s\n", counts(0).c_str(), line, valid(0));
        } else {
            for (int i = 0; i < fixture.plugged(); ++i)
                std::printf("zidari-sim: unit %d: %s, valid image: %s\n", i + 1, counts(i).c_str(),
                            valid(i));
            std::printf("zidari-sim: the cable: %s\n", line);
        }
        // A stop by SIGINT or SIGTERM also ends here: it is a normal end, with its summary and
        // exit 0.
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "zidari-sim: " << error.what() << "\n";
        // Exit 1, kept apart from exit 2 for a command-line mistake.
        return 1;
    }
}
