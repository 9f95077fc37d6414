#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

// The variables that the window, the link layer and the update run share. Everything here is
// touched on the GUI thread only, so nothing guards it. Texts are byte strings: one byte a
// character, any value including 0.
struct UpdateState {
    QByteArray RxText;               // received and not yet consumed
    QByteArray LastCommand;          // last text handed to the port, shown in failure reports
    bool Failed = false;             // the last handshake or erase step failed
    bool AbortRequested = false;     // the user closed the window; never cleared
    bool InProgress = false;         // the flash is being changed: closing asks first
    std::int32_t WaitBudget = 0;     // polls a reply wait may make before it gives up
    std::uint32_t BlockChecksum = 0; // byte sum of the block last encoded
    std::int32_t FirmwareSize = 0;   // size of the image the run read
    QString ProgramFolder;           // folder of the running program, with a trailing separator
    // The image as the run read it at its start: every block comes from here, so a file changed
    // on disk during a run cannot reach the unit. Released when the run ends.
    QByteArray FirmwareImage;
};
