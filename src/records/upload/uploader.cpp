#include "uploader.h"

#include <QDateTime>
#include <QFileInfo>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QTimer>

#include "runrecord.h"

#include <algorithm>

namespace {

bool configuredIn(const QString& connection, QString& error) {
    return !connection.isEmpty() && RecordsConfig::Parse(connection, error).has_value();
}

qint64 now() { return QDateTime::currentMSecsSinceEpoch(); }

} // namespace

// Sends the spool, on the sending thread, with a database connection of its own.
class Uploader::Sender : public QObject {
public:
    explicit Sender(Uploader* owner) : m_owner(owner) {}

    void begin() {
        m_records = std::make_unique<FactoryRecords>(m_owner->m_history, m_owner->m_connection);
        m_timer = new QTimer(this);
        m_timer->setSingleShot(true);
        connect(m_timer, &QTimer::timeout, this, [this] { send(); });
        send();
    }
    void send() {
        // Sends queued before the program began to end give way to the last try.
        if (m_stopping) return;
        FactoryRecords::Sending sending;
        int unspooled = 0;
        if (m_records->configured()) {
            // Records the spool could not take are in memory alone (and perhaps the history).
            QList<FactorySink::Unspooled> held = m_owner->m_sink.TakeUnspooled();
            if (!held.isEmpty()) {
                sending = m_records->SendUnspooled(
                    held, QDeadlineTimer(m_records->timeoutSeconds() * 1000));
                unspooled = int(held.size());
                QByteArrayList still;
                for (const FactorySink::Unspooled& record : held)
                    still << record.id;
                m_owner->m_sink.GiveBack(std::move(held));
                QMetaObject::invokeMethod(
                    m_owner,
                    [owner = m_owner, taken = sending.taken, still] {
                        emit owner->unspooledTried(taken, still);
                    },
                    Qt::QueuedConnection);
            }
            if (sending.why.isEmpty()) {
                const QStringList setAside = sending.setAside;
                sending = m_records->SendPending(QDeadlineTimer::Forever,
                                                 m_records->timeoutSeconds() * 1000, &m_stopping);
                sending.setAside = setAside + sending.setAside;
            }
        }
        if (!sending.why.isEmpty()) m_owner->m_failedAt = now();
        if (!sending.setAside.isEmpty()) m_lastSetAside = sending.setAside.last();
        RecordsState state;
        state.configured = m_records->configured();
        const QStringList pending = m_records->spool().Pending();
        state.waiting = int(pending.size()) + unspooled;
        if (!pending.isEmpty())
            state.waitingSince = QFileInfo(pending.first()).lastModified().toUTC();
        if (unspooled == 0)
            m_heldSince = {};
        else if (!m_heldSince.isValid())
            m_heldSince = QDateTime::currentDateTimeUtc();
        if (m_heldSince.isValid() && (pending.isEmpty() || m_heldSince < state.waitingSince))
            state.waitingSince = m_heldSince;
        state.reason = sending.why;
        state.setAside = m_records->spool().SetAsideCount();
        state.setAsideReason =
            m_lastSetAside.isEmpty() ? m_records->spool().LastSetAsideReason() : m_lastSetAside;
        state.setAsideFolder = m_records->spool().SetAsideFolder();
        // Records that wait are tried again soon: a database back from a pause has them within
        // seconds. Otherwise once a minute, for records other programs left. The state says
        // what the timer was given, so that a face (and a test) sees the next try planned.
        if (m_records->configured() && !m_stopping) {
            m_timer->start(state.waiting > 0 ? RetryMs : EveryMs);
            state.nextTryInMs = m_timer->interval();
        }
        QMetaObject::invokeMethod(
            m_owner, [owner = m_owner, state] { owner->publish(state); }, Qt::QueuedConnection);
    }
    // One last short try at what waits, unless the database failed a moment ago.
    void end() {
        if (m_records && m_records->configured()) {
            const QDeadlineTimer deadline(FinalTryMs);
            // What is in memory alone is tried whatever failed before: nothing else keeps it
            // for a next time.
            QList<FactorySink::Unspooled> held = m_owner->m_sink.TakeUnspooled();
            if (!held.isEmpty()) {
                m_records->SendUnspooled(held, deadline);
                m_owner->m_sink.GiveBack(std::move(held));
            }
            if (!m_records->spool().Pending().isEmpty() &&
                now() - m_owner->m_failedAt > QuietAfterFailureMs)
                m_records->SendPending(deadline, FinalTryMs, nullptr);
        }
        m_records.reset();
    }

