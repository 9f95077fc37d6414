#include "pgconnection.h"

#include <QCoreApplication>
#include <QLoggingCategory>

#include <algorithm>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <thread>

// POSIX only, as the whole build is (the top CMakeLists.txt says what Windows lacks); on
// Windows these would be Winsock's, with WSAPoll for poll.
#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

namespace {

// Connections made and queries overrun, for QT_LOGGING_RULES="zidari.db.debug=true".
Q_LOGGING_CATEGORY(lcDb, "zidari.db", QtInfoMsg)

// Cancels still on their way: each waits on a server that may be frozen, so only a few at once.
std::atomic<int> g_cancelling{0};
constexpr int MostCancelling = 4;

// libpq's messages span lines, for a terminal: one line here.
QString oneLine(const char* text) { return QString::fromUtf8(text).simplified(); }

// Waits until `fd` is ready for `events` or `deadline` passes: the events seen, 0 when the
// deadline passed, -1 on an error of poll itself.
int waitFor(int fd, short events, QDeadlineTimer deadline) {
    if (fd < 0) return -1;
    for (;;) {
        const qint64 left = deadline.remainingTime();
        pollfd p{fd, events, 0};
        const int status = ::poll(&p, 1, left < 0 ? -1 : int(std::min<qint64>(left, INT_MAX)));
        if (status > 0) return p.revents;
        if (status == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

QString seconds(qint64 ms) {
    return ms % 1000 == 0 ? QStringLiteral("%1 s").arg(ms / 1000)
                          : QStringLiteral("%1 s").arg(double(ms) / 1000, 0, 'f', 1);
}

// A host name's addresses, looked up on a thread of its own and waited for until `deadline`:
// getaddrinfo takes as long as the resolver does. A thread that outlives the wait ends on its
// own and touches only what it shares with no one but the waiter. A detached std::thread rather
// than the worker on a QThread used elsewhere: getaddrinfo cannot be interrupted, and a QThread
// may not be destroyed while it runs, so the waiter could not leave it behind.
std::optional<QByteArrayList> lookUp(const QByteArray& name, QDeadlineTimer deadline,
                                     QString& error) {
    unsigned char address[sizeof(in6_addr)];
    if (::inet_pton(AF_INET, name.constData(), address) == 1 ||
        ::inet_pton(AF_INET6, name.constData(), address) == 1)
        return QByteArrayList{name};
    struct Lookup {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        int status = 0;
        QByteArrayList addresses;
    };
    const auto lookup = std::make_shared<Lookup>();
    std::thread([lookup, name] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_ADDRCONFIG;
        addrinfo* found = nullptr;
        const int status = ::getaddrinfo(name.constData(), nullptr, &hints, &found);
        QByteArrayList addresses;
        for (const addrinfo* a = status == 0 ? found : nullptr; a; a = a->ai_next) {
            char text[NI_MAXHOST];
            if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0,
                              NI_NUMERICHOST) == 0 &&
                !addresses.contains(text))
                addresses << QByteArray(text);
        }
        if (found) ::freeaddrinfo(found);
        const std::lock_guard lock(lookup->mutex);
        lookup->status = status;
        lookup->addresses = addresses;
        lookup->finished = true;
        lookup->done.notify_all();
    }).detach();
    std::unique_lock lock(lookup->mutex);
    if (!lookup->done.wait_for(lock, deadline.remainingTimeAsDuration(),
                               [&] { return lookup->finished; })) {
        error = QStringLiteral("the host name %1 could not be looked up in time")
                    .arg(QString::fromUtf8(name));
        return std::nullopt;
    }
    if (lookup->status != 0 || lookup->addresses.isEmpty()) {
        error = QStringLiteral("the host name %1 could not be looked up: %2")
                    .arg(QString::fromUtf8(name),
                         QString::fromUtf8(lookup->status ? ::gai_strerror(lookup->status)
                                                          : "no address"));
        return std::nullopt;
    }
    return lookup->addresses;
}

// What libpq takes for `keyword` when the string does not give it: its environment variable
// ($PGHOST, $PGHOSTADDR), or its own default.
QByteArray libpqDefault(const char* keyword) {
    QByteArray value;
    if (PQconninfoOption* options = PQconndefaults()) {
        for (const PQconninfoOption* o = options; o->keyword; ++o)
            if (qstrcmp(o->keyword, keyword) == 0 && o->val) value = o->val;
        PQconninfoFree(options);
    }
    return value;
}

// A TLS handshake that failed is said in OpenSSL's words ("certificate verify failed", "tlsv1
// alert unknown ca"), which do not tell an operator whose certificate is wrong: the plain
// meaning goes beside them, with the file to look at.
QString explained(const QString& message, const RecordsConfig& config) {
    const auto file = [&](const char* keyword, const char* byDefault) {
        const QByteArray given = config.parameter(keyword);
        return QStringLiteral("%1 (%2)").arg(
            QString::fromUtf8(given.isEmpty() ? QByteArray(byDefault) : given),
            QString::fromLatin1(keyword));
    };
    const QString rootCert = file("sslrootcert", "~/.postgresql/root.crt");
    const QString cert = file("sslcert", "~/.postgresql/postgresql.crt");
    const struct {
        const char* says;
        QString means;
    } known[] = {
        {"certificate verify failed",
         QStringLiteral("the server's certificate could not be verified with the CA certificate "
                        "%1: it is signed by another CA, or it has expired")
             .arg(rootCert)},
        {"alert certificate revoked",
         QStringLiteral("the server refuses this computer's certificate %1: its CA has revoked "
                        "it, and this computer needs a new one")
             .arg(cert)},
        {"alert unknown ca",
         QStringLiteral("the server does not trust the CA that signed this computer's "
                        "certificate %1")
             .arg(cert)},
        {"alert certificate expired",
         QStringLiteral("the server refuses this computer's certificate %1: it has expired")
             .arg(cert)},
        {"alert bad certificate",
         QStringLiteral("the server refuses this computer's certificate %1").arg(cert)},
        {"alert certificate unknown",
         QStringLiteral("the server refuses this computer's certificate %1").arg(cert)},
        {"requires a valid client certificate",
         QStringLiteral("this computer sent no certificate: %1 names none, or a file that is "
                        "not there")
             .arg(cert)},
        {"certificate authentication failed",
         QStringLiteral("the name (CN) in this computer's certificate %1 is not the user the "
                        "connection string names")
             .arg(cert)},
    };
    for (const auto& [says, means] : known)
        if (message.contains(QLatin1String(says)))
            return QStringLiteral("%1 (%2)").arg(message, means);
    return message;
}

// A socket's folder, or several (as $PGHOST may list them): libpq tries each in turn, and a
// single TCP host among them is reached over TCP.
bool isSocketFolder(const QByteArray& host) {
    const QByteArrayList hosts = host.split(',');
    return std::all_of(hosts.cbegin(), hosts.cend(), [](const QByteArray& one) {
        return one.isEmpty() || one.startsWith('/') || one.startsWith('@');
    });
}

} // namespace

