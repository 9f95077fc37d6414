/*
 * Reads a PostgreSQL connection URI into a RecordsConfig in two passes. Parse first splits the
 * text into user, host, port, database and query items, percent-decoding each part, and gathers
 * them as keyword/value pairs through give. A second pass over those pairs refuses what refusal
 * names, fills the fields it handles itself, and passes on only keywords of Passed that the local
 * libpq also lists in Known. Every message names a keyword through named and never repeats a
 * value. describe and parameter read the result back.
 */
#include "recordsconfig.h"

#include <QRegularExpression>
#include <QSet>

#include <libpq-fe.h>

#include <cctype>

namespace {

const QString Usage =
    QStringLiteral("the records' connection string must read "
                   "postgresql://user@host[:port]/database[?parameter=value&...]");
// Shared by a password= parameter and by a user part holding a colon (user:secret@host), which is
// refused even when nothing follows the colon.
const QString PasswordRefused =
    QStringLiteral("the records' connection string holds a password; take it out and put it in "
                   "~/.pgpass (or the file $PGPASSFILE names)");

// libpq's parameters that this program passes on as they are: where and how to connect, TLS
// and its certificates, Kerberos, keep-alives, the session's name. None can hold a secret or
// change what the session does once connected.
const QSet<QByteArray> Passed = {
    "hostaddr",
    "passfile",
    "channel_binding",
    "application_name",
    "fallback_application_name",
    "keepalives",
    "keepalives_idle",
    "keepalives_interval",
    "keepalives_count",
    "tcp_user_timeout",
    "sslmode",
    "sslcompression",
    "sslcert",
    "sslkey",
    "sslrootcert",
    "sslcrl",
    "sslcrldir",
    "sslsni",
    "sslcertmode",
    "sslnegotiation",
    "ssl_min_protocol_version",
    "ssl_max_protocol_version",
    "min_protocol_version",
    "max_protocol_version",
    "requirepeer",
    "require_auth",
    "krbsrvname",
    "gsslib",
    "gssencmode",
    "gssdelegation",
    "target_session_attrs",
    "load_balance_hosts",
};

// libpq's parameters refused, and why.
QString refusal(const QByteArray& keyword) {
    // Parse calls this for every keyword before any other check, so a refused keyword gets its own
    // reason rather than the generic "does not take" message.
    if (keyword == "password") return PasswordRefused;
    if (keyword == "sslpassword")
        return QStringLiteral("the records' connection string holds sslpassword; a key's password "
                              "is never part of it: keep the client key unencrypted, readable by "
                              "this account alone");
    // Printing the keyword is harmless here: it can only be one of the two literals just compared.
    if (keyword == "service" || keyword == "servicefile")
        return QStringLiteral("the records' connection string names a service (%1): a service "
                              "file can hold a password and any other parameter; give the "
                              "parameters themselves")
            .arg(QString::fromLatin1(keyword));
    if (keyword == "options")
        return QStringLiteral("the records' connection string sets options: they would change "
                              "the server's settings for the session, which this program sets "
                              "itself");
    if (keyword == "client_encoding")
        return QStringLiteral("the records' connection string sets client_encoding: this "
                              "program speaks UTF-8 only");
    if (keyword == "replication")
        return QStringLiteral("the records' connection string asks for replication: a "
                              "replication connection cannot add records");
    if (keyword == "requiressl")
        return QStringLiteral("the records' connection string uses requiressl, which is "
                              "obsolete: write sslmode=require");
    if (keyword == "sslkeylogfile")
        return QStringLiteral("the records' connection string sets sslkeylogfile: it would write "
                              "the connection's TLS keys to a file");
    // An empty string means refusal has no objection, and Parse goes on to judge the keyword.
    return {};
}

// The parameters the libpq of this computer knows.
const QSet<QByteArray>& Known() {
    // Built once, on the first call, from PQconndefaults, which lists the keywords the linked
    // libpq accepts; when that call returns null the set stays empty, and every keyword of Passed
    // is then refused as unknown.
    static const QSet<QByteArray> known = [] {
        QSet<QByteArray> names;
        if (PQconninfoOption* options = PQconndefaults()) {
            for (const PQconninfoOption* o = options; o->keyword; ++o)
                names.insert(o->keyword);
            // The names have already been copied into QByteArrays, so the array libpq allocated
            // can be freed here.
            PQconninfoFree(options);
        }
        return names;
    }();
    return known;
}

// A part of the string with its %XX decoded; nothing when it is not valid percent-encoding of
// UTF-8 text without a NUL.
std::optional<QString> decoded(const QString& part) {
    QByteArray bytes;
    // Decoding works on the UTF-8 bytes, so non-ASCII characters typed as they are pass through
    // unchanged and only %XX sequences turn into single bytes; '+' stays a plus sign.
    const QByteArray raw = part.toUtf8();
    for (qsizetype i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
            bytes += raw[i];
            continue;
        }
        const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
        // Two hex digits must follow each '%': a "%4" at the end of the part, or "%G1", makes the
        // whole part invalid.
        if (i + 2 >= raw.size() || !hex(raw[i + 1]) || !hex(raw[i + 2])) return std::nullopt;
        const int byte = raw.mid(i + 1, 2).toInt(nullptr, 16);
        // %00 is refused, since a NUL byte would end the C string libpq receives.
        if (byte == 0) return std::nullopt;
        bytes += char(byte);
        i += 2;
    }
    const QString text = QString::fromUtf8(bytes);
    // Invalid UTF-8 decodes to replacement characters, so the round trip differs and the part is
    // refused: "%C3%A9" gives "é", while a lone "%C3" fails here.
    if (text.toUtf8() != bytes) return std::nullopt;
    return text;
}

