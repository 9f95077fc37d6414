#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include "runrecord.h"
#include "runrig.h"
#include "updaterun.h"

class FixtureView;
class QEventLoop;

// A flashing station on one port: it waits for a unit, updates it as a single run does (the
// same run and options), gives one verdict, waits until the unit is taken out, and starts over,
// until it is stopped. Never the same unit twice: after a run the unit stays in its boot loader,
// and the station offers the hand-over again only once it has stopped answering. An adapter
// pulled with its fixture is waited for and opened again, and so is one that comes back busy
// for a moment, and so is a port that will not open (not a serial port yet, no permission yet,
// held by another program): the station says why and tries it again calmly. Only what would fail
// every unit (an image that is refused, a record that can be kept nowhere) ends the station on
// its own.
//
// A station and everything it talks through belong to the thread it was made on; Fixture gives
// each station a thread of its own.
class Station : public QObject {
    Q_OBJECT

public:
    // NotRecorded: a unit's record could be kept nowhere, and no unit is flashed without one.
    enum class End { Stopped, ImageRefused, NotRecorded };
    Q_ENUM(End)

    // `sink`: where each unit's record goes (none when null); it must outlive the station.
    Station(const UpdateRun::Options& options, RecordSink* sink, FixtureView& view);
    ~Station() override;

    // Runs until stopped, or until what would fail every unit ends it.
    End Run();
    // A run under way stops as a confirmed close stops it (the unit counts as failed); a wait
    // ends at once.
    void Stop(const QString& why);
    // Takes no new unit: the unit in hand is finished and waited for until it is taken out,
    // then the station ends. A wait for a unit that has not answered ends at once.
    void Finish();
    // The next unit's label and its attempt with this image (a station that asks for them),
    // and, for a label flashed with it before, why it is flashed again (for its record).
    void GiveSerial(const QString& serial, int attempt, const QString& againWhy = {});

    int flashed() const { return m_flashed; }
    int failed() const { return m_failed; }

private:
    // Reads the image once for the whole station, unless its options bring the bytes; one that
    // cannot be read or is refused is left to the first run, which says why.
    void takeImage();
    // Says once that the file on disk is no longer the image the station flashes.
    void noticeImageChange();
    // The adapter is there to be opened; false when stopped first.
    bool waitForDevice();
    // The next unit's label has been given; false when stopped or finished first.
    bool waitForSerial();
    // Whether the port opens now; says why not.
    bool opens();
    // The port would not open: said, and tried again after a calm pause.
    void portBusy(const QString& reason);
    void waitUntilGone(const RunRecord& record);
    bool answers(bool synchronised);
    // Serves events for `ms` milliseconds, or until a stop.
    void pause(int ms);
    void verdict(const RunRecord& record);
    QString portName() const;

    UpdateRun::Options m_options;
    FixtureView& m_view;
    RunRig m_rig;
    ComPort& m_port;
    Link& m_link;
    UpdateRun& m_run;
    QByteArray m_imageSha256; // of the bytes every unit gets
    bool m_imageChangeSaid = false;
    int m_unit = 0, m_flashed = 0, m_failed = 0;
    bool m_stopped = false;
    bool m_finishing = false;
    bool m_unitIn = false; // a unit is done and waited for until it is taken out
    QString m_serial;      // the next unit's label, once given
    int m_attempt = 0;
    QString m_againWhy;
    bool m_running = false;
    QEventLoop* m_sleeping = nullptr;
};
