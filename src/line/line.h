#pragma once

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QTimer>

#include <memory>
#include <optional>
#include <vector>

#include "factoryrecords.h"
#include "fixturestatus.h"
#include "imagewatch.h"
#include "lineconfig.h"
#include "portwatch.h"
#include "recordsstate.h"
#include "releaseverdict.h"
#include "runevents.h"
#include "station.h"

class FixtureEngine;
class FixtureFactory;
class Uploader;
struct UnitVerdict;

// What became of a scanned label, for a face that says it in its own words (zidari-flash
// --station); the board shows the line's scanMessage().
struct LabelEvent {
    enum class Kind {
        Refused,      // no label (`why`): empty, too long, not printable
        NotTaken,     // the line takes no label now (`why`)
        AskFixture,   // the line cannot tell which fixture it is for: it asks
        Dropped,      // it waited for a fixture to be named, and another label came
        Held,         // another unit holds it (`why`: who)
        ClaimTrouble, // no label can be claimed on this computer (`why`)
        NotAsked,     // the records database was not asked about it (`why`)
        Update,       // flashed with another image before
        Again,        // flashed with this image before: asked, or flashed again (`flashed`)
        NotAgain,     // flashed with this image before, and not flashed again (`flashed`)
        Given,        // it goes to `fixture`; `unitIn`: its unit is in the fixture already
        GivenBack,    // it no longer waits at `fixture` (`why`): scan it again
    };
    Kind kind = Kind::Refused;
    QString label;
    int fixture = -1;
    QString why;
    std::optional<UnitHistory::Flashed> flashed;
    bool unitIn = false;
};

// A production line at work, without a window: every fixture of its line file flashing unit
// after unit on a thread of its own, the shift and its counts, the shift's image and its gate,
// the labels scanned for the units, the worn-fixture guard, and the records' way to the
// factory's database. A face (the station board, zidari-flash --station) shows its state and
// passes on what a person does; it decides nothing itself, and nothing it calls waits on a
// file, a port or a database.
//
// Where its work is done. The Line lives on the thread that made it and only keeps state
// there. The image file is read and hashed, and the system's ports are listed, on a thread of
// the line's own; each fixture talks to its unit on its own thread and tells the Line what
// happens as typed events; labels are looked up and records sent on the uploader's threads.
//
// The image is fixed for the shift: every unit gets the bytes the gate opened for. With
// `image_sha256` in the line file the gate opens by itself whenever the file holds that
// release; without it a person confirms the first digits of its SHA-256 from the work order,
// and the gate never shows them before. A file that changes, goes or becomes unreadable closes
// the gate (the fixtures finish the unit in hand and take no new one) and is read again until
// it can be used, when the gate comes back for it.
//
// A label goes to the unit it is stuck on, or to none. Each label scanned is bound to one
// fixture, and from there to the next unit that answers in it: to the one fixture that holds a
// unit still without a label; else, when no fixture holds one, to the one fixture ready for a
// unit (on a line of one fixture, to it, for its next unit). A unit put in a moment before its
// label was scanned has not answered yet, and a unit swapped for another has not been missed
// yet: a label is placed only once every fixture that may hold such a unit has looked into
// itself since the scan (a second or two), and meanwhile the fixture's barcode may name it.
// Where the line cannot tell (two units without labels, or several fixtures ready, or none),
// it asks which fixture the label is for: the fixture's barcode scanned next, or a touch on
// its tile (ChooseFixture). A unit that goes in where no label waits is identified and held,
// nothing written, until its own label comes; taken out first, it is let go. A fixture without
// its adapter takes no label.
class Line : public QObject {
    Q_OBJECT

public:
    enum class Gate {
        Reading,      // the image has not been read yet
        ImageTrouble, // it cannot be read, or is refused: read again when it changes
        AskDigits,    // a person is to confirm its first digits from the work order
        Mismatch,     // it is not the release the line file names
        Releasing,    // the factory's releases are asked whether the line may flash it
        NotReleased,  // they do not let it (not released for the line, recalled, unconfirmed)
        Open,         // the fixtures take units
    };
    static constexpr int PrefixDigits = 8;

    // `uploader`, the program's one way to the factory's records, must outlive the line; the
    // line makes its own (from the line file's records) when none is given. `fixtures` makes
    // the engine of each fixture it starts (none: Fixture's, a station on a thread of its own)
    // and must outlive the line.
    explicit Line(const LineConfig& config, Uploader* uploader = nullptr,
                  FixtureFactory* fixtures = nullptr, QObject* parent = nullptr);
    // Stops every fixture as Stop() does and waits for them: every record is kept on the way.
    ~Line() override;

