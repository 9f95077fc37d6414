#pragma once

#include <QByteArray>
#include <QObject>
#include <QSocketNotifier>
#include <QStringList>

#include <memory>

#include "consoleview.h"
#include "line.h"
#include "releaseverdict.h"

class FixtureEngine;
class Uploader;

// zidari-flash --station's face: a Line of one fixture shown on a terminal or in a log file, as
// a single run's face shows a run: the runs' log lines, a verdict line a unit, notes while it
// waits, the records' trouble said once a change, and, with --ask-serial, one label a line read
// from standard input (a barcode scanner types it and Enter: CR, LF or CR LF) and handed to the
// line. The label pipeline, the release gate and its lease live in the Line; this face only
// says what they decide, in the station's words, and ends the program with its status.
class StationFace : public QObject, public ConsoleView {
    Q_OBJECT

public:
    StationFace(Line& line, Uploader& uploader);
    // Reads labels from standard input from now on.
    void readSerials();
    // A stop signal: every run stops as a stop does, and the station ends.
    void stop(int signal);

private:
    void started(FixtureEngine* engine);
    void verdictCame(const UnitVerdict& verdict);
    void unspooledTried(const QByteArrayList& taken, const QByteArrayList& held);
    void labelEvent(const LabelEvent& event);
    void gateChanged();
    void fixtureChanged();
    void readInput();
    // Hands the labels read so far to the line once it takes them; at the end of the input,
    // finishes the station once no label waits.
    void feed();
    void showRecords(const RecordsState& state);
    void ended();

    Line& m_line;
    Uploader& m_uploader;
    QString m_port;
    std::unique_ptr<QSocketNotifier> m_input;
    QByteArray m_pending;
    QStringList m_lines;
    bool m_inputEnded = false;
    RecordsState m_said;       // what was said last about the records
    ReleaseVerdict m_released; // the release last said
    bool m_releaseSaid = false;
    bool m_everStarted = false;
    int m_units = 0; // with a verdict, since the station started
    bool m_notReleased = false;
    bool m_notRecorded = false;
    Station::End m_end = Station::End::Stopped;
    // A verdict whose record no store here could take: its warning waits for the database's
    // word on it.
    QByteArray m_unheardId;
    RecordSink::Kept m_unheardKept;
};
