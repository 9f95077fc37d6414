#pragma once

#include <QByteArray>
#include <QDebug>
#include <QStringList>
#include <QTemporaryDir>

#include <optional>

#include "image.h"
#include "lineconfig.h"

// A line file of a test's own, in a folder of its own beside the line's image: `[line]` named
// `name` with `lineExtra` in it, and a fixture section for each port ("Fixture 1" on the
// first, ...). The one way every test of a line or a board writes its line.
struct LineFile {
    LineFile(const QStringList& ports, const QString& lineExtra = {},
             const QByteArray& image = MakeImage(3000, 81),
             const QString& name = QStringLiteral("Line 4"))
        : image(image) {
        write(ports, lineExtra, name);
    }
    LineFile(const QByteArray& image) : image(image) {}

    void write(const QStringList& ports, const QString& lineExtra,
               const QString& name = QStringLiteral("Line 4")) {
        WriteFile(imagePath(), image);
        QString ini = QStringLiteral("[line]\nname=%1\nimage=%2\nbaud=38400\n%3\n")
                          .arg(name, imagePath(), lineExtra);
        for (int n = 1; n <= ports.size(); ++n)
            ini +=
                QStringLiteral("[fixture%1]\nname=Fixture %1\nport=%2\n").arg(n).arg(ports[n - 1]);
        WriteFile(path(), ini.toUtf8());
    }
    QString imagePath() const { return dir.filePath(QStringLiteral("release-2.4.rad")); }
    QString path() const { return dir.filePath(QStringLiteral("line.ini")); }
    std::optional<LineConfig> read() const {
        QString error;
        auto config = LineConfig::Read(path(), error);
        if (!config) qWarning() << error;
        return config;
    }

    QTemporaryDir dir;
    QByteArray image;
};
