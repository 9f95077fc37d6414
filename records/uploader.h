#pragma once

#include <QObject>
#include <QString>
#include <QThread>
#include <QTimer>

#include <functional>
#include <memory>

#include "factoryrecords.h"

struct RunRecord;

// Sends a station's or a board's records to the factory's database on a thread of its own, so
// that no fixture and no window ever waits for the database: at start-up, at every record, and
// every minute, until everything that waits has gone.
class Uploader : public QObject {
    Q_OBJECT

public:
    // `history`: the local history; `connection`: the database's connection string.
    Uploader(const QString& history, const QString& connection, QObject* parent = nullptr);
    ~Uploader() override;

    // Queues a record that is in the local history, and sends what waits.
    void Add(const RunRecord& record);
    // Looks `serial` up with the image of `sha256` (FactoryRecords::Check) on the uploader's
    // thread, and calls `done` with what was found on the thread that asked.
    void Check(const QString& serial, const QString& sha256,
               std::function<void(const FactoryRecords::SerialCheck&)> done);

    static constexpr int EveryMs = 60000;

signals:
    // How the last attempt went: empty when nothing waits, else why something does.
    void status(const QString& trouble);

private:
    class Worker;
    QThread m_thread;
    Worker* m_worker;
};