    const LineConfig& config() const { return m_config; }

    // The shift's image and its gate.
    Gate gate() const { return m_gate; }
    bool gateOpen() const { return m_gate == Gate::Open; }
    const QString& gateMessage() const { return m_gateMessage; }
    bool gateTrouble() const { return m_gateTrouble; }
    // What the factory's releases decided last (releases=required).
    const ReleaseVerdict& release() const { return m_release; }
    // The image as a face shows it: its name, folder, size and release, and its SHA-256 once
    // the gate has opened for it.
    QString imageText() const;
    // A person's entry of the first PrefixDigits hex digits of the image's SHA-256. False (and
    // the gate's message says why, never with the digits) unless they are this image's.
    bool ConfirmImage(const QString& digits);

    int fixtureCount() const { return int(m_slots.size()); }
    const LineConfig::Fixture& fixture(int index) const;
    const FixtureStatus& status(int index) const;
    // A person has seen to a fixture stopped for a check (or whose record could be kept
    // nowhere): it takes units again, once the unit still in it has been taken out.
    void Acknowledge(int index);
    // A person's answer to a fixture's question whether to flash a label again.
    void AnswerAgain(int index, bool again);

    // A label scanned (or typed): bound to the fixture of its unit, or, where the line cannot
    // tell which that is, held while the line asks (askingFixture()). A fixture's own barcode
    // names the fixture for the label the line asks about, or for the label scanned just
    // before while it is still being placed.
    void Scan(const QString& label);
    // A person names the fixture the asked-about label is for (a touch on its tile).
    void ChooseFixture(int index);
    // How long a scanned label waits at most for the fixtures to look into themselves; after
    // that, a fixture that has not is taken as one that may hold its unit.
    static constexpr int PlaceWithinMs = 5000;
    // A person gives back the labels that wait at a fixture for a unit not yet in it.
    void GiveBack(int index);
    // The label the line asks a fixture for; empty when it asks none.
    const QString& askingFixture() const { return m_pending; }
    // Labels bound to fixtures whose units are not in yet, each as "label (fixture)".
    QStringList waitingLabels() const;
    const QString& scanMessage() const { return m_scanMessage; }
    bool scanTrouble() const { return m_scanTrouble; }
    // Whether labels wait for, or are looked up for, or stand asked about at a fixture.
    bool labelsPending() const;

    // A new shift: recorded beside the history, the counts start again, and the next units
    // get it (units under way keep the shift they started in).
    void NewShift();
    const QString& shift() const { return m_shift; }
    const QDateTime& shiftStarted() const { return m_shiftStarted; }

    const RecordsState& records() const { return m_records; }
    // Whether a unit is in a run on any fixture now.
    bool flashing() const;

    // Stops every run as a stop does (each record says aborted, with `why`) and every fixture;
    // none starts again. ended() follows once every fixture has ended.
    void Stop(const QString& why);
    // Takes no new unit: each fixture finishes the unit in hand and waits until it is taken
    // out; ended() follows once every fixture has ended.
    void Finish();
    bool stopped() const;

signals:
    void gateChanged();
    void fixtureChanged(int index);
    // A fixture's engine started: a face that shows a run's own events (its log, its progress)
    // connects to them here.
    void fixtureStarted(int index, FixtureEngine* engine);
    // A unit's verdict, as the tile shows it: `passed` only for a unit that may be used.
    void unitDone(int index, bool passed);
    void labelsChanged();
    void labelEvent(const LabelEvent& event);
    void shiftChanged();
    void recordsChanged();
    // After Stop() or Finish(): every fixture has ended, and every record is kept.
    void ended();

private:
    struct Slot;
    // Where a fixture's engine is in its cycle, as its events tell.
    enum class Phase {
        Idle,        // no engine
        Starting,    // made, not heard of yet
        NoAdapter,   // its adapter is away
        PortTrouble, // its port will not open
        Waiting,     // for a unit
        Identifying, // a unit answered and is being identified
        Holding,     // the unit waits for its label
        Running,     // the unit is flashed
        Verdict,     // its verdict is in
        TakeOut,     // and it is to be taken out
        LetGo,       // a unit let go unwritten is to be taken out
    };

