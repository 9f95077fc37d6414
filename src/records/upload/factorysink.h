#pragma once

#include <QList>
#include <QMutex>
#include <QString>

#include <functional>
#include <optional>

#include "recordchain.h"
#include "recordsink.h"
#include "recordspool.h"
#include "runrecord.h"

// Where a line computer keeps each run's record: given its place in this computer's chain of
// records, written once, then put into the spool of records on their way to the factory's
// database (when there is one) and into the local history, each on its own, so that a record
// one of them cannot take still goes into the other. Fixtures keep their records here from their
// own threads; `kept` hears of each record after it is kept (on the keeping thread).
class FactorySink : public RecordSink {
public:
    // `spooled`: a records database is configured, and records wait in `spool` for it. Without
    // a `chain`, records take their places in RecordChain::DefaultPath()'s chain when they go to
    // a database, in OfflinePath()'s when there is none.
    FactorySink(const QString& historyPath, bool spooled, RecordSpool spool = RecordSpool(),
                std::optional<RecordChain> chain = std::nullopt);

    Kept Keep(RunRecord& record) override;
    void setKeptHandler(std::function<void(const RunRecord&)> kept);
    // Adds what the sink's owner knows of each record before it is written (the release it was
    // flashed under), on the keeping thread.
    void setStamp(std::function<void(RunRecord&)> stamp);

    // Records the spool could not take while a database is configured: held here, for the
    // uploader to send straight from memory (they may be in the history only).
    struct Unspooled {
        QByteArray id, line;
    };
    QList<Unspooled> TakeUnspooled();
    void GiveBack(QList<Unspooled> records);

    const QString& historyPath() const { return m_history.Path(); }
    const RecordSpool& spool() const { return m_spool; }

private:
    QMutex m_mutex; // one record at a time through the chain, the spool and the history
    RunHistory m_history;
    const bool m_spooled;
    RecordSpool m_spool;
    RecordChain m_chain;
    QList<Unspooled> m_unspooled;
    std::function<void(const RunRecord&)> m_kept;
    std::function<void(RunRecord&)> m_stamp;
};
