#pragma once

#include <QString>

// A text from outside (a recall's reason, a note, a line's or a fixture's name, a label) made
// safe to show on a terminal, in a journal line or on a screen: every control character is
// shown as an escape ("\n", "\x1b", "\u202e") and never acted on, so that it can neither start
// a line of its own, nor move the cursor, recolour or clear a terminal, nor turn text around.
QString Harmless(const QString& text);
