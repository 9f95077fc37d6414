#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPair>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>

#include <memory>

#include "floorreader.h"

// The floor view's side of the database, on a thread of its own so that no page or socket
// waits on it: it listens on zidari_floor, and whenever something was announced it reads the
// factory's page and every page a browser is watching again, at most every 150 ms however much
// is announced (OpenHTF's station server throttles its pushes alike), and every 15 s besides
// (a fixture turns silent, an alarm comes due, with nobody announcing it). A database that is
// away is asked again every 5 s.
class FloorHub : public QObject {
    Q_OBJECT

public:
    explicit FloorHub(RecordsConfig config);
    ~FloorHub() override;

    // Reads at once, then as the database announces changes (call on the hub's thread).
    Q_INVOKABLE void start();
    // A browser watches a line's page (`fixture` empty) or a fixture's, or stops watching it.
    Q_INVOKABLE void watch(const QString& line, const QString& fixture);
    Q_INVOKABLE void unwatch(const QString& line, const QString& fixture);

signals:
    void factoryRead(const QByteArray& json);
    void placeRead(const QString& line, const QString& fixture, const QByteArray& json);
    // Why the database cannot be read now; empty once it can again.
    void trouble(const QString& message);
    // The database answers but will never do (no schema, another version, a role that may not
    // read): nothing to show.
    void unusable(const QString& message);

private:
    void soon();
    void read();
    void readPlace(const QString& line, const QString& fixture);
    void listenAgain();
    void say(const QString& message);

    FloorReader m_reader;
    std::unique_ptr<QSocketNotifier> m_notifier;
    quint64 m_listening = 0;
    // Children, so that they move to the hub's thread with it.
    QTimer m_coalesce{this}, m_refresh{this}, m_retry{this};
    QHash<QPair<QString, QString>, int> m_watched;
    QString m_trouble;
    bool m_started = false;
};