    std::atomic<bool> m_stopping{false};

private:
    Uploader* m_owner;
    std::unique_ptr<FactoryRecords> m_records;
    QTimer* m_timer = nullptr;
    QString m_lastSetAside;
    QDateTime m_heldSince; // since when records the spool could not take wait in memory
};

// Claims labels, on the claims' thread: a claim is a lock file, quick and local, and one thread
// keeps all of this program's claims.
class Uploader::Asker : public QObject {
public:
    explicit Asker(const std::atomic<bool>& closing) : m_closing(closing) {}

    // Questions asked once the program began to end are not claimed: their labels go to no
    // unit now.
    FactoryRecords::SerialCheck claim(const QString& serial, const QString& holder) {
        FactoryRecords::SerialCheck check;
        if (m_closing) {
            check.claimTrouble = QStringLiteral("the program is ending");
            return check;
        }
        QString why;
        if (!m_claims) {
            check.claimTrouble = QStringLiteral("the program is ending");
            return check;
        }
        switch (m_claims->Claim(serial, holder, why)) {
        case LabelClaims::Claimed::Yes: check.claimed = true; break;
        case LabelClaims::Claimed::Held: check.heldBy = why; break;
        case LabelClaims::Claimed::Impossible:
            check.claimTrouble =
                QStringLiteral("no label can be claimed on this computer: %1").arg(why);
            break;
        }
        return check;
    }
    void unclaim(const QString& serial) {
        if (m_claims) m_claims->Release(serial);
    }
    // Gives back every claim this program still holds.
    void end() { m_claims.reset(); }

private:
    const std::atomic<bool>& m_closing;
    std::unique_ptr<LabelClaims> m_claims = std::make_unique<LabelClaims>();
};

// A question of the interlock, claimed and looked up side by side.
struct Uploader::Question {
    QString serial, sha256, holder;
    QDeadlineTimer deadline;
    std::function<void(const FactoryRecords::SerialCheck&)> done;
    std::optional<FactoryRecords::SerialCheck> claim, found;
};

// Looks a label up in this computer's records and the database, on a thread and a connection of
// its own, one question at a time: every question asks the database within its time-out,
// whatever an earlier one found (a unit must not be flashed again because the database was away
// a moment ago), and none waits behind another that the database is slow to answer.
class Uploader::Lookup : public QObject {
public:
    Lookup(Uploader* owner, const std::atomic<bool>& closing)
        : m_owner(owner), m_closing(closing) {}

    void ask(const std::shared_ptr<Question>& question) {
        FactoryRecords::SerialCheck found;
        if (m_closing) {
            found.whyNotAsked = QStringLiteral("the program is ending");
        } else {
            if (!m_records)
                m_records =
                    std::make_unique<FactoryRecords>(m_owner->m_history, m_owner->m_connection);
            found = m_records->Check(question->serial, question->sha256, {}, question->deadline);
            if (m_records->configured() && !found.databaseAsked) m_owner->m_failedAt = now();
        }
        QMetaObject::invokeMethod(
            m_owner,
            [owner = m_owner, lookup = this, question, found] {
                question->found = found;
                owner->lookedUp(lookup);
                owner->answer(question);
            },
            Qt::QueuedConnection);
    }
    void end() { m_records.reset(); }

private:
    Uploader* m_owner;
    const std::atomic<bool>& m_closing;
    std::unique_ptr<FactoryRecords> m_records;
};

