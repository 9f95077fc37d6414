#pragma once

#include <QLoggingCategory>

// What a developer or a technician may switch on to see what the programs do, with
// QT_LOGGING_RULES (say "zidari.port.debug=true"). Debug messages are off unless switched on;
// warnings are shown. A program's messages to its user are no diagnostics and do not go here.
Q_DECLARE_LOGGING_CATEGORY(lcPort) // zidari.port: openings of the serial port, and why they failed
Q_DECLARE_LOGGING_CATEGORY(lcRun)  // zidari.run: the update run's stages
