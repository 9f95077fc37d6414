#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "recordsconfig.h"

struct pg_conn;
struct pg_result;

// What went wrong with a call: the database's own words (or libpq's, or ours for a time-out),
// and the SQLSTATE when the server answered with an error.
struct PgError {
    QString message;
    QByteArray sqlState; // empty: no server's answer (away, time-out, connection lost)

    // The database refuses the data itself (a value, a constraint, a limit, a DBA's rule):
    // sending it again will not help. Anything else may pass later.
    bool refusesData() const;
};

// One value bound to a query's $n, sent as text: never part of the SQL itself.
class PgParam {
public:
    PgParam(const QString& text) : m_value(text.toUtf8()) {}
    PgParam(const char* text) : m_value(text) {}
    PgParam(const QByteArray& text) : m_value(text) {}
    PgParam(qint64 number) : m_value(QByteArray::number(number)) {}
    PgParam(int number) : m_value(QByteArray::number(number)) {}
    PgParam(bool flag) : m_value(flag ? "true" : "false") {}
    static PgParam Null() { return PgParam(); }
    // An empty text as NULL.
    static PgParam OrNull(const QString& text) { return text.isEmpty() ? Null() : PgParam(text); }

    bool isNull() const { return !m_value; }
    const char* data() const { return m_value ? m_value->constData() : nullptr; }

private:
    PgParam() = default;
    std::optional<QByteArray> m_value;
};

// A query's rows, as text (the connection runs in UTC with ISO dates).
class PgResult {
public:
    int rows() const;
    int columns() const;
    bool isNull(int row, int column) const;
    QString text(int row, int column) const;
    qint64 number(int row, int column) const;
    bool flag(int row, int column) const; // "t"
    // A timestamptz as the connection writes it (ISO, UTC); invalid when NULL.
    QDateTime time(int row, int column) const;

private:
    friend class PgConnection;
    explicit PgResult(pg_result* result);
    std::shared_ptr<pg_result> m_result;
};

// One connection to PostgreSQL through libpq, for the thread that uses it, with a client-side
// deadline on everything: a server that is away, frozen or behind a silent network partition
// holds no call past its deadline. Connecting looks the host name up on a thread of its own
// (getaddrinfo cannot be given a time-out) and passes the address beside the name, so that TLS
// still verifies the name; every query goes with its values bound as parameters; a query that
// overruns is cancelled from a thread of its own and its connection abandoned, and the next call
// connects anew. Notices are dropped, never printed.
class PgConnection {
public:
    explicit PgConnection(RecordsConfig config);
    ~PgConnection();
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;

    const RecordsConfig& config() const { return m_config; }

    // Connects unless connected (a connection the server has closed meanwhile is noticed and
    // made anew), by `deadline` or the connection string's connect_timeout, whichever is first.
    bool Connect(QDeadlineTimer deadline, PgError& error);
    bool isOpen() const { return m_conn != nullptr; }
    void Close();
    // Counts the connections made: a caller that watches socket() knows when to look again.
    quint64 generation() const { return m_generation; }

    // One statement with its values bound to $1, $2, ...; its rows, or nothing with `error`.
    std::optional<PgResult> Query(const char* sql, const QList<PgParam>& params,
                                  QDeadlineTimer deadline, PgError& error);
    // A script of statements without parameters (the schema), by the simple protocol.
    bool Execute(const QByteArray& script, QDeadlineTimer deadline, PgError& error);

    // Asks the server to stop the query under way on this connection, from any thread: taken on
    // the connection's own thread before the query, called while it runs.
    std::function<void()> Canceller() const;

    // LISTEN on `channel`, now and after every reconnection. Notifications sent while no
    // connection was open are lost: a listener asks again after generation() changes.
    bool Listen(const QByteArray& channel, QDeadlineTimer deadline, PgError& error);
    // The connection's socket, for a QSocketNotifier; -1 when none is open.
    int socket() const;
    struct Notification {
        QString channel, payload;
    };
    // Reads what the socket holds without waiting, and hands over the notifications that came.
    // A connection found closed is closed here (socket() is then -1).
    QList<Notification> TakeNotifications();

private:
    bool open(QDeadlineTimer deadline, PgError& error);
    bool stillAlive();
    std::optional<PgResult> await(QDeadlineTimer deadline, PgError& error);
    bool sent(int ok, QDeadlineTimer deadline, PgError& error);
    void abandon();
    void lost(PgError& error);
    void overran(PgError& error);
    void collectNotifications();
    QDeadlineTimer connectDeadline(QDeadlineTimer deadline) const;

    RecordsConfig m_config;
    pg_conn* m_conn = nullptr;
    quint64 m_generation = 0;
    qint64 m_budgetMs = 0; // the time the call in hand was given, for its message
    QList<QByteArray> m_channels;
    QList<Notification> m_notifications;
};
