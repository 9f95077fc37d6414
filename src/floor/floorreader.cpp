/*
 * Reads the floor view's pages from the records database. Open() connects, and once per connection
 * generation it turns JIT off, checks the schema version and the role's read rights, and listens
 * on zidari_floor; later calls on that connection stop after the connect step. Each page comes
 * from one SQL file in the Qt resources, run by json(), which expects exactly one row and returns
 * its first column as UTF-8. Begin() and End() wrap page reads in a repeatable-read, read-only
 * transaction.
 */
#include "floorreader.h"

#include <QFile>

#include "recordschema.h"

namespace {

// Loads a query from the Qt resource system; a missing resource yields an empty byte array.
QByteArray Sql(const char* name) {
    QFile file(QStringLiteral(":/zidari/floor/%1").arg(QLatin1String(name)));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

bool FloorReader::Open(QDeadlineTimer deadline, QString& error, bool& unusable) {
    unusable = false;
    PgError failure;
    if (!m_pg.Connect(deadline, failure)) {
        error = QStringLiteral("%1: %2").arg(describe(), failure.message);
        return false;
    }
    // m_checked holds the generation whose checks passed. A reconnect changes the generation and
    // so repeats them, since the session setting and LISTEN belong to the connection.
    if (m_checked == m_pg.generation()) return true;
    // The pages' queries read a few hundred rows of tables that hold hundreds of thousands: the
    // planner's estimate of them wakes the JIT compiler, which takes a hundred times the query's
    // own 20 ms compiling it, every time.
    if (!m_pg.Query("SELECT pg_catalog.set_config('jit', 'off', false)", {}, deadline, failure)) {
        error = QStringLiteral("%1: %2").arg(describe(), failure.message);
        return false;
    }
    const auto found =
        m_pg.Query("SELECT max(m.version) FROM zidari.migrations AS m", {}, deadline, failure);
    if (!found) {
        // A failure that carries a PostgreSQL SQL state came from the server itself (missing
        // table, no privilege), and asking again will not change it. One without a state, such as
        // a lost connection, is worth retrying.
        unusable = !failure.sqlState.isEmpty();
        error = QStringLiteral("%1: %2").arg(describe(), failure.message);
        if (failure.sqlState == "42501")
            error += QStringLiteral(" (the floor view's role needs zidari_reader)");
        else if (failure.sqlState == "42P01" || failure.sqlState == "3F000")
            error = QStringLiteral("%1 has no ZIDARI schema of version %2: its owner sets it up "
                                   "with zidari-release --setup")
                        .arg(describe())
                        .arg(RecordSchema::Version);
        return false;
    }
    // A migrations table with no rows gives NULL, which is read and reported as version 0.
    const int version = found->isNull(0, 0) ? 0 : int(found->number(0, 0));
    if (version != RecordSchema::Version) {
        unusable = true;
        error = QStringLiteral("%1: its schema is version %2; this program reads version %3")
                    .arg(describe())
                    .arg(version)
                    .arg(RecordSchema::Version);
        return false;
    }
    // A line computer's role may read the schema's version, and nothing the floor shows.
    if (!m_pg.Query("SELECT FROM zidari.hourly AS x, zidari.alarms AS a LIMIT 0", {}, deadline,
                    failure)) {
        // Only an insufficient-privilege error makes the database unusable here; other failures
        // are retried.
        unusable = failure.sqlState == "42501";
        error = QStringLiteral("%1: %2%3")
                    .arg(describe(), failure.message,
                         unusable ? QStringLiteral(" (the floor view's role needs zidari_reader)")
                                  : QString());
        return false;
    }
    if (!m_pg.Listen("zidari_floor", deadline, failure)) {
        error = QStringLiteral("%1: %2").arg(describe(), failure.message);
        return false;
    }
    // This is set only after every step passed, so a failure anywhere repeats all the steps on the
    // next call.
    m_checked = m_pg.generation();
    return true;
}

std::optional<QByteArray> FloorReader::json(const char* sql, const QList<PgParam>& params,
                                            QDeadlineTimer deadline, QString& error) {
    bool unusable = false;
    // After the first success, Open() only checks the connection. unusable is dropped here, and
    // the reason reaches the caller only through error.
    if (!Open(deadline, error, unusable)) return std::nullopt;
    PgError failure;
    const auto result = m_pg.Query(sql, params, deadline, failure);
    // Exactly one row is expected: each SQL file builds its whole page as one value.
    if (!result || result->rows() != 1) {
        error = QStringLiteral("%1: %2").arg(describe(), failure.message);
        return std::nullopt;
    }
    return result->text(0, 0).toUtf8();
}

std::optional<QByteArray> FloorReader::Factory(QDeadlineTimer deadline, QString& error) {
    // A function-local static, so the SQL is loaded on the first call and kept from then on.
    static const QByteArray sql = Sql("factory.sql");
    return json(sql.constData(), {}, deadline, error);
}

std::optional<QByteArray> FloorReader::Place(const QString& line, const QString& fixture,
                                             QDeadlineTimer deadline, QString& error) {
    static const QByteArray sql = Sql("place.sql");
    return json(sql.constData(), {line, fixture}, deadline, error);
}

bool FloorReader::TakeChanges() {
    bool any = false;
    // Every pending notification is consumed, including those on other channels, so none piles up;
    // only zidari_floor counts.
    for (const auto& n : m_pg.TakeNotifications())
        any = any || n.channel == QLatin1String("zidari_floor");
    return any;
}

bool FloorReader::Begin(QDeadlineTimer deadline, QString& error) {
    bool unusable = false;
    if (!Open(deadline, error, unusable)) return false;
    PgError failure;
    // Under repeatable read the snapshot is fixed at the first query, so every page read before
    // End() sees the same state.
    if (m_pg.Query("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", {}, deadline, failure))
        return true;
    error = QStringLiteral("%1: %2").arg(describe(), failure.message);
    return false;
}

// Committing a read-only transaction only releases its snapshot, and its failure is ignored.
void FloorReader::End(QDeadlineTimer deadline) {
    PgError failure;
    // A connection lost meanwhile has no transaction left to end.
    if (m_pg.isOpen()) m_pg.Query("COMMIT", {}, deadline, failure);
}
