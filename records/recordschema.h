#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QString>

class PgConnection;
struct PgError;

// The records database's schema (records/schema.sql, built in): tables, roles, grants and the
// functions the programs call. Only the database's owner makes or upgrades it; the programs
// themselves never create or alter anything, and check its version when they connect.
namespace RecordSchema {

constexpr int Version = 2;

// The schema's SQL, as installed in /usr/share/zidari-update/schema.sql.
QByteArray Script();

// Applies the schema as the role `connection` logs in with (a superuser, or the database's owner
// with CREATEROLE): makes it, upgrades a version-1 database keeping its rows, or renews the
// functions and grants of a version-2 one, in one transaction; refuses a newer one. `account`
// (the operating system's account of whoever runs it) goes into the audit table.
bool Setup(PgConnection& connection, const QString& account, QDeadlineTimer deadline,
           PgError& error);

} // namespace RecordSchema
