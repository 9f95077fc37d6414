/*
 * Defines both categories, shown from info level up by default.
 */
#include "diagnostics.h"

Q_LOGGING_CATEGORY(lcPort, "zidari.port", QtInfoMsg)
Q_LOGGING_CATEGORY(lcRun, "zidari.run", QtInfoMsg)
