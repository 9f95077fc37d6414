#pragma once

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThread>

#include <memory>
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

class Fixture;
class Uploader;
struct UnitVerdict;

// A production line at work, without a window: every fixture of its line file flashing unit
// after unit on a thread of its own, the shift and its counts, the shift's image and its gate,
// the labels scanned for the units, the worn-fixture guard, and the records' way to the
// factory's database. A face (the station board) shows its state and passes on what a person
// does; it decides nothing itself, and nothing it calls waits on a file, a port or a database.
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
    // line makes its own (from the line file's records) when none is given.
    explicit Line(const LineConfig& config, Uploader* uploader = nullptr,
                  QObject* parent = nullptr);
    // Stops every fixture as Stop() does and waits for them: every record is kept on the way.
    ~Line() override;

    const LineConfig& config() const { return m_config; }

    // The shift's image and its gate.
    Gate gate() const { return m_gate; }
    bool gateOpen() const { return m_gate == Gate::Open; }
    const QString& gateMessage() const { return m_gateMessage; }
    bool gateTrouble() const { return m_gateTrouble; }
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

    // A label scanned (or typed) for the next unit: it waits in the queue for the first fixture
    // that asks and is not deciding about another label, and is checked against the records
    // and claimed for it then.
    void Scan(const QString& label);
    const QStringList& waitingLabels() const { return m_queue; }
    const QString& scanMessage() const { return m_scanMessage; }
    bool scanTrouble() const { return m_scanTrouble; }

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
    bool stopped() const;

signals:
    void gateChanged();
    void fixtureChanged(int index);
    void unitDone(int index, bool passed);
    void labelsChanged();
    void shiftChanged();
    void recordsChanged();
    // After Stop(): every fixture has ended, and every record is kept.
    void ended();

private:
    struct Slot;

    Slot& slot(int index) { return *m_slots[size_t(index)]; }
    void changed(int index);
    void setState(int index, FixtureStatus::State state, const QString& detail);

    void imageRead(const ImageReading& reading);
    // What the factory's releases decide of the image the gate is for (releases=required).
    void releaseDecided(const ReleaseVerdict& verdict);
    // What a fixture that takes no unit shows while the gate is closed.
    void showClosed(int index);
    void closeGate(Gate gate, const QString& message, bool trouble);
    void openGate(const QString& message, bool trouble = false);
    void sayGate(const QString& message, bool trouble);
    // Every fixture finishes the unit in hand and takes no new one.
    void finishAll();

    void start(int index);
    void connectEngine(int index, Fixture* engine);
    void engineEnded(int index, Station::End end);
    void onStage(int index, RunStage stage, int block);
    void onVerdict(int index, const UnitVerdict& verdict);
    void onTakeOut(int index);
    void onSerialWanted(int index);

    void dispatch();
    void decided(int index, const QString& label, const Fixture* engine,
                 const FactoryRecords::SerialCheck& check);
    void give(int index, const QString& label, int attempt, const QString& againWhy = {});
    // The labels a fixture held that no unit took are given back.
    void dropLabels(int index);
    void sayScan(const QString& message, bool trouble);
    void writeShift();

    const LineConfig m_config;
    std::unique_ptr<Uploader> m_ownUploader;
    Uploader* m_uploader;
    std::vector<std::unique_ptr<Slot>> m_slots;

    QThread m_worker; // the line's own reading and listing
    QObject* m_io;    // lives there: the shift's records are written in its context

    Gate m_gate = Gate::Reading;
    QString m_gateMessage;
    bool m_gateTrouble = false;
    ImageReading m_image;     // the file as last read
    ReleaseVerdict m_release; // what the releases decided of it last
    QByteArray m_shiftSha256; // of the bytes the gate opened for, once it has

    QList<int> m_asking; // fixtures that wait for a label, the first to ask first
    QStringList m_queue; // labels scanned that no fixture has taken yet
    QString m_scanMessage;
    bool m_scanTrouble = false;

    QString m_shift;
    QDateTime m_shiftStarted;
    RecordsState m_records;
    bool m_stopping = false;
};
