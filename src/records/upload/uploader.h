#pragma once

#include <QMutex>
#include <QObject>
#include <QString>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "factoryrecords.h"
#include "factorysink.h"
#include "recordsstate.h"
#include "releaseverdict.h"

// A program's one way to the factory's records, so that no fixture, station or window ever
// waits on the database: the sink its fixtures keep their records in, a thread that sends the
// spool to the database (at start-up, at every record, every minute, and every few seconds
// while records wait), the interlock's questions answered side by side (each label claimed on
// the claims' thread, and looked up in the local records and the database on a thread and a
// connection of its own, within its own time-out, whatever the other questions or the spool
// wait on), and a thread that watches the release of the image being flashed. Its state is one
// line a face can show.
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
    // found, within the database's time-out from now whatever else is asked meanwhile. A label
    // claimed but not given to a unit is given back with Unclaim(); a label given to a unit is
    // given back when the unit's record is kept.
    void Check(const QString& serial, const QString& sha256, const QString& holder,
               std::function<void(const FactoryRecords::SerialCheck&)> done);
    void Unclaim(const QString& serial);

    const RecordsState& state() const { return m_state; }

    // Sends what waits now, records held in memory first (a record the spool could not take):
    // unspooledTried() tells which of those the database took.
    void SendNow();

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
    // The questions looked up at once, each on a thread and a connection of its own; more wait
    // for the first of them to end, within their own time-out.
    static constexpr int MostLookups = 16;

signals:
    void stateChanged(const RecordsState& state);
    void releaseChanged(const ReleaseVerdict& verdict);
    // After a try at records the spool could not take: the ids the database took, and those
    // still held in memory alone.
    void unspooledTried(const QByteArrayList& taken, const QByteArrayList& held);

private:
    class Sender;
    class Asker;
    class Lookup;
    class Watcher;
    struct Question;
    void publish(const RecordsState& state);
    void decided(const ReleaseVerdict& verdict);
    void lookUp(const std::shared_ptr<Question>& question);
    void lookedUp(Lookup* lookup);
    void answer(const std::shared_ptr<Question>& question);

    QString m_history, m_connection;
    bool m_configured = false;
    QString m_configError;
    FactorySink m_sink;
    std::atomic<qint64> m_failedAt{0};  // ms since the epoch of the last failure to reach it
    std::atomic<bool> m_closing{false}; // questions asked from now on are not answered
    QThread m_sendThread, m_askThread, m_watchThread;
    Sender* m_sender;
    Asker* m_asker;
    Watcher* m_watcher;
    // The lookups' threads, each busy with one question or idle, and the questions that wait
    // for one (only when MostLookups are busy).
    std::vector<std::unique_ptr<QThread>> m_lookupThreads;
    std::vector<Lookup*> m_idle;
    QList<std::shared_ptr<Question>> m_waiting;
    RecordsState m_state;
    mutable QMutex m_releaseMutex; // the sink's stamp reads the verdict from fixtures' threads
    ReleaseVerdict m_release;
    ReleaseVerdict m_flashedUnder; // the last verdict that let units be flashed
    bool m_releaseHeard = false;
    bool m_closed = false;
    int m_timeoutMs = 0; // the database's time-out, of every question
};
