/*
 * Turns a run's stage and failure code into the words its record and a stop's reason use; each
 * function is a plain switch that keeps no state.
 */
#include "runevents.h"

// The block number is read only for RunStage::Block, where 12 gives "block 12"; every other stage
// ignores it.
QString StageName(RunStage stage, int block) {
    switch (stage) {
    case RunStage::None: return {};
    case RunStage::Image: return QStringLiteral("the image");
    case RunStage::Port: return QStringLiteral("the port");
    case RunStage::WaitForUnit: return QStringLiteral("the wait for a unit");
    case RunStage::HandOver: return QStringLiteral("the hand-over");
    case RunStage::Synchronisation: return QStringLiteral("the synchronisation");
    case RunStage::Crystal: return QStringLiteral("the crystal frequency");
    case RunStage::EchoOff: return QStringLiteral("echo off");
    case RunStage::BootVersion: return QStringLiteral("the boot loader's version");
    case RunStage::PartCheck: return QStringLiteral("the part check");
    case RunStage::Unlock: return QStringLiteral("the unlock");
    case RunStage::Erase: return QStringLiteral("the erase");
    case RunStage::BlankCheck: return QStringLiteral("the blank check");
    case RunStage::Block: return QStringLiteral("block %1").arg(block);
    case RunStage::ReadBack: return QStringLiteral("the read-back");
    case RunStage::Done: return QStringLiteral("the end");
    }
    // This line is reached only by a value outside the enumerators, such as an integer cast to
    // RunStage, and then nothing is named.
    return {};
}

QString FailureCodeName(FailureCode code) {
    switch (code) {
    case FailureCode::None: return {};
    case FailureCode::NoAnswer: return QStringLiteral("no-answer");
    case FailureCode::WrongPart: return QStringLiteral("wrong-part");
    case FailureCode::ReadBackDiffers: return QStringLiteral("read-back-differs");
    case FailureCode::ReadBackUnreadable: return QStringLiteral("read-back-unreadable");
    case FailureCode::Port: return QStringLiteral("port");
    // The name differs from the enumerator: a stop is written as "aborted", the same word
    // OutcomeName uses for Outcome::Aborted.
    case FailureCode::Stopped: return QStringLiteral("aborted");
    case FailureCode::ImageRefused: return QStringLiteral("image-refused");
    case FailureCode::ImageUnreadable: return QStringLiteral("image-unreadable");
    // RunRecord::failureCode also sends None here for a run that did not flash, so such a run
    // reads "step-failed".
    case FailureCode::Other: return QStringLiteral("step-failed");
    }
    return {};
}