// The record itself is refused, and would be again however often it is sent: a value the
// database cannot take (22), a constraint (23), a limit such as an index row's size (54), or a
// rule of the factory's DBA raised by a trigger or a function (P0). Anything else (the
// connection, access, resources, the server's state, a schema out of step) passes, and the
// record waits.
bool PgError::refusesData() const {
    for (const char* refusing : {"22", "23", "54", "P0"})
        if (sqlState.startsWith(refusing)) return true;
    return false;
}

PgResult::PgResult(pg_result* result) : m_result(result, PQclear) {}

int PgResult::rows() const { return PQntuples(m_result.get()); }

int PgResult::columns() const { return PQnfields(m_result.get()); }

bool PgResult::isNull(int row, int column) const {
    return PQgetisnull(m_result.get(), row, column) != 0;
}

QString PgResult::text(int row, int column) const {
    if (isNull(row, column)) return {};
    return QString::fromUtf8(PQgetvalue(m_result.get(), row, column),
                             PQgetlength(m_result.get(), row, column));
}

qint64 PgResult::number(int row, int column) const {
    return QByteArray(PQgetvalue(m_result.get(), row, column)).toLongLong();
}

bool PgResult::flag(int row, int column) const {
    return !isNull(row, column) && PQgetvalue(m_result.get(), row, column)[0] == 't';
}

