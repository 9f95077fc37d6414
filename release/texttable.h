#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// Rows with their column heads, as a terminal shows them or as a spreadsheet reads them.
struct TextTable {
    QStringList heads;
    QList<QStringList> rows;
    QList<int> rightAligned; // columns of numbers

    // Columns padded to their widest cell, two spaces apart, one row a line; `empty` (say
    // "(no releases)") under the heads when there are no rows.
    QString table(const QString& empty) const;
    // RFC 4180: every cell quoted, lines ended by CR LF. A cell that a spreadsheet would take for
    // a formula gets a leading apostrophe, so that a serial or a note such as "=HYPERLINK(...)"
    // stays text.
    QString csv() const;
};