    Slot& slot(int index) { return *m_slots[size_t(index)]; }
    const Slot& slot(int index) const { return *m_slots[size_t(index)]; }
    void changed(int index);
    void setState(int index, FixtureStatus::State state, const QString& detail);
    // Shows what the fixture's engine is doing, its labels and its question.
    void show(int index);

    void imageRead(const ImageReading& reading);
    // What the factory's releases decide of the image the gate is for (releases=required).
    void releaseDecided(const ReleaseVerdict& verdict);
    // The offline lease ends: no unit is taken until the database confirms the release again.
    void leaseEnded();
    // What a fixture that takes no unit shows while the gate is closed.
    void showClosed(int index);
    void closeGate(Gate gate, const QString& message, bool trouble);
    void openGate(const QString& message, bool trouble = false);
    void sayGate(const QString& message, bool trouble);
    // Every fixture finishes the unit in hand and takes no new one.
    void finishAll();

    void start(int index);
    void connectEngine(int index, FixtureEngine* engine);
    void engineEnded(int index, Station::End end);
    void onStage(int index, RunStage stage, int block);
    void onVerdict(int index, const UnitVerdict& verdict);
    void onTakeOut(int index);
    void onAdapterAway(int index, const QString& port);
    void onUnitIn(int index, const QString& serial);
    void onSerialBack(int index, const QString& serial);
    void onLetGo(int index, const QString& why, bool stillIn);
    // The uploader tried the records that no store could take: the fixtures that wait for
    // their word go on, or stop.
    void unspooledTried(const QByteArrayList& taken, const QByteArrayList& held);

    // Whether `index` takes labels now (its engine runs, its adapter is there).
    bool takesLabels(int index) const;
    // Whether the verdict of the unit last in `index` (or a unit let go) stands: until the
    // fixture is ready for the next unit.
    bool verdictStands(int index) const;
    // Whether a label is on its way to the unit in `index`, or to its next unit.
    bool labelOnItsWay(int index) const;
    // Where a label scanned at `scannedAt` (QDeadlineTimer::current()'s milliseconds) goes, as
    // the fixtures stand now: a fixture, or Ask, NoFixture, or Wait until every fixture that
    // may hold its unit unseen has looked into itself (never once `late`).
    enum Place { Ask = -1, NoFixture = -2, Wait = -3 };
    int placeFor(qint64 scannedAt, bool late) const;
    // Places the labels scanned, in their order, as far as the fixtures tell where they go.
    void place();
    void placeSoon();
    void ask(const QString& label);
    void bind(int index, const QString& label);
    // The next label bound to `index` is looked up, when none is under way.
    void serve(int index);
    void decided(int index, const QString& label, const FixtureEngine* engine,
                 const FactoryRecords::SerialCheck& check);
    void give(int index, const QString& label, int attempt, const QString& againWhy = {});
    // The labels that wait at `index` for a unit not yet in go back (the fixture takes none
    // now); with `engineGone` its engine has ended, and holds nothing any more.
    void giveBackLabels(int index, const QString& why, bool engineGone = false);
    void sayScan(const QString& message, bool trouble);
    void tell(LabelEvent event);
    // The line asks no fixture any more for a label.
    void stopAsking();
    void writeShift();

    const LineConfig m_config;
    FixtureFactory& m_fixtures;
    std::unique_ptr<Uploader> m_ownUploader;
    Uploader* m_uploader;
    std::vector<std::unique_ptr<Slot>> m_slots;

    QThread m_worker; // the line's own reading and listing
    QObject* m_io;    // lives there: the shift's records are written in its context

    Gate m_gate = Gate::Reading;
    QString m_gateMessage;
    bool m_gateTrouble = false;
    ImageReading m_image;      // the file as last read
    ReleaseVerdict m_release;  // what the releases decided of it last
    QByteArray m_shiftSha256;  // of the bytes the gate opened for, once it has
    bool m_imageTaken = false; // a station's image: its first reading is the one
    QDateTime m_takeUntil;     // the end of the release's offline lease, while on one
    QTimer m_leaseEnd;

    QString m_pending; // a label the line asks a fixture for
    struct Scanned {
        QString label;
        qint64 at; // QDeadlineTimer::current()'s milliseconds
    };
    QList<Scanned> m_placing; // scanned, and not placed yet, in their order
    QTimer m_placeLimit;
    bool m_placeQueued = false;
    bool m_placingNow = false;
    QString m_scanMessage;
    bool m_scanTrouble = false;

    QString m_shift;
    QDateTime m_shiftStarted;
    RecordsState m_records;
    bool m_stopping = false;
    bool m_finishing = false;
};
