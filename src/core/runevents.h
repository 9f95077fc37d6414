#pragma once

#include <QString>

// What a run tells its faces and its record about itself, as facts rather than words: the
// stage it is in, and, when it did not flash, the code its failing step set. Faces go by these
// (a tile shows READING BACK at RunStage::ReadBack, never at a log line that reads so), the
// record's `stage` and `code` are written from them, and a line's worn-fixture guard counts
// them. The log keeps its own texts for people.

// The stages of a run, in the order a run passes them. A run that waits for its unit (a
// station's) is at WaitForUnit until the unit answers; any later stage means a unit is in it.
enum class RunStage {
    None,            // not started
    Image,           // the image read and checked
    Port,            // the port opened
    WaitForUnit,     // the first step offered, calmly, until a unit answers
    HandOver,        // "[FLASH]" to the unit's firmware
    Synchronisation, // "?" and "Synchronized" with the boot loader
    Crystal,         // the crystal's frequency given
    EchoOff,
    BootVersion,
    PartCheck, // the part identification asked and compared
    Unlock,
    Erase, // prepare and erase of the whole flash
    BlankCheck,
    Block,    // one block written, copied and compared; its number comes with it
    ReadBack, // the flash read back and compared with the image
    Done,
};

// Why a run did not flash: set by the step that failed, never read from its words.
enum class FailureCode {
    None,
    NoAnswer,           // the unit did not answer, or contact with it was lost
    WrongPart,          // the unit is another part: the record names the id it answered
    ReadBackDiffers,    // the flash holds other bytes than the image
    ReadBackUnreadable, // the flash could not be read back
    Port,               // the port would not open, or failed under the run
    Stopped,            // a stop: the user, a close, a signal
    ImageRefused,       // the image would not start or does not fit: nothing was sent
    ImageUnreadable,    // the image's file could not be read: nothing was sent
    Other,              // a step failed otherwise (an error code from the boot loader, ...)
};

// Where a run was, in words for its record and a stop's reason: "the hand-over", "block 12";
// empty before it started.
QString StageName(RunStage stage, int block = 0);
// The record's short code: "no-answer", "wrong-part", "read-back-differs",
// "read-back-unreadable", "port", "aborted", "image-refused", "image-unreadable" or
// "step-failed"; empty for None. The factory's database keeps these: they never change.
QString FailureCodeName(FailureCode code);