// Watches the release of the image a program flashes, on a thread and a connection of its
// own: it asks every few seconds, and at once when a recall is announced on the connection it
// listens on, so that a recall reaches every fixture within seconds of being made, and of the
// database answering again after a pause. No question of the interlock waits behind it.
class Uploader::Watcher : public QObject {
public:
    explicit Watcher(Uploader* owner) : m_owner(owner) {}

    void watch(const QString& sha256, const QString& line, double leaseHours) {
        if (!m_records)
            m_records = std::make_unique<FactoryRecords>(m_owner->m_history, m_owner->m_connection);
        m_sha256 = sha256;
        m_line = line;
        m_leaseHours = leaseHours;
        if (!m_poll) {
            m_poll = new QTimer(this);
            m_poll->setInterval(ReleasePollMs);
            connect(m_poll, &QTimer::timeout, this, [this] { checkRelease(); });
            m_poll->start();
        }
        checkRelease();
    }
    void end() {
        m_notifier.reset();
        m_records.reset();
    }

private:
    void checkRelease() {
        if (!m_records) return;
        const ReleaseVerdict verdict = m_records->CheckRelease(
            m_sha256, m_line, m_leaseHours, QDeadlineTimer(m_records->timeoutSeconds() * 1000));
        if (m_records->configured() && !verdict.databaseTrouble.isEmpty())
            m_owner->m_failedAt = now();
        // A lease ends when it ends, not at the next poll: the release is asked again then.
        if (verdict.viaLease && verdict.leaseEnds.isValid()) {
            if (!m_leaseEnd) {
                m_leaseEnd = new QTimer(this);
                m_leaseEnd->setSingleShot(true);
                m_leaseEnd->setTimerType(Qt::PreciseTimer);
                connect(m_leaseEnd, &QTimer::timeout, this, [this] { checkRelease(); });
            }
            // Further off, the next poll sets it again.
            const qint64 left = verdict.leaseEnds.toMSecsSinceEpoch() - now();
            m_leaseEnd->start(int(std::clamp<qint64>(left + 1, 0, ReleasePollMs)));
        }
        QMetaObject::invokeMethod(
            m_owner, [owner = m_owner, verdict] { owner->decided(verdict); }, Qt::QueuedConnection);
        listen();
    }
    void listen() {
        RecordDatabase* database = m_records->database();
        if (!database) return;
        if (m_notifier && database->generation() == m_listening && database->socket() >= 0) return;
        m_notifier.reset();
        QString error;
        if (!database->Listen(QDeadlineTimer(m_records->timeoutSeconds() * 1000), error) ||
            database->socket() < 0)
            return;
        m_listening = database->generation();
        m_notifier = std::make_unique<QSocketNotifier>(database->socket(), QSocketNotifier::Read);
        connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] {
            RecordDatabase* database = m_records->database();
            const QStringList heard = database->TakeRecalls();
            // A connection that closed under the notifier is listened on anew at the next ask.
            if (database->socket() < 0 || database->generation() != m_listening) m_notifier.reset();
            // Anyone may announce a recall: it is a hint to ask, never a recall by itself.
            if (heard.contains(m_sha256)) checkRelease();
        });
    }

    Uploader* m_owner;
    std::unique_ptr<FactoryRecords> m_records;
    QString m_sha256, m_line;
    double m_leaseHours = 8;
    QTimer* m_poll = nullptr;
    QTimer* m_leaseEnd = nullptr;
    std::unique_ptr<QSocketNotifier> m_notifier;
    quint64 m_listening = 0;
};

