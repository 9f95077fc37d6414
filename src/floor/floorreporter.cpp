/*
 * Reports a line's fixture states to the records database and brings back the line's open alarms,
 * with all database work on a thread named floor. The FloorReporter object turns each fixture
 * change into a word and a detail and queues them to the Worker. The Worker sends only what
 * changed, resends everything on each heartbeat, polls alarms, and queues its results back to the
 * owner, which emits them. Destruction blocks until the Worker has tried to send a last stopped
 * state, then ends the thread, whose finished signal deletes the Worker.
 */
#include "floorreporter.h"

#include <QDeadlineTimer>
#include <QMetaObject>
#include <QSysInfo>
#include <QTimer>

#include <algorithm>

#include "line.h"
#include "pgconnection.h"

// Maps each state to the text the database stores; a value outside the enum gives an empty string.
QString FloorReporter::Word(FixtureStatus::State state) {
    using State = FixtureStatus::State;
    switch (state) {
    case State::NotStarted: return QStringLiteral("not started");
    case State::NoAdapter: return QStringLiteral("no adapter");
    case State::PortTrouble: return QStringLiteral("port will not open");
    case State::WaitingForUnit: return QStringLiteral("waiting for a unit");
    case State::WaitingForLabel: return QStringLiteral("waiting for a label");
    case State::AskAgain: return QStringLiteral("flash again?");
    case State::Flashing: return QStringLiteral("flashing");
    case State::ReadingBack: return QStringLiteral("reading back");
    case State::Pass: return QStringLiteral("pass");
    case State::Fail: return QStringLiteral("fail");
    case State::TakeOut: return QStringLiteral("take the unit out");
    case State::FixtureCheck: return QStringLiteral("fixture check");
    case State::NotRecorded: return QStringLiteral("not recorded");
    case State::NotReleased: return QStringLiteral("not released");
    case State::Recalled: return QStringLiteral("recalled");
    }
    return {};
}

// The database's side, on the reporter's thread: the latest state of each fixture, sent when
// it changed and with every heartbeat; the line's open alarms, asked every few seconds.
class FloorReporter::Worker : public QObject {
public:
    Worker(FloorReporter* owner, RecordsConfig config, QString line)
        : m_owner(owner), m_pg(std::move(config)), m_line(std::move(line)),
          m_computer(QSysInfo::machineHostName()) {}

    struct State {
        QString word, detail;
        // Stays false until the database has taken the state or refused it.
        bool sent = false;
    };

    // The timers are made here, on the worker's thread, rather than in the constructor, so they
    // belong to that thread; this is why start() is queued.
    void start() {
        m_heartbeat = new QTimer(this);
        m_heartbeat->setInterval(HeartbeatMs);
        connect(m_heartbeat, &QTimer::timeout, this, [this] {
            // Marking every state unsent makes flush() send them all, so the database hears from
            // each fixture once per heartbeat even when nothing changed.
            for (State& s : m_states)
                s.sent = false;
            flush();
        });
        m_heartbeat->start();
        m_poll = new QTimer(this);
        m_poll->setInterval(AlarmPollMs);
        connect(m_poll, &QTimer::timeout, this, &Worker::askAlarms);
        m_poll->start();
        m_retry = new QTimer(this);
        m_retry->setSingleShot(true);
        m_retry->setInterval(AlarmPollMs);
        connect(m_retry, &QTimer::timeout, this, [this] { flush(); });
    }
    void take(const QString& fixture, const QString& word, const QString& detail) {
        State& s = m_states[fixture];
        // A repeated state that was already delivered is dropped; a repeated one not yet delivered
        // is passed to flush() again.
        if (s.word == word && s.detail == detail && s.sent) return;
        s = {word, detail, false};
        flush();
    }
    // Every fixture stopped, within a second: the line is closing.
    void stop() {
        for (State& s : m_states)
            s = {QStringLiteral("stopped"), {}, false};
        // The explicit one-second limit also skips the pending-retry check, so the last word is
        // tried even while a retry waits.
        flush(1000);
    }
    void acknowledge(qint64 alarm, const QString& account, const QString& why) {
        PgError error;
        const bool done = m_pg.Query("SELECT zidari.acknowledge_alarm($1::bigint, $2, $3)",
                                     {alarm, account, why}, deadline(), error)
                              .has_value();
        // An empty refusal means the acknowledgement was taken.
        const QString refusal = done ? QString() : error.message;
        QMetaObject::invokeMethod(
            m_owner,
            [owner = m_owner, alarm, refusal] { emit owner->acknowledged(alarm, refusal); },
            Qt::QueuedConnection);
        // Alarms are asked again at once, so the acknowledgement shows without waiting for the
        // poll.
        askAlarms();
    }

private:
    QDeadlineTimer deadline() const { return QDeadlineTimer(m_pg.config().timeoutSeconds * 1000); }

