#pragma once

#include <QFile>
#include <QRect>
#include <QString>
#include <QXmlStreamReader>

// Where the window's design (apps/zidari-update/form1.ui) puts a control, for tests that look at
// the window from outside, where no widget can be asked. "Form1" is the window itself.
inline QRect DesignedGeometry(const QString& name) {
    QFile file(QStringLiteral(ZIDARI_UI_PATH));
    if (!file.open(QIODevice::ReadOnly)) return {};
    QXmlStreamReader xml(&file);
    QString widget;
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement()) continue;
        if (xml.name() == QLatin1String("widget"))
            widget = xml.attributes().value("name").toString();
        if (widget != name || xml.name() != QLatin1String("rect")) continue;
        int values[4] = {};
        for (int& value : values) {
            xml.readNextStartElement();
            value = xml.readElementText().toInt();
        }
        return QRect(values[0], values[1], values[2], values[3]);
    }
    return {};
}