Uploader::Uploader(const QString& history, const QString& connection, QObject* parent)
    : QObject(parent), m_history(history), m_connection(connection),
      m_configured(configuredIn(connection, m_configError)), m_sink(history, m_configured),
      m_sender(new Sender(this)), m_asker(new Asker(m_closing)), m_watcher(new Watcher(this)) {
    qRegisterMetaType<RecordsState>();
    qRegisterMetaType<ReleaseVerdict>();
    m_state.configured = m_configured;
    // A kept record is sent at once, and gives its label back: the history and the spool now
    // say what became of its unit.
    m_sink.setKeptHandler([this](const RunRecord& record) {
        QMetaObject::invokeMethod(
            m_sender, [sender = m_sender] { sender->send(); }, Qt::QueuedConnection);
        if (!record.serial.isEmpty()) Unclaim(record.serial);
    });
    // Each record says the release it was flashed under, as last confirmed.
    m_sink.setStamp([this](RunRecord& record) {
        const QMutexLocker lock(&m_releaseMutex);
        // The unit in hand when a recall came was flashed under the release as last confirmed.
        if (!m_flashedUnder.confirmed.isValid() ||
            record.imageSha256 != m_flashedUnder.sha256.toLatin1())
            return;
        record.releaseConfirmed = m_flashedUnder.confirmed;
        record.releaseVia =
            m_flashedUnder.viaLease ? QStringLiteral("lease") : QStringLiteral("database");
        if (m_release.kind == ReleaseVerdict::Kind::Recalled &&
            record.imageSha256 == m_release.sha256.toLatin1())
            record.releaseRecalled = m_release.recalledAt;
    });
    for (auto [thread, worker, name] :
         {std::tuple{&m_sendThread, static_cast<QObject*>(m_sender), "records sender"},
          std::tuple{&m_askThread, static_cast<QObject*>(m_asker), "records asker"},
          std::tuple{&m_watchThread, static_cast<QObject*>(m_watcher), "release watcher"}}) {
        worker->moveToThread(thread);
        connect(thread, &QThread::finished, worker, &QObject::deleteLater);
        thread->setObjectName(QString::fromLatin1(name));
        thread->start();
    }
    QMetaObject::invokeMethod(
        m_sender, [sender = m_sender] { sender->begin(); }, Qt::QueuedConnection);
    if (m_configured) {
        QString error;
        m_timeoutMs = RecordsConfig::Parse(connection, error)->timeoutSeconds * 1000;
    }
}

Uploader::~Uploader() { Close(); }

Uploader::Left Uploader::Close() {
    if (m_closed) return {};
    m_closed = true;
    m_sink.setKeptHandler({});
    m_sink.setStamp({});
    m_sender->m_stopping = true;
    m_closing = true;
    // Both threads end side by side: a question under way and the last try at the spool each
    // take at most their deadline, never one after the other.
    QMetaObject::invokeMethod(
        m_asker,
        [asker = m_asker] {
            asker->end();
            QThread::currentThread()->quit();
        },
        Qt::QueuedConnection);
    QMetaObject::invokeMethod(
        m_sender,
        [sender = m_sender] {
            sender->end();
            QThread::currentThread()->quit();
        },
        Qt::QueuedConnection);
    QMetaObject::invokeMethod(
        m_watcher,
        [watcher = m_watcher] {
            watcher->end();
            QThread::currentThread()->quit();
        },
        Qt::QueuedConnection);
    for (const auto& thread : m_lookupThreads)
        thread->quit();
    m_askThread.wait();
    m_sendThread.wait();
    m_watchThread.wait();
    for (const auto& thread : m_lookupThreads)
        thread->wait();
    m_waiting.clear();
    if (!m_configured) return {};
    return Left{int(m_sink.spool().Pending().size()), int(m_sink.TakeUnspooled().size())};
}

void Uploader::publish(const RecordsState& state) {
    if (state == m_state) return;
    m_state = state;
    emit stateChanged(m_state);
}

