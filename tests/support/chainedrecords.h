#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUuid>

#include "recorddatabase.h"

// Records as line computers write them, for the tests of the records database: a run's record,
// and a computer's chain of them.

inline QString Hex(const QByteArray& bytes) {
    return QString(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Two images' SHA-256.
inline const QString ImageA = Hex("A");
inline const QString ImageB = Hex("B");

// One run's record as a line computer writes it.
inline QJsonObject Run(const QString& serial, bool flashed, const QString& start,
                       const QString& fixture = "F1", const QString& image = ImageA,
                       const QString& shift = "A") {
    return QJsonObject{
        {"record_id", QUuid::createUuid().toString(QUuid::WithoutBraces)},
        {"start", start},
        {"duration_s", 12.5},
        {"line", "Line 2"},
        {"fixture", fixture},
        {"shift", shift},
        {"computer", "pc1"},
        {"user", "op"},
        {"port", QJsonObject{{"com", 3}, {"device", "/dev/ttyUSB0"}, {"baud", 38400}}},
        {"image", QJsonObject{{"name", "r.rad"}, {"sha256", image}, {"size", 1500}}},
        {"outcome", flashed ? "flashed" : "step failed"},
        {"result", flashed ? "flashed" : "Failed sending block: 3"},
        {"serial", serial.isEmpty() ? QJsonValue() : QJsonValue(serial)},
        {"log", QJsonArray{"Synchronizing", flashed ? "done" : "failed"}}};
}

inline QByteArray Line(const QJsonObject& record) {
    return QJsonDocument(record).toJson(QJsonDocument::Compact);
}

// A start in December 2026: day and minute past 08:00 (UTC).
inline QString Start(int day, int minute) {
    return QStringLiteral("2026-12-%1T08:%2:00.000Z")
        .arg(day, 2, 10, QChar('0'))
        .arg(minute, 2, 10, QChar('0'));
}

// A line computer's chain: each record carries the SHA-256 of the one before it.
struct Computer {
    explicit Computer(QString computer) : name(std::move(computer)) {}
    QString name;
    QString chain = QUuid::createUuid().toString(QUuid::WithoutBraces);
    qint64 seq = 0;
    QString prev;
    QList<QByteArray> lines;

    // `from` replaced by `to` in the line, for what QJsonDocument would not write.
    QByteArray next(QJsonObject record, const QByteArray& from = {}, const QByteArray& to = {}) {
        record["computer"] = name;
        record["chain"] = QJsonObject{{"id", chain},
                                      {"seq", ++seq},
                                      {"prev", prev.isEmpty() ? QJsonValue() : QJsonValue(prev)}};
        QByteArray line = Line(record);
        if (!from.isEmpty()) line.replace(from, to);
        prev = Hex(line);
        lines << line;
        return line;
    }
    // Each record's id, by its place in the chain (from 0).
    QStringList ids() const {
        QStringList found;
        for (const QByteArray& line : lines)
            found << QJsonDocument::fromJson(line)["record_id"].toString();
        return found;
    }
    // The chain's head, as its line computer vouches for it once the database has it all.
    RecordDatabase::Head head() const { return {chain, seq, ids().last(), Hex(lines.last())}; }
};
