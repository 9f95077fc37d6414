#pragma once

// The texts an update run shows, in one place: the run writes them, and the tests and the fault
// campaign's judge read a run's outcome from them.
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

// A failed step: three lines, the first two followed by what failed and the last command.
inline constexpr const char* Error = "[ERROR] ";
inline constexpr const char* LastCommand = "[ERROR] Last command: ";
inline constexpr const char* PleaseReflash = "[ERROR] Please try reflashing the unit again.";
inline constexpr const char* FailedBlock = "Failed sending block: "; // + the block number

// A port that would not open: two lines, no error text.
inline constexpr const char* UnableToOpenPort = "Unable to open selected serial port: COM"; // + n
inline constexpr const char* TryAnotherPort = "Please try a different serial port.";

// An image refused before anything was sent: the reason, then this.
inline constexpr const char* NothingSent = "[ERROR] Nothing was sent to the unit.";

} // namespace RunText
