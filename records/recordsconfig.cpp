#include "recordsconfig.h"

#include <QUrl>
#include <QUrlQuery>

QString RecordsConfig::FromEnvironment() { return qEnvironmentVariable("ZIDARI_RECORDS"); }

std::optional<RecordsConfig> RecordsConfig::Parse(const QString& text, QString& error) {
    // Parsed in strict mode, so a malformed string leaves the URL invalid and is refused at once.
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || (url.scheme() != QLatin1String("postgresql") &&
                           url.scheme() != QLatin1String("postgres"))) {
        error = QStringLiteral("the records' connection string must read "
                               "postgresql://user@host[:port]/database");
        return std::nullopt;
    }
    // Refused before any field is copied, and the message is fixed text, so the password never
    // travels further.
    if (!url.password().isEmpty()) {
        error = QStringLiteral("the records' connection string holds a password; take it out "
                               "and put it in ~/.pgpass (or the file $PGPASSFILE names)");
        return std::nullopt;
    }
    RecordsConfig config;
    config.user = url.userName();
    config.host = url.host();
    config.port = url.port(5432);
    // A path of "/zidari" gives "zidari"; an empty path gives an empty name, refused below.
    config.database = url.path().mid(1);
    const QUrlQuery query(url);
    // A Unix socket's folder, as libpq takes it.
    if (query.hasQueryItem(QStringLiteral("host")))
        config.host = query.queryItemValue(QStringLiteral("host"), QUrl::FullyDecoded);
    if (query.hasQueryItem(QStringLiteral("connect_timeout")))
        config.timeoutSeconds = std::max(1, query.queryItemValue("connect_timeout").toInt());
    if (config.database.isEmpty()) {
        error = QStringLiteral("the records' connection string names no database "
                               "(postgresql://user@host/database)");
        return std::nullopt;
    }
    return config;
}

QString RecordsConfig::describe() const {
    // An empty host reads "this computer"; with ?host=/var/run/postgresql the socket folder is
    // shown.
    return QStringLiteral("the records database %1 on %2")
        .arg(database, host.isEmpty() ? QStringLiteral("this computer") : host);
}
