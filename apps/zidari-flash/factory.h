#pragma once

#include <QDeadlineTimer>

#include <optional>

#include "updaterun.h"

class ConsoleView;
class FactoryRecords;
class FactorySink;
struct CommandLine;
struct RunRecord;

// zidari-flash's part in the factory's records: the serial's check before a run, the spool's way
// to the database after it, and the report. A single run waits on the database within one
// budget, its time-out, for all of these together; the time its unit takes is not counted.
namespace Factory {

// Checks the unit's serial before anything is sent, claims it for this run and fills in its
// attempt; the run then writes the bytes the check was made for. An exit status when the run
// must not go ahead.
std::optional<int> CheckSerial(const CommandLine& line, FactoryRecords& records, ConsoleView& view,
                               UpdateRun::Options& options, QDeadlineTimer budget);
// With releases required: refuses, before anything is sent, an image that is not released for
// the run's line (or was recalled, or cannot be confirmed); else has each record of the run say
// the release it was flashed under. An exit status when the run must not go ahead.
std::optional<int> CheckRelease(const CommandLine& line, FactoryRecords& records,
                                UpdateRun::Options& options, QDeadlineTimer budget,
                                FactorySink& sink);
// What waits in the spool on its way to the database, with a warning for each record the
// database refused.
void Send(FactoryRecords& records, QDeadlineTimer budget);
// After the run: its own record first (straight from memory, should the spool not have taken
// it), then what else waits, with a warning for what must wait on. Whether the database took
// the run's own record straight from memory.
bool SendAfter(const RunRecord& record, FactoryRecords& records, FactorySink& sink,
               QDeadlineTimer budget);
// --report: prints the report; its exit status.
int Report(const CommandLine& line);

} // namespace Factory
