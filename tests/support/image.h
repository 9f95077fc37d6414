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

inline QByteArray ReadFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline bool WriteFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

// What the unit must receive in a successful update of `image`, unit by unit: each command,
// each data line and each checksum line with its line end, in blocks of `blockSize` bytes.
inline QList<QByteArray> SuccessfulDialogue(const QByteArray& image, bool flashCommand,
                                            int blockSize = 512) {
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
    // fault the simulator would decode alike still shows: lines of 45 bytes, the last one's
    // group filled up with the pad byte 0xFF under a length character of its own count, and
    // the sum of each twenty lines after them.
    const QByteArray size = QByteArray::number(blockSize);
    auto block = [&](int offset) {
        QByteArray raw = image.mid(offset, blockSize);
        raw.append(QByteArray(blockSize - raw.size(), 0));
        units << "W 1073742336 " + size + "\r\n";
        QByteArray group;
        for (int at = 0, line = 1; at < blockSize; at += 45, ++line) {
            const QByteArray bytes = raw.mid(at, 45);
            QByteArray text = UuLine(bytes + QByteArray((3 - bytes.size() % 3) % 3, '\xFF'));
            text[0] = char(32 + bytes.size());
            units << text + "\r\n";
            group += bytes;
            if (line % 20 == 0 || at + 45 >= blockSize) {
                units << QByteArray::number(ByteSum(group)) + "\r\n";
                group.clear();
            }
        }
        units << "P 0 7\r\n"
              << "C " + QByteArray::number(offset) + " 1073742336 " + size + "\r\n"
              << (offset == 0 ? "M 64 1073742400 " + QByteArray::number(blockSize - 64) + "\r\n"
                              : "M " + QByteArray::number(offset) + " 1073742336 " + size + "\r\n");
    };
    int offset = blockSize;
    do {
        block(offset);
        offset += blockSize;
    } while (offset < image.size());
    block(0);
    return units;
}
