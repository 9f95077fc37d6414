#pragma once

// The texts an update run shows, in one place: the run writes them, and the tests and the fault
// campaign's judge read a run's outcome from them.
//
// These texts, and those of the window's design (apps/zidari-update/form1.ui: "straight thought
// serial cable", the title, the captions), are kept exactly as the unit's service tools have
// always shown them, misspellings included ("Initalizing", "Seeting echo off"): technicians and
// their scripts look for them as they are. Do not correct them.
namespace RunText {

// Status line.
inline constexpr const char* ProgrammingStatus = "--- Programming ---";
inline constexpr const char* FailedStatus = "Flash failed.  Please Retry.";

// Log lines of the run's phases. A trailing CR LF leaves an empty line below.
inline constexpr const char* SendingFlash = "Sending [FLASH] command\r\n";
inline constexpr const char* Initializing = "Initalizing";
inline constexpr const char* InitializationComplete = "Initalization complete\r\n";
inline constexpr const char* Blanking = "Blanking";
inline constexpr const char* BlankingComplete = "Blanking complete\r\n";
inline constexpr const char* Programming = "Programming";
inline constexpr const char* ProgrammingBlock0 = "Programming block 0";
inline constexpr const char* ProgrammingComplete = "Programming complete\r\n";
inline constexpr const char* RetryingBlock = "[WARN] Retrying block: "; // + the block number

// The failure texts of the steps, after "[ERROR] ".
inline constexpr const char* NoFlashResponse = "No response from [FLASH] command";
inline constexpr const char* SyncError = "Error Synchronizing";
// After a faster rate and the hand-over rate both went unanswered: a boot loader that measured a
// rate no host speaks may wait for a line end that never comes, until it is switched off and on.
inline constexpr const char* SyncStuck =
    ": no answer at the faster rate nor at the hand-over rate, and nothing was erased. The "
    "unit's boot loader may still listen at the rate it measured: switch the unit off and on, "
    "then run again with --baud 9600";
inline constexpr const char* CrystalError = "Setting Crystal Frequency";
inline constexpr const char* EchoError = "Seeting echo off";
inline constexpr const char* BootVersionError = "Getting Micro Bootloader";
inline constexpr const char* SignatureError = "Getting Micro Signature";
inline constexpr const char* WrongSignature = "Micro Signature does not match: "; // + the id
inline constexpr const char* UnlockError = "Unlock Micro";
inline constexpr const char* PrepareError = "Prep Erase";
inline constexpr const char* EraseError = "Flash Erase";
inline constexpr const char* BlankCheckError = "Memory not erased, failed blank check";
inline constexpr const char* FailedBlock = "Failed sending block: "; // + the block number

// A failed step: three lines, the first two followed by what failed and the last command.
inline constexpr const char* Error = "[ERROR] ";
inline constexpr const char* LastCommand = "[ERROR] Last command: ";
inline constexpr const char* PleaseReflash = "[ERROR] Please try reflashing the unit again.";

// A port that would not open: two lines, no error text.
inline constexpr const char* UnableToOpenPort = "Unable to open selected serial port: "; // + port
inline constexpr const char* TryAnotherPort = "Please try a different serial port.";
// The adapter was pulled during the run (after "[ERROR] ").
inline constexpr const char* PortGone = "The serial port went away: "; // + port and why

// An image refused before anything was sent: the reason, then this.
inline constexpr const char* NothingSent = "[ERROR] Nothing was sent to the unit.";

// A faster rate the unit did not answer at: "[WARN] No answer at 38400 bit/s; ..."
inline constexpr const char* NoAnswerAt = "[WARN] No answer at ";
inline constexpr const char* GoingOnAt = " bit/s; synchronising again at "; // + rate " bit/s"

// Reading back what was written.
inline constexpr const char* ReadingBack = "Reading back";
inline constexpr const char* ReadBackMatches =
    "Read back: the unit holds the image from byte 64 on"; // the first 64 show the boot loader's
// After "[ERROR] ": + the address in decimal and hex, the block, the two bytes.
inline constexpr const char* ReadBackDiffers =
    "Read back: the flash differs from the image at address ";
inline constexpr const char* ReadBackFailed = "Read back: block "; // + n " could not be read"

} // namespace RunText
