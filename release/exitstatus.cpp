/*
 * Builds the exit-status help: one line per Table row, with the status padded on the left to three
 * columns and its meaning after it.
 */
#include "exitstatus.h"

namespace ReleaseStatus {

QString Text() {
    QString text = QStringLiteral("Exit status:\n");
    for (const Meaning& row : Table)
        text +=
            QStringLiteral("  %1  %2\n").arg(row.status, -3).arg(QString::fromLatin1(row.meaning));
    return text;
}

} // namespace ReleaseStatus
