#pragma once

#include <QByteArray>

// A plain uuencode and uudecode of one line, written apart from the program's encoder so that
// each can check the other: the length character, then four characters for each three bytes
// (the last group filled with zeros); zero is written as the grave accent, and both space and
// grave accent read as 0.
inline QByteArray UuLine(const QByteArray& bytes) {
    auto c = [](int v) { return char(v == 0 ? '`' : 32 + v); };
    QByteArray line(1, c(int(bytes.size())));
    for (qsizetype i = 0; i < bytes.size(); i += 3) {
        const int a = uchar(bytes[i]), b = i + 1 < bytes.size() ? uchar(bytes[i + 1]) : 0,
                  d = i + 2 < bytes.size() ? uchar(bytes[i + 2]) : 0;
        line += c(a >> 2);
        line += c((a & 3) << 4 | b >> 4);
        line += c((b & 15) << 2 | d >> 6);
        line += c(d & 63);
    }
    return line;
}

inline QByteArray UuDecode(const QByteArray& line) {
    auto value = [](char ch) { return (uchar(ch) - 32) & 63; };
    const int count = value(line[0]);
    QByteArray bytes;
    for (int p = 1; bytes.size() < count; p += 4) {
        const int w = value(line[p]) << 18 | value(line[p + 1]) << 12 | value(line[p + 2]) << 6 |
                      value(line[p + 3]);
        for (int shift : {16, 8, 0})
            if (bytes.size() < count) bytes += char(w >> shift);
    }
    return bytes;
}

inline quint32 ByteSum(const QByteArray& bytes) {
    quint32 sum = 0;
    for (char b : bytes)
        sum += uchar(b);
    return sum;
}
