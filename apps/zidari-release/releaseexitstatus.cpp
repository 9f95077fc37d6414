/*
 * Renders ReleaseStatus's table of exit statuses as text for the help.
 */
#include "releaseexitstatus.h"

namespace ReleaseStatus {

QString Text() { return ExitStatusText(Table, 3); }

} // namespace ReleaseStatus
