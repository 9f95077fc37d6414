#pragma once

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QThread>

#include "fixturestatus.h"
#include "recordsconfig.h"

class Line;

// One open alarm of a line, as a line computer is told it.
struct FloorAlarm {
    qint64 id = 0;
    QString kind;    // "failures", "unit time"
    QString fixture; // empty: the line as a whole
    QDateTime raisedAt;
    QString what;
    int timesSaid = 1;
};

// A line's face towards the floor view: it reports each fixture's state to the records
// database as it changes (and every minute while it stands, so that the floor knows the line
// computer is alive), as the line's own records role, and asks for the open alarms of its line
// every few seconds, so that a board can show them on their tiles and a person there can
// acknowledge them. The database is asked on a thread and a connection of its own, never on
// the line's: a database away or frozen holds up nothing but the next report, and a state that
// changes meanwhile is reported as it stands then.
class FloorReporter : public QObject {
    Q_OBJECT

public:
    // Reports `line`'s fixtures to the database of `records` (a connection string), naming this
    // computer (its host name, as its records do).
    FloorReporter(Line* line, const RecordsConfig& records, QObject* parent = nullptr);
    // Reports every fixture stopped, within a short time, and ends the thread.
    ~FloorReporter() override;

    // The word the database keeps for a fixture's state (zidari.e10_class knows them all).
    static QString Word(FixtureStatus::State state);

    const QList<FloorAlarm>& alarms() const { return m_alarms; }
    // A person acknowledges an alarm of this line: `account` is who (their own name), `why`
    // what they did. acknowledged() says how it went, with the database's refusal if any.
    void Acknowledge(qint64 alarm, const QString& account, const QString& why);

    static constexpr int HeartbeatMs = 60000;
    static constexpr int AlarmPollMs = 5000;

signals:
    void alarmsChanged();
    void acknowledged(qint64 alarm, const QString& refusal);

private:
    class Worker;
    void changed(int index);

    Line* m_line;
    QThread m_thread;
    Worker* m_worker;
    QList<FloorAlarm> m_alarms;
};