// A keyword that can be named in a message: a parameter's name, not something else typed there.
QString named(const QByteArray& keyword) {
    // A lowercase letter or underscore followed by up to 40 more lowercase letters, digits or
    // underscores; anything else, such as a value typed where a name belongs, is replaced so that
    // it never reaches a message.
    static const QRegularExpression name(QStringLiteral("^[a-z_][a-z0-9_]{0,40}$"));
    return name.match(QString::fromLatin1(keyword)).hasMatch()
               ? QString::fromLatin1(keyword)
               : QStringLiteral("(a parameter that is no name)");
}

// A decimal number within [low, high]. A leading '+' is refused even though toInt accepts it, so
// "+5432" fails while "5432" gives 5432.
std::optional<int> number(const QString& text, int low, int high) {
    bool ok = false;
    const int value = text.toInt(&ok);
    if (!ok || value < low || value > high || text.startsWith('+')) return std::nullopt;
    return value;
}

} // namespace

QString RecordsConfig::FromEnvironment() { return qEnvironmentVariable("ZIDARI_RECORDS"); }

std::optional<RecordsConfig> RecordsConfig::Parse(const QString& whole, QString& error) {
    const QString text = whole.trimmed();
    QString rest;
    // rest stays a null string when neither scheme prefixes the text, which is what the check
    // below tests.
    for (const QString& scheme : {QStringLiteral("postgresql://"), QStringLiteral("postgres://")})
        if (text.startsWith(scheme)) rest = text.mid(scheme.size());
    if (rest.isNull()) {
        error = Usage;
        return std::nullopt;
    }
    // The query is cut off first, so a '/' or '@' inside it cannot move the later splits; with no
    // '?' (or, below, no '/'), left(-1) keeps the whole string.
    const qsizetype question = rest.indexOf('?');
    const QString query = question < 0 ? QString() : rest.mid(question + 1);
    rest = rest.left(question);
    const qsizetype slash = rest.indexOf('/');
    // Everything after the first '/' becomes the database name, later slashes included.
    const QString path = slash < 0 ? QString() : rest.mid(slash + 1);
    QString authority = rest.left(slash);

    // A value seen once; the same keyword given twice with different values is refused.
    QList<std::pair<QByteArray, QString>> given;
    // Appends each pair in the order seen. The same pair given again is appended once more, which
    // is harmless because the second pass assigns the same value twice. A different value for a
    // keyword already given fails, such as a host in the authority and a ?host= naming another.
    const auto give = [&](const QByteArray& keyword, const QString& value) {
        for (const auto& [k, v] : given)
            if (k == keyword && v != value) {
                error = QStringLiteral("the records' connection string gives %1 twice")
                            .arg(named(keyword));
                return false;
            }
        given.append({keyword, value});
        return true;
    };
    // Sets error and yields an empty optional, so a check can end Parse with return bad(...).
    const auto bad = [&](const QString& what) {
        error = QStringLiteral("the records' connection string has %1").arg(what);
        return std::nullopt;
    };

    // The first '@' ends the user part; whatever follows it is host and port.
    if (const qsizetype at = authority.indexOf('@'); at >= 0) {
        const QString userInfo = authority.left(at);
        authority = authority.mid(at + 1);
        if (userInfo.contains(':')) {
            error = PasswordRefused;
            return std::nullopt;
        }
        const auto user = decoded(userInfo);
        if (!user) return bad(QStringLiteral("a user name that is not valid percent-encoding"));
        if (!user->isEmpty() && !give("user", *user)) return std::nullopt;
    }
    // A comma would make libpq try several hosts; a ?host= holding one is refused again in the
    // second pass.
    if (authority.contains(','))
        return bad(QStringLiteral("several hosts: name one (this program connects to one)"));
    QString hostPart = authority, portPart;
    // A bracketed IPv6 address keeps its colons, and a port may follow the ']' only after a ':'.
    if (authority.startsWith('[')) {
        const qsizetype close = authority.indexOf(']');
        if (close < 0) return bad(QStringLiteral("an IPv6 address without its closing ]"));
        hostPart = authority.mid(1, close - 1);
        const QString after = authority.mid(close + 1);
        if (!after.isEmpty() && !after.startsWith(':'))
            return bad(QStringLiteral("something after the IPv6 address that is no port"));
        portPart = after.mid(1);
    } else if (const qsizetype colon = authority.lastIndexOf(':'); colon >= 0) {
        hostPart = authority.left(colon);
        portPart = authority.mid(colon + 1);
    }
    if (const auto host = decoded(hostPart); !host)
        return bad(QStringLiteral("a host that is not valid percent-encoding"));
    else if (!host->isEmpty() && !give("host", *host))
        return std::nullopt;
    // The port is not percent-decoded; number() checks it in the second pass.
    if (!portPart.isEmpty() && !give("port", portPart)) return std::nullopt;
    if (const auto database = decoded(path); !database)
        return bad(QStringLiteral("a database name that is not valid percent-encoding"));
    else if (!database->isEmpty() && !give("dbname", *database))
        return std::nullopt;

    // Empty items, such as the one a trailing '&' leaves, and items without '=' or without a name
    // before it are refused.
    if (!query.isEmpty())
        for (const QString& item : query.split('&')) {
            const qsizetype equals = item.indexOf('=');
            if (equals <= 0)
                return bad(QStringLiteral("a parameter without a name and a value "
                                          "(?name=value&...)"));
            const auto keyword = decoded(item.left(equals));
            const auto value = decoded(item.mid(equals + 1));
            if (!keyword || !value)
                return bad(QStringLiteral("a parameter that is not valid percent-encoding"));
            // Query keywords go through the same give as those of the authority and path, so
            // ?user= is one more way to set the user and conflicts with a different one.
            if (!give(keyword->toUtf8(), *value)) return std::nullopt;
        }

    RecordsConfig config;
    // Second pass, in the order given: refusal first, then the keywords filled here, then Passed
    // checked against the local libpq; any other keyword is refused by name.
    for (const auto& [keyword, value] : given) {
        if (const QString why = refusal(keyword); !why.isEmpty()) {
            error = why;
            return std::nullopt;
        }
        if (keyword == "user") {
            config.user = value;
        } else if (keyword == "host") {
            // Covers a host given as ?host=, which the authority's own comma check never saw.
            if (value.contains(','))
                return bad(QStringLiteral("several hosts: name one (this program connects to "
                                          "one)"));
            config.host = value;
        } else if (keyword == "dbname") {
            config.database = value;
        } else if (keyword == "port") {
            // Only 1 to 65535 is accepted; an absent port keeps 0.
            const auto port = number(value, 1, 65535);
            if (!port) return bad(QStringLiteral("a port that is not a number from 1 to 65535"));
            config.port = *port;
        } else if (keyword == "connect_timeout") {
            // When the string has no connect_timeout, timeoutSeconds keeps its default.
            const auto seconds = number(value, 1, 3600);
            if (!seconds)
                return bad(QStringLiteral("a connect_timeout that is not a number of seconds "
                                          "from 1 to 3600"));
            config.timeoutSeconds = *seconds;
        } else if (Passed.contains(keyword)) {
            // A keyword this program would pass on is still refused when the local libpq does not
            // list it.
            if (!Known().contains(keyword)) {
                error = QStringLiteral("the records' connection string has %1, which the libpq of "
                                       "this computer does not know")
                            .arg(named(keyword));
                return std::nullopt;
            }
            // Only the values of sslmode and hostaddr are checked; every other passed value goes
            // to libpq as written.
            if (keyword == "sslmode" &&
                !QStringList{"disable", "allow", "prefer", "require", "verify-ca", "verify-full"}
                     .contains(value))
                return bad(QStringLiteral("an sslmode that is not one of disable, allow, prefer, "
                                          "require, verify-ca, verify-full"));
            if (keyword == "hostaddr" && value.contains(','))
                return bad(QStringLiteral("several host addresses: give one"));
            // Kept as UTF-8 bytes, in the order they appeared.
            config.parameters.append({keyword, value.toUtf8()});
        } else {
            error = QStringLiteral("the records' connection string has a parameter this program "
                                   "does not take: %1")
                        .arg(named(keyword));
            return std::nullopt;
        }
    }
    // Checked after all parameters, so a refused parameter is reported before a missing database.
    if (config.database.isEmpty()) {
        error = QStringLiteral("the records' connection string names no database "
                               "(postgresql://user@host/database)");
        return std::nullopt;
    }
    return config;
}

// When host is empty or begins with '/' or '@', hostaddr is shown instead, and "this computer"
// when that is empty too: host /var/run/postgresql with database zidari reads "the records
// database zidari on this computer".
QString RecordsConfig::describe() const {
    QString where = host;
    if (where.isEmpty() || where.startsWith('/') || where.startsWith('@'))
        where = QString::fromUtf8(parameter("hostaddr"));
    if (where.isEmpty()) where = QStringLiteral("this computer");
    return QStringLiteral("the records database %1 on %2").arg(database, where);
}

// The first match is returned. Parse never keeps one keyword with two different values, so any
// later copy holds the same value.
QByteArray RecordsConfig::parameter(const QByteArray& keyword) const {
    for (const auto& [k, v] : parameters)
        if (k == keyword) return v;
    return {};
}
