#pragma once

struct ReleaseCommand;

// zidari-release's acts on the records database $ZIDARI_RECORDS names: each prints what it did
// on standard output, or why it did nothing on standard error, and gives its exit status
// (ReleaseStatus). Every act and every question the program asks waits on the database within
// the command's one time-out.
namespace ReleaseActs {

int Run(const ReleaseCommand& command);

} // namespace ReleaseActs
