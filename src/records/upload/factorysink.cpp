/*
 * Keeps each run's record under one mutex, so fixtures on different threads go through one at a
 * time. The stamp hook fills the record in first, then the chain places it and hands the written
 * line to a callback that offers it to the spool (when spooled) and to the history separately.
 * Lines the spool refuses are held in memory until TakeUnspooled hands them out; GiveBack returns
 * untaken ones to the front.
 */
#include "factorysink.h"

#include <utility>

// Without a chain given, records go into the default chain when spooled and into the offline one
// otherwise.
FactorySink::FactorySink(const QString& historyPath, bool spooled, RecordSpool spool,
                         std::optional<RecordChain> chain)
    : m_history(historyPath), m_spooled(spooled), m_spool(std::move(spool)),
      m_chain(
          chain ? std::move(*chain)
                : RecordChain(spooled ? RecordChain::DefaultPath() : RecordChain::OfflinePath())) {}

void FactorySink::setKeptHandler(std::function<void(const RunRecord&)> kept) {
    const QMutexLocker lock(&m_mutex);
    m_kept = std::move(kept);
}

void FactorySink::setStamp(std::function<void(RunRecord&)> stamp) {
    const QMutexLocker lock(&m_mutex);
    m_stamp = std::move(stamp);
}

QList<FactorySink::Unspooled> FactorySink::TakeUnspooled() {
    const QMutexLocker lock(&m_mutex);
    return std::exchange(m_unspooled, {});
}

void FactorySink::GiveBack(QList<Unspooled> records) {
    const QMutexLocker lock(&m_mutex);
    // Returned records go before those held since, keeping the oldest first: [a,b] given back onto
    // [c] leaves [a,b,c].
    m_unspooled = records + m_unspooled;
}

RecordSink::Kept FactorySink::Keep(RunRecord& record) {
    const QMutexLocker lock(&m_mutex);
    if (m_stamp) m_stamp(record);
    Kept kept;
    QString chainTrouble;
    m_chain.Append(
        record,
        [&](const QByteArray& line) {
            bool spooled = false;
            if (m_spooled) {
                QString why;
                spooled = m_spool.Add(record.id, line, why);
                if (!spooled) {
                    kept.troubles << QStringLiteral("the spool %1: %2").arg(m_spool.Folder(), why);
                    // The refused line stays in memory for the uploader, whether or not the
                    // history takes it next.
                    m_unspooled << Unspooled{record.id, line};
                }
            }
            const bool inHistory = m_history.AppendLine(line);
            if (!inHistory)
                kept.troubles << QStringLiteral("the history %1: %2")
                                     .arg(m_history.Path(), m_history.Error());
            // Both must fail for nowhere: a spool failure alone still counts as kept when the
            // history took the line.
            kept.nowhere = !inHistory && !spooled;
            return !kept.nowhere;
        },
        chainTrouble);
    // A chain that could not move on costs the record nothing but its place: it is kept all the
    // same, and the check of the chains shows the gap.
    if (!chainTrouble.isEmpty()) kept.troubles << chainTrouble;
    // The handler runs with m_mutex still held, so it must not call this sink's locking methods.
    if (m_kept && !kept.nowhere) m_kept(record);
    return kept;
}
