#pragma once

#include <QByteArray>
#include <QList>
#include <QtGlobal>

#include <cstdint>

// The unit's microcontroller: an LPC2103-class part of NXP's LPC2000 family, with 32 KiB of
// flash in eight 4 KiB sectors and 8 KiB of RAM, on a 10 MHz crystal. Everything the update
// relies on about the part lives here, and so do the command texts it is sent: the run names
// what it wants, this file says how the boot loader spells it.
namespace Lpc2103 {

// What J reports for this part; any other number is another chip.
inline constexpr const char* PartId = "327441";
// U takes this code before it allows prepare, erase and copy.
inline constexpr const char* UnlockCode = "59726";
// The crystal, in kHz, as the synchronisation tells it to the boot loader.
inline constexpr int CrystalKHz = 10000;

// Sectors 0 to 7: the whole flash, and so the largest image that can be written.
inline constexpr int FirstSector = 0;
inline constexpr int LastSector = 7;
inline constexpr qint64 SectorSize = 4096;
inline constexpr qint64 FlashSize = (LastSector - FirstSector + 1) * SectorSize;

// The image goes over in blocks of this size, each written to this RAM buffer, copied from it
// to flash and compared against it. The window's run and, by default, the line's.
inline constexpr int BlockSize = 512;
inline constexpr std::uint32_t RamBuffer = 1073742336; // 0x40000200

// The RAM: 8 KiB from 0x40000000. The boot loader keeps its own data below RamBuffer and at the
// top: its last 32 bytes, and up to 256 bytes of stack below them, must not be written.
inline constexpr std::uint32_t RamStart = 0x40000000;
inline constexpr std::uint32_t RamSize = 8192;
inline constexpr std::uint32_t BootLoaderTopBytes = 32 + 256;
// The sizes the boot loader's copy command takes.
inline constexpr int CopySizes[] = {256, 512, 1024, 4096};
// The block sizes a run can use: copy sizes of at least BlockSize (the vectors' 64 bytes must
// stay inside block 0) whose buffer fits the RAM above the boot loader's own. On this part:
// 512, 1024 and 4096, a whole sector.
QList<int> BlockSizes();
// Whether a RAM buffer of `size` bytes at RamBuffer stays clear of the boot loader's own RAM.
bool FitsRam(qint64 size);

// While the boot loader runs, the boot block's vectors show over the first 64 bytes of the
// address space: a compare or a read there sees them, not the flash (a copy still writes it).
inline constexpr int RemappedBytes = 64;
inline constexpr int VectorTableSize = 32;

// The rate the unit's firmware speaks, and so the rate of the hand-over; also the boot
// loader's rate unless a faster one is asked for.
inline constexpr qint32 HandOverRate = 9600;
// How far a UART may be off the rate it talks to and still understand it.
inline constexpr double RateTolerance = 0.03;

// The rates the boot loader can talk at on this crystal, slowest first: its UART runs from a
// quarter of the crystal and divides that by 16 n, so only the standard rates within the
// tolerance of such a quotient work (9600, 19200 and 38400 on 10 MHz).
QList<qint32> IspRates();

// The boot loader starts user code only when the eight ARM exception vectors, read as
// little-endian words, add up to 0; otherwise it stays in ISP mode after every reset. An image
// shorter than the table counts as zero-filled.
bool VectorsValid(const QByteArray& image);

// The hand-over: the unit's own firmware (not the boot loader) answers this and then starts the
// boot loader. Neither carries a line end of its own.
inline constexpr const char* HandOver = "[FLASH]";
inline constexpr const char* HandOverReply = "(FLASH)\r";

// The boot loader's dialogue, byte for byte, each command with its line end.
namespace Isp {

inline constexpr const char* Synchronize = "?";
inline constexpr const char* Synchronized = "Synchronized\r\n"; // its answer, and ours back
inline constexpr const char* Acknowledged = "OK\r\n";           // of the two lines above
inline constexpr const char* Resend = "RESEND\r\n";             // a data group's sum was wrong
inline constexpr const char* Success = "0\r\n";                 // CMD_SUCCESS
inline constexpr char Escape = 27; // ends a command or data phase; nothing answers it

QByteArray Crystal();     // the frequency in kHz
QByteArray EchoOff();     // A 0
QByteArray BootVersion(); // K; its return code is followed by two lines: major, minor
inline constexpr int BootVersionLines = 2;
QByteArray ReadPartId(); // J; the number follows the return code on a line of its own
QByteArray PartIdLine(); // that line
QByteArray Unlock();     // U with the unit's code
// The whole flash: prepare, erase, and the blank check of all but sector 0 (which never reads
// blank while the vectors show over it).
QByteArray PrepareAll();
QByteArray EraseAll();
QByteArray BlankCheck();
// One block of `size` bytes: written to the RAM buffer (its data lines follow, with a sum after
// every DataGroupLines lines and after the last), copied to `offset` in flash, compared with it
// (block 0 without its first RemappedBytes).
QByteArray WriteBlock(int size = BlockSize);
QByteArray CopyBlock(std::int32_t offset, int size = BlockSize);
QByteArray CompareBlock(std::int32_t offset, int size = BlockSize);
// Data lines, of W and R alike, carry this many bytes at most, and their sum follows every
// this many lines.
inline constexpr int DataLineBytes = 45;
inline constexpr int DataGroupLines = 20;
// `count` bytes from `address`, sent back as data lines and their sum.
QByteArray Read(std::uint32_t address, std::uint32_t count);

} // namespace Isp

} // namespace Lpc2103