QDateTime PgResult::time(int row, int column) const {
    // "2026-12-01 08:00:00.123456+00": the connection's TimeZone is UTC, its DateStyle ISO. Read
    // by its digits as the UTC time it is, never through local time: a computer in Berlin has no
    // 02:30 on the morning its clocks go forward, and local time asks the C library's time zone
    // (a stat of /etc/localtime) at every row of a long list.
    if (isNull(row, column)) return {};
    const char* value = PQgetvalue(m_result.get(), row, column);
    const int length = PQgetlength(m_result.get(), row, column);
    bool ok = length >= 19;
    const auto number = [&](int at, int digits) {
        int n = 0;
        for (int i = at; ok && i < at + digits; ++i) {
            ok = value[i] >= '0' && value[i] <= '9';
            n = n * 10 + (value[i] - '0');
        }
        return n;
    };
    const QDate date(number(0, 4), number(5, 2), number(8, 2));
    int ms = 0;
    if (ok && length > 20 && value[19] == '.')
        for (int i = 20, scale = 100; i < 23 && i < length && value[i] >= '0' && value[i] <= '9';
             ++i, scale /= 10)
            ms += (value[i] - '0') * scale;
    const QTime time(number(11, 2), number(14, 2), number(17, 2), ms);
    if (!ok || !date.isValid() || !time.isValid()) return {};
    return QDateTime(date, time, Qt::UTC);
}

PgConnection::PgConnection(RecordsConfig config) : m_config(std::move(config)) {}

PgConnection::~PgConnection() { abandon(); }

void PgConnection::Close() { abandon(); }

void PgConnection::abandon() {
    if (!m_conn) return;
    // Non-blocking: a Terminate that cannot be written at once is not waited for.
    PQfinish(m_conn);
    m_conn = nullptr;
}

QDeadlineTimer PgConnection::connectDeadline(QDeadlineTimer deadline) const {
    const QDeadlineTimer own(qint64(m_config.timeoutSeconds) * 1000);
    return own.deadlineNSecs() < deadline.deadlineNSecs() ? own : deadline;
}

bool PgConnection::stillAlive() {
    // Idle, or idle inside a transaction its caller began (the audit's shared snapshot): a
    // connection left inside a failed transaction or a command is made anew.
    const PGTransactionStatusType state = PQtransactionStatus(m_conn);
    if (PQstatus(m_conn) != CONNECTION_OK || (state != PQTRANS_IDLE && state != PQTRANS_INTRANS))
        return false;
    // A server that went away while the connection was idle has said so (or closed it): read
    // that now rather than fail the next query with it.
    for (int reads = 0; reads < 8 && waitFor(PQsocket(m_conn), POLLIN, QDeadlineTimer(0)) > 0;
         ++reads)
        if (!PQconsumeInput(m_conn) || PQstatus(m_conn) != CONNECTION_OK) return false;
    collectNotifications();
    return true;
}

bool PgConnection::Connect(QDeadlineTimer deadline, PgError& error) {
    if (m_conn && stillAlive()) return true;
    abandon();
    return open(connectDeadline(deadline), error);
}

