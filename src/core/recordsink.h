#pragma once

#include <QString>
#include <QStringList>

struct RunRecord;

// Where a run's record is kept when the run ends. The run hands its record over on its own
// thread, before its face hears that it ended, so that no record waits on a face (or on a
// window's thread) on its way, and none is lost with a face that goes first. A sink that
// several fixtures share takes records from their threads at once.
class RecordSink {
public:
    virtual ~RecordSink() = default;

    // How keeping one record went: each place that did not take it, with its path and the
    // system's reason ("the history /x: Permission denied").
    struct Kept {
        QStringList troubles;
        bool nowhere = false; // the record is in no place at all

        bool complete() const { return troubles.isEmpty(); }
    };

    // Keeps `record`, filling in what the sink adds to it (its place in a chain of records).
    virtual Kept Keep(RunRecord& record) = 0;
};
