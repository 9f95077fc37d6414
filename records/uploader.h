#pragma once

#include <QMutex>
#include <QObject>
#include <QString>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>

#include "factoryrecords.h"
#include "factorysink.h"
#include "recordsstate.h"
#include "releaseverdict.h"

// A program's one way to the factory's records, so that no fixture, station or window ever
// waits on the database: the sink its fixtures keep their records in, a thread that sends the
// spool to the database (at start-up, at every record, every minute, and every few seconds
// while records wait), a thread that answers the interlock's questions (claims, the local
// records, the database, each question within the database's time-out), and one that watches
// the release of the image being flashed. Its state is one line a face can show.
class Uploader : public QObject {
    Q_OBJECT

public:
    // `history`: the local history; `connection`: the database's connection string (empty:
    // none, and only this computer's records are kept and asked).
    Uploader(const QString& history, const QString& connection, QObject* parent = nullptr);
    // Gives what waits one last short try, then ends its threads: never longer than the
    // database's time-out and that try. Close() does it earlier, and says how many records
    // still wait for the database (in the spool, or held in memory and now lost to it).
    ~Uploader() override;
    struct Left {
        int spooled = 0, unspooled = 0;
    };
    Left Close();

    // Where fixtures keep their records, from their own threads.
    RecordSink& sink() { return m_sink; }
    bool configured() const { return m_configured; }
    const QString& configError() const { return m_configError; }

    // Looks `serial` up with the image of `sha256` (FactoryRecords::Check) and claims it for
    // `holder`, off the caller's thread; `done` is called on this object's thread with what was
    // found. A label claimed but not given to a unit is given back with Unclaim(); a label given
    // to a unit is given back when the unit's record is kept.
    void Check(const QString& serial, const QString& sha256, const QString& holder,
               std::function<void(const FactoryRecords::SerialCheck&)> done);
    void Unclaim(const QString& serial);

    const RecordsState& state() const { return m_state; }

    // From now on the image of `sha256` must be released for `line`: asked now and every few
    // seconds, and at once when a recall is announced, with the lease of `leaseHours` while the
    // database does not answer. Each record kept from then on says the release it was flashed
    // under. releaseChanged() tells what the releases decide, first after the first answer.
    void RequireRelease(const QString& sha256, const QString& line, double leaseHours);
    ReleaseVerdict release() const;

    static constexpr int EveryMs = 60000;
    static constexpr int RetryMs = 5000;
    static constexpr int FinalTryMs = 2000;
    // A database that failed a moment ago gets no last try at the spool when the program ends.
    static constexpr int QuietAfterFailureMs = 30000;
    static constexpr int ReleasePollMs = 5000;

signals:
    void stateChanged(const RecordsState& state);
    void releaseChanged(const ReleaseVerdict& verdict);

private:
    class Sender;
    class Asker;
    class Watcher;
    void publish(const RecordsState& state);
    void decided(const ReleaseVerdict& verdict);

    QString m_history, m_connection;
    bool m_configured = false;
    QString m_configError;
    FactorySink m_sink;
    std::atomic<qint64> m_failedAt{0}; // ms since the epoch of the last failure to reach it
    QThread m_sendThread, m_askThread, m_watchThread;
    Sender* m_sender;
    Asker* m_asker;
    Watcher* m_watcher;
    RecordsState m_state;
    mutable QMutex m_releaseMutex; // the sink's stamp reads the verdict from fixtures' threads
    ReleaseVerdict m_release;
    ReleaseVerdict m_flashedUnder; // the last verdict that let units be flashed
    bool m_releaseHeard = false;
    bool m_closed = false;
};