bool PgConnection::open(QDeadlineTimer deadline, PgError& error) {
    error = {};
    const qint64 budget = deadline.remainingTime();
    m_budgetMs = budget;
    if (budget == 0) {
        // Earlier waits on the database used up the time a caller gives it in all.
        error.message = QStringLiteral("not tried: the time it is given was used up by earlier "
                                       "waits for it");
        return false;
    }
    QList<std::pair<QByteArray, QByteArray>> given;
    const auto has = [&](const char* keyword) {
        return std::any_of(given.cbegin(), given.cend(),
                           [&](const auto& p) { return p.first == keyword; });
    };
    const auto set = [&](const QByteArray& keyword, const QByteArray& value) {
        given.append(std::pair(keyword, value));
    };
    QByteArray host = m_config.host.toUtf8();
    if (!host.isEmpty()) set("host", host);
    if (m_config.port > 0) set("port", QByteArray::number(m_config.port));
    set("dbname", m_config.database.toUtf8());
    if (!m_config.user.isEmpty()) set("user", m_config.user.toUtf8());
    given += m_config.parameters;
    // The session this program expects: UTF-8, times in UTC written as ISO.
    set("client_encoding", "UTF8");
    set("options", "-c TimeZone=UTC -c DateStyle=ISO");
    if (!has("application_name") && !has("fallback_application_name")) {
        const QString name = QCoreApplication::applicationName();
        set("fallback_application_name", name.isEmpty() ? QByteArray("zidari") : name.toUtf8());
    }
    // An idle connection (a listener's) notices a peer that vanished within minutes.
    for (const auto& [keyword, value] : {std::pair{"keepalives_idle", "60"},
                                         {"keepalives_interval", "10"},
                                         {"keepalives_count", "6"}})
        if (!has(keyword)) set(keyword, value);

    // Over TCP, a string that says nothing of TLS gets its strictest use: the server's
    // certificate verified against the CA (sslrootcert) and its name against the host's. A
    // weaker sslmode is written out in the string, never taken by default: libpq's own default,
    // prefer, connects unencrypted to a server without TLS and verifies no server at all.
    // An address libpq takes from $PGHOSTADDR makes it TCP whatever the host names.
    const QByteArray name = host.isEmpty() ? libpqDefault("host") : host;
    const bool tcp =
        has("hostaddr") || !libpqDefault("hostaddr").isEmpty() || !isSocketFolder(name);
    if (!has("sslmode") && tcp) set("sslmode", "verify-full");

    // libpq would look a host name up itself, for as long as the resolver takes: look it up
    // here under the deadline and give libpq the addresses beside the name, which TLS still
    // verifies and ~/.pgpass still matches.
    if (!has("hostaddr")) {
        if (!isSocketFolder(name)) {
            QString why;
            const auto addresses = lookUp(name, deadline, why);
            if (!addresses) {
                error.message = why;
                return false;
            }
            QByteArrayList names;
            for (qsizetype i = 0; i < addresses->size(); ++i)
                names << name;
            given.removeIf([](const auto& p) { return p.first == "host"; });
            set("host", names.join(','));
            set("hostaddr", addresses->join(','));
        }
    }

    QList<const char*> keywords, values;
    for (const auto& [keyword, value] : given) {
        keywords << keyword.constData();
        values << value.constData();
    }
    keywords << nullptr;
    values << nullptr;
    m_conn = PQconnectStartParams(keywords.constData(), values.constData(), 0);
    if (!m_conn) {
        error.message = QStringLiteral("libpq could not start a connection (out of memory)");
        return false;
    }
    PQsetNoticeProcessor(
        m_conn, [](void*, const char*) {}, nullptr);
    qCDebug(lcDb) << "connecting to" << PQhost(m_conn) << "port" << PQport(m_conn) << "database"
                  << PQdb(m_conn) << "as" << PQuser(m_conn);
    PostgresPollingStatusType state =
        PQstatus(m_conn) == CONNECTION_BAD ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
    while (state != PGRES_POLLING_OK) {
        if (state == PGRES_POLLING_FAILED) {
            error.message = explained(oneLine(PQerrorMessage(m_conn)), m_config);
            abandon();
            return false;
        }
        const int ready =
            waitFor(PQsocket(m_conn), state == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline);
        if (ready == 0) {
            error.message = QStringLiteral("no connection within %1").arg(seconds(budget));
            abandon();
            return false;
        }
        state = PQconnectPoll(m_conn);
    }
    PQsetnonblocking(m_conn, 1);
    // A session ended by the server (an administrator's pg_terminate_backend, a shutdown) is
    // said in its first line, not with the context of every statement under way.
    PQsetErrorVerbosity(m_conn, PQERRORS_TERSE);
    // Nothing another role may create is on the session's search path, as PostgreSQL's own
    // tools have it: every name this program uses is written with its schema, and no function
    // or operator planted in public can stand in for a built-in one.
    if (!sent(PQsendQueryParams(m_conn, "SELECT pg_catalog.set_config('search_path', '', false)", 0,
                                nullptr, nullptr, nullptr, nullptr, 0),
              deadline, error) ||
        !await(deadline, error)) {
        abandon(); // never used without it
        return false;
    }
    ++m_generation;
    for (const QByteArray& channel : m_channels) {
        char* name = PQescapeIdentifier(m_conn, channel.constData(), size_t(channel.size()));
        const QByteArray listen = "LISTEN " + QByteArray(name ? name : "\"\"");
        PQfreemem(name);
        if (!sent(PQsendQueryParams(m_conn, listen.constData(), 0, nullptr, nullptr, nullptr,
                                    nullptr, 0),
                  deadline, error) ||
            !await(deadline, error))
            return false;
    }
    return true;
}

