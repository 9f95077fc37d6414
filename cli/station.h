#pragma once

#include <QObject>
#include <QString>

#include <cstdio>

#include "commandline.h"

class ComPort;
class ConsoleView;
class Link;
class QEventLoop;
class RunHistory;
class UpdateRun;
struct RunRecord;
struct UpdateState;

// zidari-flash --station: a flashing station on one port. It waits for a unit, updates it as a
// single run does (the same run and options), gives the operator one verdict line, waits until
// the unit is taken out, and starts over, until it is stopped. An adapter pulled with its
// fixture is opened again when it comes back; only what would fail every unit (an image that
// is refused, a port the program may not use) ends it on its own.
class Station : public QObject {
    Q_OBJECT

public:
    Station(const CommandLine& line, UpdateState& state, ComPort& port, Link& link, UpdateRun& run,
            ConsoleView& view, const RunHistory& history);

    // Runs until stopped; returns the exit status: 0 when no unit failed, 1 otherwise, or the
    // status of what ended it on its own.
    int Run();
    // A stop signal: a run under way is stopped as a confirmed close stops it (the unit counts
    // as failed), a wait ends at once.
    void Stop(const QString& why);

private:
    // The adapter is there to be opened; false when stopped first.
    bool waitForDevice();
    // After a run the unit stays in its boot loader: until it stops answering (or its adapter
    // goes with it), it is the same unit and must not be updated again.
    void waitUntilGone(const RunRecord& record);
    bool answers(bool synchronised);
    // Serves events for `ms` milliseconds, or until bytes arrive (`untilHeard`) or a stop.
    void pause(int ms, bool untilHeard = false);
    void verdict(const RunRecord& record);
    int end(int status);
    QString portName() const;

    const CommandLine& m_line;
    UpdateState& m_state;
    ComPort& m_port;
    Link& m_link;
    UpdateRun& m_run;
    ConsoleView& m_view;
    const RunHistory& m_history;
    int m_unit = 0, m_flashed = 0, m_failed = 0;
    bool m_stopped = false;
    bool m_running = false;
    QEventLoop* m_sleeping = nullptr;
};
