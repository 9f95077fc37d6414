#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QString>

#include <optional>

#include "pgconnection.h"

// What the floor view shows, read from the records database as its reader: each page's data as
// one JSON document that the database writes itself (factory.sql, place.sql beside this file),
// from the counts, states, watches and alarms kept as records arrive. The connection is the
// caller's thread's; every call keeps its deadline.
class FloorReader {
public:
    explicit FloorReader(RecordsConfig config) : m_pg(std::move(config)) {}

    // Connects, checks the schema's version and listens on channel zidari_floor. A database that
    // answers but will not do (no schema, another version, a role that may not read) is
    // `unusable`: asking again will not help.
    bool Open(QDeadlineTimer deadline, QString& error, bool& unusable);
    // The factory's page: every line and fixture, the last 24 hours, the Pareto, open alarms.
    std::optional<QByteArray> Factory(QDeadlineTimer deadline, QString& error);
    // A line's page (`fixture` empty) or a fixture's: its history, Pareto, alarms and watch.
    std::optional<QByteArray> Place(const QString& line, const QString& fixture,
                                    QDeadlineTimer deadline, QString& error);

    // The pages read between Begin() and End() see the database at one moment, so that the
    // factory's page and a fixture's never disagree (an alarm open on one and acknowledged on
    // the other).
    bool Begin(QDeadlineTimer deadline, QString& error);
    void End(QDeadlineTimer deadline);

    int socket() const { return m_pg.socket(); }
    quint64 generation() const { return m_pg.generation(); }
    // Whether anything was announced on zidari_floor since the last call (the payloads are not
    // trusted: the pages are read again).
    bool TakeChanges();
    // Where the database is, without its user or any secret.
    QString describe() const { return m_pg.config().describe(); }

private:
    std::optional<QByteArray> json(const char* sql, const QList<PgParam>& params,
                                   QDeadlineTimer deadline, QString& error);

    PgConnection m_pg;
    quint64 m_checked = 0;
};
