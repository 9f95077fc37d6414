/*
 * Renders the exit-status table for help text, one indented row per entry.
 */
#include "exitstatustable.h"

QString ExitStatusText(std::span<const ExitMeaning> table, int width) {
    QString text = QStringLiteral("Exit status:\n");
    // A negative width left-aligns the status: with width 5, "0" is followed by four spaces.
    for (const ExitMeaning& row : table)
        text +=
            QStringLiteral("  %1  %2\n")
                .arg(QString::fromLatin1(row.status.data(), qsizetype(row.status.size())), -width)
                .arg(QString::fromLatin1(row.meaning));
    return text;
}
