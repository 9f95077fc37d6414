/*
 * Builds the text of a port table: a heading row, then one row per port from ComPort::Ports(),
 * with "-" for any empty field. A device path that no longer exists shows "(no such device)" as
 * its description. Every column but the last is padded to its widest cell plus two spaces.
 */
#include "portlisting.h"

#include <QFileInfo>
#include <QList>
#include <QStringList>

#include <algorithm>

#include "comport.h"

QString PortListing() {
    QList<QStringList> rows{{"COM", "DEVICE", "DESCRIPTION", "MAKER", "SERIAL", "STABLE NAME"}};
    const auto orDash = [](const QString& text) {
        return text.isEmpty() ? QStringLiteral("-") : text;
    };
    for (const ListedPort& port : ComPort::Ports())
        rows << QStringList{
            port.comNumber > 0 ? QStringLiteral("COM%1").arg(port.comNumber) : QStringLiteral("-"),
            port.info.device,
            // $ZIDARI_COM<n> may name a device that is not there.
            QFileInfo::exists(port.info.device) ? orDash(port.info.description)
                                                : QStringLiteral("(no such device)"),
            orDash(port.info.manufacturer), orDash(port.info.serialNumber),
            orDash(port.info.stableName)};
    // Widths come from the heading row's six cells; every port row also has six cells, so the
    // index never runs past them.
    QList<qsizetype> widths(rows.first().size(), 0);
    for (const QStringList& row : rows)
        for (qsizetype i = 0; i < row.size(); ++i)
            widths[i] = std::max(widths[i], row[i].size());
    QString text;
    for (const QStringList& row : rows) {
        QString line;
        for (qsizetype i = 0; i < row.size(); ++i)
            line += i + 1 < row.size() ? row[i].leftJustified(widths[i] + 2) : row[i];
        text += line + '\n';
    }
    // Only the heading row means no port was found, so the heading is followed by this line.
    if (rows.size() == 1) text += QStringLiteral("(no serial ports)\n");
    return text;
}
