#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

// A factory's run records made up for the benchmarks, as line computers write them (the same
// fields, in the order they write them, with short logs): `computers` line computers of eight
// fixtures each, their runs spread evenly over a span of time and handed out in the order they
// started. Each computer's records form its chain; a unit that fails is tried again on its
// fixture's next run; a few runs have no label; a new image is released every two months. The
// same arguments make the same records.
class MadeUpRecords {
public:
    static constexpr int Fixtures = 8;

    // `name`: the computers' names are name + a number ("pc7"), and their lines "Line 7".
    MadeUpRecords(qint64 total, int computers, QDateTime from, QDateTime to,
                  const QString& name = QStringLiteral("pc"));

    qint64 total() const { return m_total; }
    qint64 made() const { return m_made; }
    bool atEnd() const { return m_made >= m_total; }
    // The next record's JSON line (no line end).
    QByteArray next();
    // Up to `count` more, each followed by '\n'.
    QByteArray batch(int count);

    // The months the span touches, as "YYYY-MM-01".
    QStringList months() const;
    // One of the serials of the records made so far, picked by `pick` (for the interlock).
    QString someSerial(quint64 pick) const;

private:
    struct Fixture {
        QByteArray retrySerial; // the unit tried again on the next run, if any
        int attempt = 0;
    };
    struct Computer {
        QByteArray name, line, chainId, prev;
        qint64 seq = 0, units = 0;
        QList<Fixture> fixtures;
    };

    void appendTime(QByteArray& out, qint64 ms);

    qint64 m_total;
    QDateTime m_from, m_to;
    qint64 m_slots;  // runs a computer makes over the span
    double m_stepMs; // between two runs of one computer
    qint64 m_made = 0;
    QList<Computer> m_computers;
    qint64 m_day = -1; // the day m_date writes
    QByteArray m_date;
};