    // Sends what changed, within the database's time-out (or `withinMs`, for the last word).
    void flush(int withinMs = -1) {
        // A database that failed a moment ago is asked again by the retry, not by every change
        // that comes meanwhile.
        if (withinMs < 0 && m_retry && m_retry->isActive()) return;
        // One timer is shared by the whole loop: with withinMs 1000, all unsent states together
        // get one second, not one second each.
        const QDeadlineTimer within = withinMs < 0 ? deadline() : QDeadlineTimer(withinMs);
        for (auto it = m_states.begin(); it != m_states.end(); ++it) {
            if (it->sent) continue;
            PgError error;
            // A state the database refuses (a fixture another computer reports) is not sent
            // again until it changes or the heartbeat comes; one it could not take now is sent
            // with the next change or heartbeat.
            const bool done =
                m_pg.Query("SELECT zidari.report_state($1, $2, $3, $4, $5)",
                           {m_computer, m_line, it.key(), it->word, PgParam::OrNull(it->detail)},
                           within, error)
                    .has_value();
            // A refused state counts as sent, so it is not retried with every change of another
            // fixture.
            it->sent = done || error.refusesData();
            // The first state the database could not take stops the loop. The states after it wait
            // for the retry, which calls flush() after AlarmPollMs.
            if (!done && !error.refusesData()) {
                // m_retry stays null until start() has run.
                if (m_retry) m_retry->start();
                return;
            }
        }
    }
    void askAlarms() {
        PgError error;
        const auto rows = m_pg.Query("SELECT id, kind, fixture, raised_at, what, times_said FROM "
                                     "zidari.line_alarms($1)",
                                     {m_line}, deadline(), error);
        // A failed poll leaves the owner's alarm list as it was until the next poll.
        if (!rows) return;
        QList<FloorAlarm> alarms;
        for (int r = 0; r < rows->rows(); ++r)
            alarms << FloorAlarm{rows->number(r, 0), rows->text(r, 1), rows->text(r, 2),
                                 rows->time(r, 3),   rows->text(r, 4), int(rows->number(r, 5))};
        QMetaObject::invokeMethod(
            m_owner,
            [owner = m_owner, alarms] {
                // Two lists count as the same when ids and times said match in order; the other
                // fields are not compared.
                const auto same = [](const FloorAlarm& a, const FloorAlarm& b) {
                    return a.id == b.id && a.timesSaid == b.timesSaid;
                };
                // This runs on the owner's thread, where m_alarms is read, and alarmsChanged fires
                // only on a difference.
                if (std::equal(alarms.cbegin(), alarms.cend(), owner->m_alarms.cbegin(),
                               owner->m_alarms.cend(), same))
                    return;
                owner->m_alarms = alarms;
                emit owner->alarmsChanged();
            },
            Qt::QueuedConnection);
    }

    FloorReporter* m_owner;
    PgConnection m_pg;
    QString m_line, m_computer;
    // Holds each fixture's last state for as long as the worker lives; entries are never removed.
    QHash<QString, State> m_states;
    QTimer* m_heartbeat = nullptr;
    QTimer* m_poll = nullptr;
    QTimer* m_retry = nullptr;
};

// The worker has no parent, so it can move to the thread; it is deleted through the finished
// signal.
FloorReporter::FloorReporter(Line* line, const RecordsConfig& records, QObject* parent)
    : QObject(parent), m_line(line), m_worker(new Worker(this, records, line->config().name)) {
    m_thread.setObjectName(QStringLiteral("floor"));
    m_worker->moveToThread(&m_thread);
    connect(&m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    m_thread.start();
    QMetaObject::invokeMethod(
        m_worker, [w = m_worker] { w->start(); }, Qt::QueuedConnection);
    connect(line, &Line::fixtureChanged, this, &FloorReporter::changed);
    // Each fixture's current state is queued behind the worker's start(), so the database learns
    // the whole line without waiting for a change.
    for (int i = 0; i < line->fixtureCount(); ++i)
        changed(i);
}

FloorReporter::~FloorReporter() {
    // Blocking, so the destructor waits until the worker has tried to send stopped for each
    // fixture, within its one second of sending.
    QMetaObject::invokeMethod(
        m_worker, [w = m_worker] { w->stop(); }, Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
}

void FloorReporter::changed(int index) {
    // The values are copied into the lambda here, on the line's thread, so the worker never reads
    // the Line.
    const FixtureStatus& status = m_line->status(index);
    QMetaObject::invokeMethod(
        m_worker,
        [w = m_worker, fixture = m_line->fixture(index).name, word = Word(status.state),
         detail = status.detail] { w->take(fixture, word, detail); },
        Qt::QueuedConnection);
}

void FloorReporter::Acknowledge(qint64 alarm, const QString& account, const QString& why) {
    // The outcome comes back through the acknowledged signal.
    QMetaObject::invokeMethod(
        m_worker, [w = m_worker, alarm, account, why] { w->acknowledge(alarm, account, why); },
        Qt::QueuedConnection);
}