void Uploader::Check(const QString& serial, const QString& sha256, const QString& holder,
                     std::function<void(const FactoryRecords::SerialCheck&)> done) {
    auto question = std::make_shared<Question>();
    question->serial = serial;
    question->sha256 = sha256;
    question->holder = holder;
    question->deadline = QDeadlineTimer(m_timeoutMs);
    question->done = std::move(done);
    QMetaObject::invokeMethod(
        m_asker,
        [this, asker = m_asker, question] {
            const FactoryRecords::SerialCheck claim =
                asker->claim(question->serial, question->holder);
            QMetaObject::invokeMethod(
                this,
                [this, question, claim] {
                    question->claim = claim;
                    answer(question);
                },
                Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
    lookUp(question);
}

void Uploader::lookUp(const std::shared_ptr<Question>& question) {
    if (m_closed) return;
    if (m_idle.empty()) {
        if (int(m_lookupThreads.size()) >= MostLookups) {
            m_waiting << question;
            return;
        }
        auto thread = std::make_unique<QThread>();
        thread->setObjectName(QStringLiteral("records lookup"));
        auto* lookup = new Lookup(this, m_closing);
        lookup->moveToThread(thread.get());
        connect(thread.get(), &QThread::finished, lookup, [lookup] {
            lookup->end();
            delete lookup;
        });
        thread->start();
        m_lookupThreads.push_back(std::move(thread));
        m_idle.push_back(lookup);
    }
    Lookup* lookup = m_idle.back();
    m_idle.pop_back();
    QMetaObject::invokeMethod(
        lookup, [lookup, question] { lookup->ask(question); }, Qt::QueuedConnection);
}

void Uploader::lookedUp(Lookup* lookup) {
    m_idle.push_back(lookup);
    if (!m_waiting.isEmpty()) lookUp(m_waiting.takeFirst());
}

// The claim's word and the records' together: a label held by another unit is held whatever
// the records say.
void Uploader::answer(const std::shared_ptr<Question>& question) {
    if (!question->claim || !question->found || !question->done) return;
    FactoryRecords::SerialCheck check = *question->claim;
    if (check.claimed) {
        const FactoryRecords::SerialCheck& found = *question->found;
        check.flashed = found.flashed;
        check.attempts = found.attempts;
        check.otherImages = found.otherImages;
        check.databaseAsked = found.databaseAsked;
        check.whyNotAsked = found.whyNotAsked;
    }
    const auto done = std::exchange(question->done, {});
    done(check);
}

void Uploader::SendNow() {
    QMetaObject::invokeMethod(
        m_sender, [sender = m_sender] { sender->send(); }, Qt::QueuedConnection);
}

void Uploader::RequireRelease(const QString& sha256, const QString& line, double leaseHours) {
    m_releaseHeard = false; // the first verdict on it is told, whatever was told before

    QMetaObject::invokeMethod(
        m_watcher,
        [watcher = m_watcher, sha256, line, leaseHours] {
            watcher->watch(sha256, line, leaseHours);
        },
        Qt::QueuedConnection);
}

ReleaseVerdict Uploader::release() const {
    const QMutexLocker lock(&m_releaseMutex);
    return m_release;
}

void Uploader::decided(const ReleaseVerdict& verdict) {
    ReleaseVerdict said;
    {
        const QMutexLocker lock(&m_releaseMutex);
        said = m_release;
        m_release = verdict;
        if (verdict.mayFlash()) m_flashedUnder = verdict;
    }
    // Faces hear what changes, not every confirmation.
    ReleaseVerdict now = verdict, before = said;
    now.confirmed = before.confirmed = {};
    now.leaseEnds = before.leaseEnds = {};
    now.databaseTrouble = before.databaseTrouble = {};
    if (m_releaseHeard && now == before) return;
    m_releaseHeard = true;
    emit releaseChanged(verdict);
}

void Uploader::Unclaim(const QString& serial) {
    QMetaObject::invokeMethod(
        m_asker, [asker = m_asker, serial] { asker->unclaim(serial); }, Qt::QueuedConnection);
}
