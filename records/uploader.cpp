/*
 * Runs the records' work on a thread of its own. The constructor moves a Worker there and queues
 * begin(), which builds FactoryRecords on that thread and sends what is pending at once and every
 * EveryMs. Add and Check only queue lambdas to the worker, so the caller never waits. Results come
 * back as calls queued on the Uploader's thread: status carries the failure text, or an empty
 * string on success. The destructor waits for end() and then stops the thread.
 */
#include "uploader.h"

#include <QMetaObject>

#include "factoryrecords.h"
#include "runrecord.h"

// Lives on the uploader's thread, with the database connection it made there.
class Uploader::Worker : public QObject {
public:
    Worker(QString history, QString connection, Uploader* owner)
        : m_history(std::move(history)), m_connection(std::move(connection)), m_owner(owner) {}

    void begin() {
        // Built here, on the worker's thread, rather than in the constructor on the caller's.
        m_records = std::make_unique<FactoryRecords>(m_history, m_connection);
        // Made on the worker's thread and parented to the worker, so it is deleted with it.
        m_timer = new QTimer(this);
        m_timer->setInterval(EveryMs);
        connect(m_timer, &QTimer::timeout, this, [this] { send(); });
        m_timer->start();
        send();
    }
    void add(const RunRecord& record) {
        QString why;
        report(m_records->Send(record, why) ? QString() : why);
    }
    void send() {
        QString why;
        // Without a configuration nothing is sent and no status is emitted.
        if (!m_records->configured()) return;
        report(m_records->SendPending(why) ? QString() : why);
    }
    void end() { m_records.reset(); }
    FactoryRecords::SerialCheck check(const QString& serial, const QString& sha256) {
        return m_records->Check(serial, sha256);
    }

private:
    void report(const QString& trouble) {
        // The emit is queued onto the Uploader's thread, so receivers of status never run on the
        // worker's thread.
        QMetaObject::invokeMethod(
            m_owner, [owner = m_owner, trouble] { emit owner->status(trouble); },
            Qt::QueuedConnection);
    }

    QString m_history, m_connection;
    Uploader* m_owner;
    std::unique_ptr<FactoryRecords> m_records;
    QTimer* m_timer = nullptr;
};

Uploader::Uploader(const QString& history, const QString& connection, QObject* parent)
    : QObject(parent), m_worker(new Worker(history, connection, this)) {
    m_worker->moveToThread(&m_thread);
    // The worker is deleted only once the thread's event loop has finished.
    connect(&m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    m_thread.setObjectName(QStringLiteral("uploader"));
    m_thread.start();
    QMetaObject::invokeMethod(
        m_worker, [worker = m_worker] { worker->begin(); }, Qt::QueuedConnection);
}

Uploader::~Uploader() {
    // Blocks until end() has run, so FactoryRecords is released on the thread that made it before
    // that thread stops.
    QMetaObject::invokeMethod(
        m_worker, [worker = m_worker] { worker->end(); }, Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
}

void Uploader::Check(const QString& serial, const QString& sha256,
                     std::function<void(const FactoryRecords::SerialCheck&)> done) {
    QMetaObject::invokeMethod(
        m_worker,
        [this, worker = m_worker, serial, sha256, done = std::move(done)] {
            // The lookup runs on the worker's thread, and `done` is then queued back to this
            // object's thread with the result.
            const FactoryRecords::SerialCheck found = worker->check(serial, sha256);
            QMetaObject::invokeMethod(
                this, [done, found] { done(found); }, Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

void Uploader::Add(const RunRecord& record) {
    QMetaObject::invokeMethod(
        m_worker, [worker = m_worker, record] { worker->add(record); }, Qt::QueuedConnection);
}
