#pragma once

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QRandomGenerator>

#include "uu.h"

// A firmware image of `size` random bytes whose vector table carries the checksum a boot
// loader wants before it starts the program.
inline QByteArray MakeImage(int size, quint32 seed = 1) {
    QRandomGenerator random(seed);
    QByteArray image(size, 0);
    for (char& b : image)
        b = char(random.bounded(256));
    if (size >= 32) {
        auto word = [&](int at) {
            return quint32(uchar(image[at])) | quint32(uchar(image[at + 1])) << 8 |
                   quint32(uchar(image[at + 2])) << 16 | quint32(uchar(image[at + 3])) << 24;
        };
        quint32 sum = 0;
        for (int at = 0; at < 32; at += 4)
            if (at != 0x14) sum += word(at);
        const quint32 fix = 0u - sum;
        for (int i = 0; i < 4; ++i)
            image[0x14 + i] = char(fix >> (8 * i));
    }
    return image;
}

inline bool WriteFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

// What the unit must receive in a successful update of `image`, unit by unit: each command,
// each data line and each checksum line with its line end.
inline QList<QByteArray> SuccessfulDialogue(const QByteArray& image, bool flashCommand) {
    QList<QByteArray> units;
    if (flashCommand) units << "[FLASH]";
    units << "?"
          << "Synchronized\r\n"
          << "10000\r\n"
          << "A 0\r\n"
          << "K\r\n"
          << "J\r\n"
          << "U 59726\r\n"
          << "P 0 7\r\n"
          << "E 0 7\r\n"
          << "I 1 7\r\n"
          << "U 59726\r\n";
    // The data lines come from the tests' own uuencode, not the program's encoder, so that a
    // fault the simulator would decode alike still shows: eleven lines of 45 bytes, then 17
    // bytes and the pad byte 0xFF under the length character of 17.
    auto block = [&](int offset) {
        QByteArray raw = image.mid(offset, 512);
        raw.append(QByteArray(512 - raw.size(), 0));
        units << "W 1073742336 512\r\n";
        for (int at = 0; at < 495; at += 45)
            units << UuLine(raw.mid(at, 45)) + "\r\n";
        QByteArray last = UuLine(raw.mid(495) + '\xFF');
        last[0] = '1';
        units << last + "\r\n";
        units << QByteArray::number(ByteSum(raw)) + "\r\n"
              << "P 0 7\r\n"
              << "C " + QByteArray::number(offset) + " 1073742336 512\r\n"
              << (offset == 0 ? QByteArray("M 64 1073742400 448\r\n")
                              : "M " + QByteArray::number(offset) + " 1073742336 512\r\n");
    };
    int offset = 512;
    do {
        block(offset);
        offset += 512;
    } while (offset < image.size());
    block(0);
    return units;
}
