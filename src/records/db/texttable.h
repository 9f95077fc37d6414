#pragma once

#include <QList>
#include <QString>
#include <QStringList>

class QTextStream;

// Rows with their column heads, as a terminal shows them or as a spreadsheet reads them. Both
// are written a row at a time: a list of a quarter of a million units is never held twice.
struct TextTable {
    QStringList heads;
    QList<QStringList> rows;
    QList<int> rightAligned; // columns of numbers

    // Columns padded to their widest cell, two spaces apart, one row a line; `empty` (say
    // "(no releases)") under the heads when there are no rows. Line ends, tabs, escape codes and
    // marks that turn text around are shown as escapes ("\n", "\x1b", "\u202e"): a note cannot
    // break a row, drive the terminal or hide what it says.
    void writeTable(QTextStream& out, const QString& empty) const;
    // RFC 4180: every cell quoted, lines ended by CR LF. A cell that a spreadsheet would take for
    // a formula gets a leading apostrophe, so that a serial or a note such as "=HYPERLINK(...)"
    // stays text.
    void writeCsv(QTextStream& out) const;
};
