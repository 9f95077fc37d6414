#pragma once

#include <QByteArray>

// The variables that the link layer, the update run and its face share. A run and its link
// live on one thread (the window's, or a fixture's own), and everything here is touched on
// that thread only, so nothing guards it. Texts are byte strings: one byte a character, any
// value including 0.
//
// Naming: the window's designed names (TForm1, Button1Click, hhALed1, ApdComPort1, RxText,
// PumpDelay, ...) are kept as the design has them, so that the window reads as it was drawn;
// everything else follows Qt's style.
struct UpdateState {
    QByteArray RxText;           // received and not yet consumed
    QByteArray LastCommand;      // last text handed to the port, shown in failure reports
    bool Failed = false;         // the last handshake or erase step failed
    bool AbortRequested = false; // the run under way was stopped; the next run clears it
    bool InProgress = false;     // the flash is being changed: closing asks first
};
