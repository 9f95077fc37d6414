#include "texttable.h"

namespace {

QString quoted(const QString& cell) {
    QString text = cell;
    if (!text.isEmpty() && QStringLiteral("=+-@\t\r").contains(text.front())) text.prepend('\'');
    return '"' + text.replace('"', QStringLiteral("\"\"")) + '"';
}

QString csvLine(const QStringList& cells) {
    QStringList out;
    for (const QString& cell : cells)
        out << quoted(cell);
    return out.join(',') + QStringLiteral("\r\n");
}

// A cell on one line of a terminal: line ends, tabs and other control characters (an escape
// sequence in a note would drive the reader's terminal) become spaces.
QString printable(QString cell) {
    for (QChar& c : cell)
        if (c.category() == QChar::Other_Control) c = ' ';
    return cell;
}

} // namespace

QString TextTable::table(const QString& empty) const {
    QList<QStringList> lines{heads};
    for (const QStringList& row : rows) {
        QStringList cells;
        for (const QString& cell : row)
            cells << printable(cell);
        lines << cells;
    }
    QList<qsizetype> widths(heads.size(), 0);
    for (const QStringList& line : lines)
        for (qsizetype i = 0; i < line.size() && i < widths.size(); ++i)
            widths[i] = std::max(widths[i], line[i].size());
    QString text;
    for (const QStringList& line : lines) {
        QString out;
        for (qsizetype i = 0; i < line.size() && i < widths.size(); ++i) {
            if (i > 0) out += QStringLiteral("  ");
            out += rightAligned.contains(int(i)) ? line[i].rightJustified(widths[i])
                                                 : line[i].leftJustified(widths[i]);
        }
        // No spaces after the last cell; the first column keeps its place even when empty.
        while (out.endsWith(' '))
            out.chop(1);
        text += out + '\n';
    }
    if (rows.isEmpty()) text += empty + '\n';
    return text;
}

QString TextTable::csv() const {
    QString text = csvLine(heads);
    for (const QStringList& row : rows)
        text += csvLine(row);
    return text;
}
