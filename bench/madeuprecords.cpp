/*
 * Generates a stream of JSON run records, one line each, where every made-up value comes from
 * hashing the record's index and its computer's name. The constructor splits the span into slots
 * per computer and gives each computer a name, line, chain id and eight fixtures. next() deals
 * records to the computers in turn: record i goes to computer i mod count, in slot i / count. Each
 * computer keeps state between calls (its label counter, its chain sequence, the hash of its last
 * line, and each fixture's pending retry), so records must be made in order from the first.
 * appendTime keeps the date text of the last day it wrote.
 */
#include "madeuprecords.h"

#include <QCryptographicHash>
#include <QTimeZone>

namespace {

constexpr qint64 DayMs = 24 * 3600 * 1000;
constexpr qint64 HourMs = 3600 * 1000;
// The image number counts whole 61-day periods since the span's start, so a run 130 days in uses
// release-2.2.rad.
constexpr qint64 ImageMs = 61 * DayMs;

// Adds a constant, then applies two xor-shift-and-multiply rounds. The output depends only on x,
// which is why the same arguments give the same records.
quint64 mixed(quint64 x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Builds UUID text from two 64-bit values. Setting bit 63 keeps each hex number at exactly 16
// digits, because no leading zero can be dropped (a = 0 gives "8000000000000000"). The version
// digit is then set to 4, and the variant digit to one of 8, 9, a or b, chosen by the low two bits
// of b.
QByteArray uuid(quint64 a, quint64 b) {
    QByteArray hex = (QByteArray::number(a | (1ull << 63), 16).right(16) +
                      QByteArray::number(b | (1ull << 63), 16).right(16));
    hex[12] = '4';
    hex[16] = "89ab"[b & 3];
    return hex.left(8) + '-' + hex.mid(8, 4) + '-' + hex.mid(12, 4) + '-' + hex.mid(16, 4) + '-' +
           hex.mid(20);
}

// n must be in 0..99; 7 gives "07".
void twoDigits(QByteArray& out, qint64 n) {
    out += char('0' + n / 10);
    out += char('0' + n % 10);
}

} // namespace

// A time as the records write it: "2026-03-14T06:01:02.345Z".
void MadeUpRecords::appendTime(QByteArray& out, qint64 ms) {
    // Division truncates toward zero, so ms must be at or after the epoch. The date text is
    // rebuilt only when the day changes, which is rare when records come in start order.
    const qint64 day = ms / DayMs;
    if (day != m_day) {
        m_day = day;
        m_date = QDateTime::fromMSecsSinceEpoch(day * DayMs, QTimeZone::utc())
                     .toString(QStringLiteral("yyyy-MM-dd"))
                     .toLatin1();
    }
    const qint64 inDay = ms % DayMs;
    out += m_date;
    out += 'T';
    twoDigits(out, inDay / HourMs);
    out += ':';
    twoDigits(out, inDay / 60000 % 60);
    out += ':';
    twoDigits(out, inDay / 1000 % 60);
    out += '.';
    // Milliseconds are written as three digits: the hundreds digit here and the last two by
    // twoDigits, so 345 gives '3' then "45".
    out += char('0' + inDay % 1000 / 100);
    twoDigits(out, inDay % 100);
    out += 'Z';
}

MadeUpRecords::MadeUpRecords(qint64 total, int computers, QDateTime from, QDateTime to,
                             const QString& name)
    : m_total(total), m_from(std::move(from)), m_to(std::move(to)) {
    // Runs per computer, rounded up: 10 records over 4 computers give 3 slots, so the last slot
    // may be only partly used.
    m_slots = (total + computers - 1) / computers;
    m_stepMs = double(m_from.msecsTo(m_to)) / double(m_slots);
    for (int c = 1; c <= computers; ++c) {
        Computer pc;
        pc.name = (name + QString::number(c)).toUtf8();
        pc.line = "Line " + QByteArray::number(c);
        // The chain id depends only on the computer number and the name, so two generators given
        // the same name produce the same ids.
        pc.chainId = uuid(mixed(quint64(c) ^ qHash(name)), mixed(~quint64(c) ^ qHash(name)));
        pc.fixtures.resize(Fixtures);
        m_computers << pc;
    }
}

// Starts at the first day of from's month and adds months until it passes to's date. From
// 2026-01-15 to 2026-03-02 this gives 2026-01-01, 2026-02-01 and 2026-03-01.
QStringList MadeUpRecords::months() const {
    QStringList months;
    for (QDate month(m_from.date().year(), m_from.date().month(), 1); month <= m_to.date();
         month = month.addMonths(1))
        months << month.toString(Qt::ISODate);
    return months;
}

QString MadeUpRecords::someSerial(quint64 pick) const {
    const Computer& pc = m_computers[int(pick % quint64(m_computers.size()))];
    // The unit is drawn from 1 up to the computer's units counter, so it names a label already
    // handed out. A computer with no units yet gives unit 1.
    const qint64 unit = pc.units > 0 ? qint64(mixed(pick) % quint64(pc.units)) + 1 : 1;
    return QStringLiteral("ZD-%1-%2").arg(QString::fromUtf8(pc.name)).arg(unit);
}

QByteArray MadeUpRecords::batch(int count) {
    QByteArray lines;
    lines.reserve(qsizetype(count) * 720);
    for (int n = 0; n < count && !atEnd(); ++n) {
        lines += next();
        lines += '\n';
    }
    return lines;
}

QByteArray MadeUpRecords::next() {
    // With 4 computers, record 5 is the second computer's second run. h feeds each choice below
    // from different bits (the low bits for jitter and labels, bits from 8 for failures, bits from
    // 20 for duration).
    const qint64 i = m_made++;
    const int computers = int(m_computers.size());
    Computer& pc = m_computers[int(i % computers)];
    const qint64 slot = i / computers;
    const quint64 h = mixed(quint64(i) * 2654435761u ^ quint64(qHash(pc.name)));
    // Computers take turns within a step, each a moment after the one before: every start is
    // later than the one handed out before it.
    const double turn = m_stepMs / computers;
    // A 60000 ms step over 4 computers gives 15000 ms turns, so record 5 starts at from + 60000 +
    // 15000 plus up to 7500 ms. Keeping the jitter under half a turn preserves the order described
    // above.
    const qint64 start =
        m_from.toMSecsSinceEpoch() + qint64(double(slot) * m_stepMs + double(i % computers) * turn +
                                            double(h % 1000) / 1000 * turn / 2);
    // A computer cycles through its eight fixtures one slot at a time, so a retry lands on the
    // same fixture eight slots later.
    Fixture& fixture = pc.fixtures[int(slot % Fixtures)];
    const int fixtureNumber = int(slot % Fixtures) + 1;

    QByteArray serial;
    int attempt = 0;
    // A pending retry reuses its serial with the next attempt number. Otherwise one run in 200
    // gets no label, leaving the serial empty and attempt 0, both written as null.
    if (!fixture.retrySerial.isEmpty()) {
        serial = fixture.retrySerial;
        attempt = fixture.attempt + 1;
    } else if (h % 200 != 0) {
        serial = "ZD-" + pc.name + '-' + QByteArray::number(++pc.units);
        attempt = 1;
    }
    // A first try or an unlabelled run fails 3 times in 100, a retry 30 times in 100. Only a
    // failed labelled first or second attempt is kept for retry, so a unit gets at most three
    // attempts.
    const bool failed = (h >> 8) % 100 < quint64(attempt <= 1 ? 3 : 30);
    fixture.retrySerial = failed && attempt > 0 && attempt < 3 ? serial : QByteArray();
    fixture.attempt = attempt;

    const qint64 image = (start - m_from.toMSecsSinceEpoch()) / ImageMs;
    const QByteArray imageName = "release-2." + QByteArray::number(image) + ".rad";
    const QByteArray imageSha =
        QCryptographicHash::hash(imageName, QCryptographicHash::Sha256).toHex();
    // Days are whole multiples of eight hours, so shifts start at 06:00, 14:00 and 22:00 UTC; a
    // start at 03:00 falls in the previous day's 22:00 shift.
    const qint64 shift = (start - 6 * HourMs) / (8 * HourMs) * (8 * HourMs) + 6 * HourMs;
    // Hundredths in 0..1499 added to a 12 s base, giving 12.00 to 26.99 s.
    const quint64 d = (h >> 20) % 1500;

    QByteArray r;
    r.reserve(760);
    // Keys are written in alphabetical order, the order QJsonDocument uses for an object's keys.
    r += "{\"attempt\":";
    r += attempt > 0 ? QByteArray::number(attempt) : QByteArray("null");
    r += ",\"block_size\":4096,\"chain\":{\"id\":\"";
    r += pc.chainId;
    r += "\",\"prev\":";
    r += pc.prev.isEmpty() ? QByteArray("null") : '"' + pc.prev + '"';
    r += ",\"seq\":";
    r += QByteArray::number(++pc.seq);
    r += "},\"code\":";
    r += failed ? "\"step-failed\"" : "null";
    r += ",\"computer\":\"";
    r += pc.name;
    r += "\",\"duration_s\":";
    // As QJsonDocument writes a double: the shortest form, no trailing zeros.
    r += QByteArray::number(12 + d / 100);
    // d = 1234 gives 24.34, 1230 gives 24.3, 1205 gives 24.05, and 1200 gives 24.
    if (const quint64 hundredths = d % 100; hundredths % 10 == 0 && hundredths != 0)
        r += '.' + QByteArray::number(hundredths / 10);
    else if (hundredths != 0)
        r += (hundredths < 10 ? ".0" : ".") + QByteArray::number(hundredths);
    r += ",\"fixture\":\"Fixture ";
    r += QByteArray::number(fixtureNumber);
    r += "\",\"image\":{\"name\":\"";
    r += imageName;
    r += "\",\"sha256\":\"";
    r += imageSha;
    r += "\",\"size\":32768},\"line\":\"";
    r += pc.line;
    r += failed ? "\",\"log\":[\"Initalizing\",\"Blanking\",\"Programming\",\"Failed sending "
                  "block: 3\"],\"outcome\":\"step failed\""
                : "\",\"log\":[\"Initalizing\",\"Blanking\",\"Programming\",\"Flashed\"],"
                  "\"outcome\":\"flashed\"";
    r += ",\"port\":{\"baud\":38400,\"com\":null,\"device\":\"/dev/serial/by-path/"
         "pci-0000:00:14.0-usb-0:1.";
    r += QByteArray::number(fixtureNumber);
    r += ":1.0-port0\"},\"read_back\":";
    r += failed ? "null" : "\"matched\"";
    r += ",\"record_id\":\"";
    r += uuid(mixed(h), mixed(h ^ quint64(i)));
    r += failed ? "\",\"result\":\"Failed sending block: 3\",\"serial\":"
                : "\",\"result\":\"Flashed\",\"serial\":";
    r += serial.isEmpty() ? QByteArray("null") : '"' + serial + '"';
    r += ",\"shift\":\"";
    appendTime(r, shift);
    r += "\",\"stage\":";
    r += failed ? "\"programming\"" : "null";
    r += ",\"start\":\"";
    appendTime(r, start);
    r += "\",\"user\":\"operator\",\"version\":\"1.4.0\"}";
    // The SHA-256 of this line, without its line end, becomes the next prev for this computer. A
    // computer's first record has prev null and seq 1.
    pc.prev = QCryptographicHash::hash(r, QCryptographicHash::Sha256).toHex();
    return r;
}
