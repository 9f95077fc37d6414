#pragma once

#include <optional>

#include "updaterun.h"

class ConsoleView;
class FactoryRecords;
struct CommandLine;
struct RunRecord;

// zidari-flash's part in the factory's records: the serial's check before a run, the record's
// way to the database after it, and the report.
namespace Factory {

// Checks the unit's serial before anything is sent and fills in its attempt; the run then writes
// the bytes the check was made for. An exit status when the run must not go ahead.
std::optional<int> CheckSerial(const CommandLine& line, FactoryRecords& records, ConsoleView& view,
                               UpdateRun::Options& options);
// After the record is in the local history: on its way to the database, with a warning when it
// must wait there.
void Send(FactoryRecords& records, const RunRecord& record);
// --report: prints the report; its exit status.
int Report(const CommandLine& line);

} // namespace Factory