std::optional<PgResult> PgConnection::Query(const char* sql, const QList<PgParam>& params,
                                            QDeadlineTimer deadline, PgError& error) {
    const qint64 budget = deadline.remainingTime();
    if (!Connect(deadline, error)) return std::nullopt;
    m_budgetMs = budget;
    QList<const char*> values;
    for (const PgParam& param : params)
        values << param.data();
    if (!sent(PQsendQueryParams(m_conn, sql, int(values.size()), nullptr, values.constData(),
                                nullptr, nullptr, 0),
              deadline, error))
        return std::nullopt;
    return await(deadline, error);
}

bool PgConnection::Execute(const QByteArray& script, QDeadlineTimer deadline, PgError& error) {
    const qint64 budget = deadline.remainingTime();
    if (!Connect(deadline, error)) return false;
    m_budgetMs = budget;
    if (!sent(PQsendQuery(m_conn, script.constData()), deadline, error)) return false;
    const bool done = await(deadline, error).has_value();
    // A script that failed inside its own transaction leaves the session in it.
    if (m_conn && PQtransactionStatus(m_conn) != PQTRANS_IDLE) abandon();
    return done;
}

bool PgConnection::sent(int ok, QDeadlineTimer deadline, PgError& error) {
    if (!ok) {
        lost(error);
        return false;
    }
    for (;;) {
        const int flushed = PQflush(m_conn);
        if (flushed == 0) return true;
        if (flushed < 0) {
            lost(error);
            return false;
        }
        const int ready = waitFor(PQsocket(m_conn), POLLIN | POLLOUT, deadline);
        if (ready == 0) {
            overran(error);
            return false;
        }
        if ((ready < 0 || (ready & POLLIN)) && !PQconsumeInput(m_conn)) {
            lost(error);
            return false;
        }
    }
}

