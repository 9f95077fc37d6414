/*
 * Reads the schema's SQL from the program's resources and applies it to a PostgreSQL connection.
 * Files lists the scripts in a fixed order: prepare.sql, then the migrations and functions folders
 * each sorted by name, then access.sql, comments.sql and finish.sql. Setup first stores the
 * account and Version as session settings and runs prepare.sql. It then runs each numbered
 * migration that zidari.migrations lacks, and sends every other file together in one transaction.
 * Last, it reads its summary from the newest setup audit row and gives back the session's advisory
 * locks.
 */
#include "recordschema.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <algorithm>

#include "pgconnection.h"

namespace RecordSchema {

namespace {

const QString Root = QStringLiteral(":/zidari/sql/");

// A file that is absent or cannot be opened reads as empty, and Setup refuses to run when any file
// is empty.
QByteArray read(const QString& path) {
    QFile file(Root + path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The .sql files of a folder of sql/, in the order of their names.
QStringList folder(const QString& name) {
    QStringList files = QDir(Root + name).entryList({QStringLiteral("*.sql")}, QDir::Files);
    // Sorting by name puts migrations in the order of their four-digit prefix, so 0002-x.sql runs
    // after 0001-y.sql.
    std::sort(files.begin(), files.end());
    for (QString& file : files)
        file.prepend(name + '/');
    return files;
}

} // namespace

QList<File> Files() {
    const QStringList paths =
        QStringList{QStringLiteral("prepare.sql")} + folder(QStringLiteral("migrations")) +
        folder(QStringLiteral("functions")) +
        QStringList{QStringLiteral("access.sql"), QStringLiteral("comments.sql"),
                    QStringLiteral("finish.sql")};
    QList<File> files;
    for (const QString& path : paths)
        files << File{path, read(path)};
    return files;
}

int MigrationVersion(const QString& path) {
    // For example, "migrations/0012-counts.sql" gives 12, while every path outside migrations/
    // gives 0 and so is sent with the transaction.
    static const QRegularExpression migration(QStringLiteral("^migrations/(\\d{4})-[^/]+\\.sql$"));
    const QRegularExpressionMatch match = migration.match(path);
    return match.hasMatch() ? match.captured(1).toInt() : 0;
}

bool Setup(PgConnection& connection, const QString& account, QDeadlineTimer deadline,
           QString& summary, PgError& error) {
    error = {};
    const QList<File> files = Files();
    const bool whole = std::all_of(files.cbegin(), files.cend(),
                                   [](const File& file) { return !file.sql.isEmpty(); });
    // The four fixed files are always listed, so fewer than six means the two folders hold fewer
    // than two files between them.
    if (files.size() < 6 || !whole) {
        error.message = QStringLiteral("the schema's SQL is missing from this program");
        return false;
    }
    // The account reaches the audit row as a setting, never as SQL text.
    if (!connection.Query("SELECT pg_catalog.set_config('zidari.account', $1::text, false), "
                          "pg_catalog.set_config('zidari.setup_version', $2::text, false)",
                          {account, QString::number(Version)}, deadline, error))
        return false;
    // The functions, grants, comments and the setup's row go in together, in one transaction.
    QByteArray afresh = "BEGIN;\nSET LOCAL check_function_bodies = off;\n";
    for (const File& file : files) {
        const int version = MigrationVersion(file.path);
        if (file.path == QLatin1String("prepare.sql")) {
            if (!connection.Execute(file.sql, deadline, error)) return false;
        } else if (version > 0) {
            // Each migration is its own statement outside the transaction, so a setup run again
            // skips the versions already recorded.
            const auto applied =
                connection.Query("SELECT EXISTS (SELECT FROM zidari.migrations AS m WHERE "
                                 "m.version = $1::integer)",
                                 {version}, deadline, error);
            if (!applied) return false;
            if (!applied->flag(0, 0) && !connection.Execute(file.sql, deadline, error))
                return false;
        } else {
            // With check_function_bodies off, function bodies are not checked when they are
            // created, so their order in this text does not matter.
            afresh += file.sql + '\n';
        }
    }
    afresh += "COMMIT;\n";
    if (!connection.Execute(afresh, deadline, error)) return false;
    const auto said =
        connection.Query("SELECT a.why FROM zidari.audit AS a WHERE a.kind = 'setup' ORDER BY "
                         "a.id DESC LIMIT 1",
                         {}, deadline, error);
    if (!said) return false;
    // The summary is the why of the setup audit row with the highest id.
    summary = said->text(0, 0);
    // The setup's lock is the session's: given back for whatever this connection does next.
    return connection.Query("SELECT pg_catalog.pg_advisory_unlock_all()", {}, deadline, error)
        .has_value();
}

} // namespace RecordSchema
