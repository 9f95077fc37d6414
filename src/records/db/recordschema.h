#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>
#include <QString>

class PgConnection;
struct PgError;

// The records database's schema, as the SQL files of sql/ make it (built in, and installed in
// /usr/share/zidari-update/sql/ for a DBA's psql): the group roles, the schema zidari with its
// migrations, functions, grants and comments. Only the database's owner makes or upgrades it;
// the programs themselves never create or alter anything, and check its version when they
// connect.
namespace RecordSchema {

// The version the programs write: the number of the last migration.
constexpr int Version = 4;

// One file of sql/: its path there ("migrations/0003-own-schema.sql") and its text.
struct File {
    QString path;
    QByteArray sql;
};
// The files in the order sql/setup.sql runs them: prepare.sql, the migrations, the functions and
// access.sql, comments.sql and finish.sql.
QList<File> Files();
// The version a migration's file makes, from its name ("0003-..." is 3); 0 for another file.
int MigrationVersion(const QString& path);

// Makes or upgrades the schema as the role `connection` logs in with (the database's owner with
// CREATEROLE, or a superuser), as sql/setup.sql does: each migration the database lacks in its
// own transaction, then every function, grant and comment afresh in one; refuses a newer
// database. `account` (the operating system's account of whoever runs it) goes into the audit
// table, and `summary` says what was done, as that audit row says it.
bool Setup(PgConnection& connection, const QString& account, QDeadlineTimer deadline,
           QString& summary, PgError& error);

} // namespace RecordSchema
