#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

// zidari-sim running as a child process, with its link, dump and transcript in a temporary
// folder of its own.
class SimProcess {
public:
    explicit SimProcess(const QStringList& arguments = {});
    ~SimProcess();

    bool started() const { return m_started; }
    QString link() const { return m_dir.filePath("com"); }
    // Stops the simulator (as SIGTERM does) and keeps what it wrote.
    void stop();
    // True when the simulator ended by itself within `ms` milliseconds.
    bool waitForExit(int ms);
    // These stop the simulator first.
    QByteArray dump();
    QList<QJsonObject> transcript();
    // Received bytes of every transcript entry, in order.
    QList<QByteArray> received();
    QString summary();
    // What the line itself needs for what crossed it: every byte at its sender's rate, plus the
    // unit's erase and programming time, in seconds (from the summary).
    double floorSeconds();
    // Copy commands the unit has received so far, while it runs on.
    int copies() const;
    // The operator at the fixture: removes the unit, plugs the next one in (--units).
    void removeUnit();
    void plugNextUnit();
    // The operator swaps the unit: takes it out and plugs the next one in `outMs` later. A
    // station in another process tells no one when it has seen its fixture empty (a Line's
    // fixture does: SimLine waits for that), so the unit stays out a fixed time on purpose,
    // longer than the station's look into the fixture takes.
    void swapUnit(int outMs = 300);
    // The adapter alone is pulled (its device goes), or plugged back in.
    void toggleAdapter();
    // The flash of the n-th unit of a fixture (from 1); stops the simulator first.
    QByteArray dump(int unit);

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    bool m_started = false;
    QString m_summary;
};

// The simulator's arguments that answer occurrences `first` to `last` of `command` with `code`
// (for "SUM", "RSUM", "RBLIND": spoil them).
QStringList FailEach(const QString& command, int first, int last, int code = 0);

// The path of the simulator the build made.
QString SimulatorPath();

// The objects of a file of one JSON object a line (a transcript, a run history); none when the
// file cannot be read.
QList<QJsonObject> ReadJsonLines(const QString& path);
