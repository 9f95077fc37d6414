/*
 * Writes a TextTable in two ways. writeTable sizes each column to its widest head or shown cell
 * and pads the cells; writeCsv quotes every cell. Terminal output goes through shown, so widths
 * are measured on the escaped text that is actually printed.
 */
#include "texttable.h"

#include "harmless.h"

#include <QTextStream>

namespace {

void writeCsvLine(QTextStream& out, const QStringList& cells) {
    bool first = true;
    for (const QString& cell : cells) {
        if (!first) out << ',';
        first = false;
        out << '"';
        // The apostrophe goes inside the quotes, before the first character: -5 is written "'-5".
        if (!cell.isEmpty() && QStringView(u"=+-@\t\r").contains(cell.front())) out << '\'';
        if (cell.contains('"'))
            out << QString(cell).replace('"', QStringLiteral("\"\""));
        else
            out << cell;
        out << '"';
    }
    out << "\r\n";
}

// A cell as a terminal may show it (see Harmless); plain ASCII, nearly every cell, as it is.
QString shown(const QString& cell) {
    // Any character outside printable ASCII, control codes and non-ASCII alike, sends the whole
    // cell through Harmless.
    for (const QChar c : cell)
        if (c.unicode() < 0x20 || c.unicode() > 0x7E) return Harmless(cell);
    return cell;
}

} // namespace

void TextTable::writeTable(QTextStream& out, const QString& empty) const {
    QList<qsizetype> widths(heads.size(), 0);
    for (qsizetype i = 0; i < heads.size(); ++i)
        widths[i] = heads[i].size();
    for (const QStringList& row : rows)
        for (qsizetype i = 0; i < row.size() && i < widths.size(); ++i)
            widths[i] = std::max(widths[i], shown(row[i]).size());
    const auto writeLine = [&](const QStringList& line) {
        // No spaces after the last cell that has any; the first keeps its place even when empty.
        qsizetype last = std::min(line.size(), widths.size()) - 1;
        // A line with no cells has last = -1 and prints only its newline.
        while (last > 0 && line[last].isEmpty())
            --last;
        for (qsizetype i = 0; i <= last; ++i) {
            if (i > 0) out << "  ";
            const QString cell = shown(line[i]);
            const QString pad(widths[i] - cell.size(), ' ');
            // Right-aligned cells are padded even at the end of a line; a left-aligned last cell
            // is not, so no line ends in spaces.
            if (rightAligned.contains(int(i)))
                out << pad << cell;
            else if (i < last)
                out << cell << pad;
            else
                out << cell;
        }
        out << '\n';
    };
    writeLine(heads);
    for (const QStringList& row : rows)
        writeLine(row);
    if (rows.isEmpty()) out << empty << '\n';
}

void TextTable::writeCsv(QTextStream& out) const {
    writeCsvLine(out, heads);
    for (const QStringList& row : rows)
        writeCsvLine(out, row);
}
