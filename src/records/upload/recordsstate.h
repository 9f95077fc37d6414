#pragma once

#include <QDateTime>
#include <QMetaType>
#include <QString>

// How a program's records stand with the factory's database, for a face to show in one line an
// operator can read.
struct RecordsState {
    bool configured = false; // a records database is set up
    int waiting = 0;         // records in the spool, not yet in the database
    QDateTime waitingSince;  // when the oldest of them was kept
    QString reason;          // why they wait: the database's own words
    int setAside = 0;        // records the database refused, set aside for a person
    QString setAsideReason;  // the newest one's reason
    QString setAsideFolder;
    int nextTryInMs = 0; // how long the sender waits before it tries again (0: it plans no try)

    // "records: all sent", "records: 12 waiting for the database since 10:42: <reason>", and
    // "; 1 set aside in <folder>: <reason>" after either.
    QString text() const;
    bool operator==(const RecordsState&) const = default;
};
Q_DECLARE_METATYPE(RecordsState)

inline QString RecordsState::text() const {
    if (!configured) return QStringLiteral("records: in this computer's history only");
    QString text = waiting == 0
                       ? QStringLiteral("records: all sent")
                       : QStringLiteral("records: %1 waiting for the database since %2%3")
                             .arg(waiting)
                             .arg(waitingSince.toLocalTime().toString(QStringLiteral("hh:mm")),
                                  reason.isEmpty() ? QString() : QStringLiteral(": ") + reason);
    if (setAside > 0)
        text += QStringLiteral("; %1 set aside in %2: %3")
                    .arg(setAside)
                    .arg(setAsideFolder, setAsideReason);
    return text;
}