std::optional<PgResult> PgConnection::await(QDeadlineTimer deadline, PgError& error) {
    std::optional<PgResult> result;
    PgError failure;
    bool failed = false;
    for (;;) {
        while (PQisBusy(m_conn)) {
            const int ready = waitFor(PQsocket(m_conn), POLLIN, deadline);
            if (ready == 0) {
                overran(error);
                return std::nullopt;
            }
            if (!PQconsumeInput(m_conn)) {
                lost(error);
                return std::nullopt;
            }
        }
        pg_result* next = PQgetResult(m_conn);
        if (!next) break;
        const ExecStatusType status = PQresultStatus(next);
        if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
            if (!failed)
                result = PgResult(next);
            else
                PQclear(next);
            continue;
        }
        if (!failed) {
            failed = true;
            const char* primary = PQresultErrorField(next, PG_DIAG_MESSAGE_PRIMARY);
            failure.message = oneLine(primary ? primary : PQresultErrorMessage(next));
            if (const char* state = PQresultErrorField(next, PG_DIAG_SQLSTATE))
                failure.sqlState = state;
        }
        PQclear(next);
    }
    collectNotifications();
    if (PQstatus(m_conn) == CONNECTION_BAD) {
        if (failed)
            error = failure;
        else
            lost(error);
        abandon();
        return std::nullopt;
    }
    if (failed) {
        error = failure;
        return std::nullopt;
    }
    if (!result) error.message = QStringLiteral("the server sent no result");
    return result;
}

void PgConnection::lost(PgError& error) {
    error = {};
    error.message = oneLine(PQerrorMessage(m_conn));
    if (error.message.isEmpty()) error.message = QStringLiteral("the connection was lost");
    abandon();
}

void PgConnection::overran(PgError& error) {
    error = {};
    error.message = QStringLiteral("no answer within %1 (the server may be overloaded or frozen, "
                                   "or the network away)")
                        .arg(seconds(m_budgetMs));
    qCDebug(lcDb) << "no answer within" << m_budgetMs << "ms: cancelling, connection left";
    // The server may still be working on it: ask it to stop, and leave this connection (its
    // protocol state is unknown).
    Canceller()();
    abandon();
}

std::function<void()> PgConnection::Canceller() const {
    const std::shared_ptr<PGcancel> cancel(m_conn ? PQgetCancel(m_conn) : nullptr, PQfreeCancel);
    return [cancel] {
        // From a thread of its own, since a cancel waits for the server too; a detached
        // std::thread, as for a look-up, since a frozen server holds it for as long as it likes
        // and no one waits for it.
        if (!cancel) return;
        if (g_cancelling.fetch_add(1) < MostCancelling) {
            std::thread([cancel] {
                char why[256];
                PQcancel(cancel.get(), why, sizeof why);
                g_cancelling.fetch_sub(1);
            }).detach();
        } else {
            g_cancelling.fetch_sub(1);
        }
    };
}

bool PgConnection::Listen(const QByteArray& channel, QDeadlineTimer deadline, PgError& error) {
    if (!m_channels.contains(channel)) m_channels << channel;
    const quint64 before = m_generation;
    if (!Connect(deadline, error)) return false;
    if (m_generation != before) return true; // the new connection listens already
    char* name = PQescapeIdentifier(m_conn, channel.constData(), size_t(channel.size()));
    const QByteArray listen = "LISTEN " + QByteArray(name ? name : "\"\"");
    PQfreemem(name);
    return Query(listen.constData(), {}, deadline, error).has_value();
}

int PgConnection::socket() const { return m_conn ? PQsocket(m_conn) : -1; }

void PgConnection::collectNotifications() {
    while (PGnotify* notify = PQnotifies(m_conn)) {
        m_notifications << Notification{QString::fromUtf8(notify->relname),
                                        QString::fromUtf8(notify->extra)};
        PQfreemem(notify);
    }
}

QList<PgConnection::Notification> PgConnection::TakeNotifications() {
    if (m_conn) {
        if (!PQconsumeInput(m_conn) || PQstatus(m_conn) != CONNECTION_OK) {
            collectNotifications();
            abandon();
        } else {
            collectNotifications();
        }
    }
    return std::exchange(m_notifications, {});
}
