#pragma once

#include <QString>

#include <optional>

// Where a factory gathers its records: one PostgreSQL database, named by a connection string
// such as postgresql://flasher@records.factory/zidari or, on the database's own computer,
// postgresql://flasher@/zidari?host=/var/run/postgresql. The password is never part of it: as
// PostgreSQL's own tools do, the driver takes it from ~/.pgpass (or $PGPASSFILE).
struct RecordsConfig {
    QString user, host, database;
    int port = 5432;
    // Seconds a connection, or a query, may take before the database counts as away.
    int timeoutSeconds = 3;

    // The connection string of zidari-flash: $ZIDARI_RECORDS; empty when unset.
    static QString FromEnvironment();
    // Reads `text`; nothing when it is not a connection string this program takes, with
    // `error` saying why (and never repeating a password it may hold).
    static std::optional<RecordsConfig> Parse(const QString& text, QString& error);
    // Where the database is, for a message: "zidari on records.factory" (no user, no secret).
    QString describe() const;
};
