#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include "lineconfig.h"
#include "serialplatform.h"

class QTimer;

// How a fixture is bound to its adapter, as the system's list of ports tells it: the device and
// the adapter's serial number, and what is wrong with it (two fixtures on one device, two
// adapters with one serial number).
struct PortBinding {
    QString text;
    QString warning; // empty when nothing is wrong

    bool operator==(const PortBinding&) const = default;
};

// Looks at the line's fixtures' devices every few seconds, on the thread it lives on (never a
// window's: the system's list of ports may take its time), and tells the bindings whenever
// they change.
class PortWatch : public QObject {
    Q_OBJECT

public:
    explicit PortWatch(QList<LineConfig::Fixture> fixtures, QObject* parent = nullptr);

    static constexpr int EveryMs = 5000;

    // Looks now and from here on; call it on the watcher's thread.
    void start();
    // The fixtures' bindings as `system` lists the ports, in the fixtures' order.
    static QList<PortBinding> Describe(const QList<LineConfig::Fixture>& fixtures,
                                       const QList<SerialPortInfo>& system);

signals:
    void described(const QList<PortBinding>& bindings);

private:
    void look();

    QList<LineConfig::Fixture> m_fixtures;
    QTimer* m_every = nullptr;
    QList<PortBinding> m_told;
};
