/*
 * Watches the serial devices bound to a line's fixtures. start sets a timer for every EveryMs
 * milliseconds and looks at once. Each look asks the system for its ports, lets Describe turn them
 * into one PortBinding per fixture, and emits described only when that list differs from the last
 * one sent. Describe is static and uses only its arguments and the file system.
 */
#include "portwatch.h"

#include <QFileInfo>
#include <QStringList>
#include <QTimer>

#include "comport.h"

PortWatch::PortWatch(QList<LineConfig::Fixture> fixtures, QObject* parent)
    : QObject(parent), m_fixtures(std::move(fixtures)) {}

void PortWatch::start() {
    // The timer is a child of the watcher and is made on the thread that calls start.
    m_every = new QTimer(this);
    connect(m_every, &QTimer::timeout, this, &PortWatch::look);
    m_every->start(EveryMs);
    // The first look comes at once, not after the first interval.
    look();
}

void PortWatch::look() {
    const QList<PortBinding> bindings = Describe(m_fixtures, SerialPlatform::SystemPorts());
    // m_told starts empty, so the first look emits if there is any fixture; with no fixtures the
    // empty list matches and nothing is ever sent.
    if (bindings == m_told) return;
    m_told = bindings;
    emit described(bindings);
}

QList<PortBinding> PortWatch::Describe(const QList<LineConfig::Fixture>& fixtures,
                                       const QList<SerialPortInfo>& system) {
    QList<SerialPortInfo> infos;
    QStringList canonical;
    for (const LineConfig::Fixture& fixture : fixtures) {
        infos << ComPort::Describe(fixture.port, system);
        // canonicalFilePath follows links such as /dev/serial/by-path names to the device they
        // point at, and is empty when the path does not exist.
        canonical << QFileInfo(fixture.port).canonicalFilePath();
    }
    QList<PortBinding> bindings;
    for (qsizetype i = 0; i < fixtures.size(); ++i) {
        const SerialPortInfo& info = infos[i];
        PortBinding binding;
        binding.text = QObject::tr("Port: %1").arg(fixtures[i].port);
        if (!QFileInfo::exists(info.device))
            binding.text += QObject::tr(" (not plugged in)");
        else if (!info.serialNumber.isEmpty())
            binding.text += QObject::tr(", adapter serial number %1").arg(info.serialNumber);
        QStringList warnings;
        for (qsizetype j = 0; j < fixtures.size(); ++j) {
            if (j == i) continue;
            const QString other = fixtures[j].name;
            // Two fixtures share a device when their port texts are equal or their resolved paths
            // are; an empty resolved path is never compared, so two unplugged names do not match.
            if (fixtures[i].port == fixtures[j].port ||
                (!canonical[i].isEmpty() && canonical[i] == canonical[j]))
                warnings << QObject::tr("the same device as %1").arg(other);
            else if (!info.serialNumber.isEmpty() && info.serialNumber == infos[j].serialNumber)
                warnings << QObject::tr("the same adapter serial number as %1 (cheap adapters "
                                        "may share one: bind fixtures by USB socket, "
                                        "/dev/serial/by-path/)")
                                .arg(other);
        }
        binding.warning = warnings.join(QStringLiteral("; "));
        bindings << binding;
    }
    return bindings;
}
