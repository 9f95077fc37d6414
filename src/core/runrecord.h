#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include "recordsink.h"
#include "runevents.h"

// What one update run did, for the history: when, with which program, port and image, how it
// ended, and the log it showed.
struct RunRecord {
    // How a run ended, for a script to act on.
    enum class Outcome { Flashed, StepFailed, PortFailed, ImageRefused, ImageUnreadable, Aborted };
    // Whether the flash was read back and compared with the image.
    enum class ReadBack { NotAsked, NotReached, Matched, Differs, Unreadable };

    QByteArray id;     // a UUID of its own: the same record sent twice is one record
    QDateTime started; // UTC
    qint64 durationMs = 0;
    QString version;
    int comNumber = 0; // 0 when the port was named by its device
    QString device;
    qint32 baudRate = 0; // of the boot loader's dialogue at the end; 0: the port never opened
    int blockSize = 0;   // bytes the run wrote a block
    QString imageName;
    qint64 imageSize = -1;  // -1 while the image was not read
    QByteArray imageSha256; // hex
    Outcome outcome = Outcome::StepFailed;
    QString result; // "flashed", or what failed
    ReadBack readBack = ReadBack::NotAsked;
    QStringList log;
    // Where on a line the run was made (a station board names them); empty elsewhere.
    QString line, fixture, shift;
    // The unit's label (empty: none given), and which attempt at this serial with this image
    // this was (1: the first pass; 0: no serial). Who ran it on which computer.
    QString serial;
    int attempt = 0;
    QString computer, user;
    // For a run that did not flash: the stage it stopped in (with its block's number), the code
    // its failing step set, and, for another part, the part id the unit answered.
    RunStage stage = RunStage::None;
    int block = 0;
    FailureCode code = FailureCode::None;
    QString partId;
    // Whether a unit answered at all (the hand-over, or the synchronisation), and whether its
    // boot loader synchronised (it then answers commands); not in the history, where every
    // record is of a unit.
    bool unitAnswered = false;
    bool synchronised = false;
    // The record's place in its computer's chain of records, which makes a record removed,
    // edited or slipped in later show: the chain's id, the record's number in it (from 1; 0:
    // not chained) and the SHA-256 (hex) of the record before it (empty for the first).
    QByteArray chainId;
    qint64 chainSeq = 0;
    QByteArray chainPrev;
    // The release the unit was flashed under, where a line requires releases: when the
    // release of its image was last confirmed, and how ("database", or "lease" while the
    // database could not be asked); empty where releases are not required.
    QDateTime releaseConfirmed;
    QString releaseVia;
    // When the image was recalled, for a unit whose record was kept after its line heard of the
    // recall (it was flashed just before or while the image was recalled): to be set aside.
    QDateTime releaseRecalled;
    // Why a unit flashed with this image before was flashed again (an operator's "Flash
    // again", --again); empty for any other run.
    QString againWhy;

    // The operating system's account the program runs as (on POSIX systems its user id's
    // name, whatever the environment says).
    static QString CurrentUser();
    // One JSON object on one line, without the line end.
    QByteArray toJsonLine() const;
    static QString OutcomeName(Outcome outcome);
    static QString ReadBackName(ReadBack readBack); // empty when not asked

    // "no-answer", "wrong-part", "read-back-differs", ... (FailureCodeName); empty for a
    // flashed unit.
    QString failureCode() const;
};

// The history file: one record a line, appended whole. As a sink it keeps each run's record
// there and nowhere else (the window's runs).
class RunHistory : public RecordSink {
public:
    explicit RunHistory(QString path) : m_path(std::move(path)) {}

    // $XDG_STATE_HOME/zidari-update/history.jsonl, with ~/.local/state when it is unset.
    static QString DefaultPath();

    // Appends `record` on a line of its own, whole or not at all, after whatever other runs
    // appended (see HistoryFile::Append). Never throws and never waits on the file; false when
    // the record could not be written, with the reason in Error().
    bool Append(const RunRecord& record);
    // Appends an already written record line (see RunRecord::toJsonLine).
    bool AppendLine(const QByteArray& line);
    Kept Keep(RunRecord& record) override;

    const QString& Path() const { return m_path; }
    const QString& Error() const { return m_error; }

private:
    QString m_path;
    QString m_error;
};
