#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QString>

#include "runrecord.h"
#include "runrig.h"
#include "unitgate.h"
#include "updaterun.h"

class FixtureView;
class QEventLoop;

// A flashing station on one port: it waits for a unit, updates it as a single run does (the
// same run and options), gives one verdict, waits until the unit is taken out, and starts over,
// until it is stopped. Never the same unit twice: after a run the unit stays in its boot loader,
// and the station offers the hand-over again only once it has stopped answering. An adapter
// pulled with its fixture is waited for and opened again, and so is one that comes back busy
// for a moment, and so is a port that will not open (not a serial port yet, no permission yet,
// held by another program): the station says why and tries it again calmly. Only an image that
// is refused ends the station on its own.
//
// A station that asks for labels takes each unit as it comes, and binds it to its label as a
// programmer binds a serial to its socket: a label given for the fixture's next unit is that
// unit's from the moment it answers; a unit that comes where no label waits is identified (its
// part read, nothing written) and then held, watched, until its label is given, and let go,
// with nothing written, should it be taken out first. Watching a unit sends nothing a run or
// the watch for a unit left in would not send.
//
// A station and everything it talks through belong to the thread it was made on; Fixture gives
// each station a thread of its own.
class Station : public QObject, private UnitGate {
    Q_OBJECT

public:
    enum class End { Stopped, ImageRefused };
    Q_ENUM(End)

    // `sink`: where each unit's record goes (none when null); it must outlive the station.
    Station(const UpdateRun::Options& options, RecordSink* sink, FixtureView& view);
    ~Station() override;

    // Runs until stopped, or until an image that is refused ends it.
    End Run();
    // A run under way stops as a confirmed close stops it (the unit counts as failed); a wait
    // ends at once.
    void Stop(const QString& why);
    // Takes no new unit: the unit in hand is finished and waited for until it is taken out,
    // then the station ends. A wait for a unit that has not answered ends at once; a unit held
    // for its label is let go (and waited for until it is taken out).
    void Finish();
    // The label of the fixture's next unit (the one that answers next, or the one held for its
    // label now), its attempt with this image, and why a label flashed with it before is flashed
    // again (for its record).
    void GiveSerial(const QString& serial, int attempt, const QString& againWhy = {});
    // Gives back a label given for a unit that has not answered yet; said with
    // FixtureView::ShowSerialBack. A label its unit has taken stays with it.
    void WithdrawSerial();
    // Units are offered the hand-over only until `until` (invalid: no end): the end of the
    // offline lease of the image's release. A unit that answered before is the unit in hand.
    void setTakeUntil(const QDateTime& until);
    // The shift the next unit counts in.
    void setShift(const QString& shift);

    int flashed() const { return m_flashed; }
    int failed() const { return m_failed; }

private:
    bool MayOffer() override;
    void NoUnit(qint64 offeredAt) override;
    std::optional<UnitLabel> TakeLabel() override;
    std::optional<Admission> Admit(const std::optional<UnitLabel>& label) override;

    // Reads the image once for the whole station, unless its options bring the bytes; one that
    // cannot be read or is refused is left to the first run, which says why.
    void takeImage();
    // Says once that the file on disk is no longer the image the station flashes.
    void noticeImageChange();
    // The adapter is there to be opened; false when stopped first.
    bool waitForDevice();
    // Whether the port opens now; says why not.
    bool opens();
    // The port would not open: said, and tried again after a calm pause.
    void portBusy(const QString& reason);
    // Holds the identified unit on the run's open port until its label is given; false when it
    // is to be let go.
    bool holdForLabel();
    // Waits until the unit in the fixture (in its boot loader at `baud`, synchronised or not;
    // `unit`: its verdict's number, 0 for a unit let go) has stopped answering; an adapter that
    // goes is waited for, since the unit may still be in it when it comes back.
    void waitUntilSilent(int unit, qint32 baud, bool synchronised);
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
    bool m_unitIn = false;           // a unit is done and waited for until it is taken out
    bool m_holding = false;          // an identified unit waits for its label
    std::optional<UnitLabel> m_next; // the label of the fixture's next unit, once given
    QDateTime m_takeUntil;
    QString m_shift;
    // Why the last run let its unit go, and whether the unit is still in the fixture.
    QString m_letGoWhy;
    bool m_letGoStillIn = false;
    bool m_running = false;
    QEventLoop* m_sleeping = nullptr;
};
