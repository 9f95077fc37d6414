#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>
#include <utility>

// Where a factory gathers its records: one PostgreSQL database, named by a connection string
// such as postgresql://flasher@records.factory/zidari?sslmode=verify-full&sslrootcert=/etc/ca.pem
// or, on the database's own computer, postgresql://flasher@/zidari?host=/var/run/postgresql.
// The string is read whole: every libpq parameter in it is either passed on or refused with its
// name. The password is never part of it (libpq takes it from ~/.pgpass or $PGPASSFILE, as
// PostgreSQL's own tools do), and no message ever repeats one.
struct RecordsConfig {
    QString user;     // empty: libpq's default (the system account's name)
    QString host;     // a name, an address, or a Unix socket's folder; empty: libpq's default
    QString database; // never empty
    int port = 0;     // 0: libpq's default
    // connect_timeout: the deadline of connecting, the host name's look-up included.
    int timeoutSeconds = 3;
    // Every other libpq parameter of the string (sslmode, sslrootcert, application_name, ...),
    // each one this program passes on to libpq as it is.
    QList<std::pair<QByteArray, QByteArray>> parameters;

    // The connection string of zidari-flash: $ZIDARI_RECORDS; empty when unset.
    static QString FromEnvironment();
    // Reads `text`; nothing when it is not a connection string this program takes, with
    // `error` saying why (naming a parameter, never repeating a value).
    static std::optional<RecordsConfig> Parse(const QString& text, QString& error);
    // Where the database is, for a message: "the records database zidari on records.factory"
    // (no user, no secret).
    QString describe() const;
    // The value of a passed-on parameter; empty when the string did not give it.
    QByteArray parameter(const QByteArray& keyword) const;
};
