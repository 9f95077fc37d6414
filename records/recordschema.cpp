#include "recordschema.h"

#include <QFile>

#include "pgconnection.h"

namespace RecordSchema {

QByteArray Script() {
    QFile file(QStringLiteral(":/zidari/schema.sql"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool Setup(PgConnection& connection, const QString& account, QDeadlineTimer deadline,
           PgError& error) {
    const QByteArray script = Script();
    if (script.isEmpty()) {
        error = {};
        error.message = QStringLiteral("the schema is missing from this program");
        return false;
    }
    // The account reaches the script's audit row as a setting, never as SQL text.
    return connection.Query("SELECT set_config('zidari.account', $1, false)", {account}, deadline,
                            error) &&
           connection.Execute(script, deadline, error);
}

} // namespace RecordSchema
