#include "serialplatform.h"

#include <QSerialPort>
#include <QSerialPortInfo>

#include <windows.h>

namespace SerialPlatform {

QList<SerialPortInfo> SystemPorts() {
    QList<SerialPortInfo> ports;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts())
        ports << SerialPortInfo{info.portName(), info.description(), info.manufacturer(),
                                info.serialNumber(), QString()};
    return ports;
}

QString ComDevice(int n, const QList<SerialPortInfo>&) {
    return n >= 1 ? QStringLiteral("COM%1").arg(n) : QString();
}

QString Resolve(const QString& name) { return name; }

// Windows tells a missing port and one in use apart by the opening itself.
QString Trouble(const QString&) { return {}; }

void SetReceiveFlowControl(QSerialPort& port) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!::GetCommState(port.handle(), &dcb)) return;
    dcb.fInX = TRUE;
    dcb.fOutX = FALSE;
    dcb.XonChar = 17;
    dcb.XoffChar = 19;
    dcb.XoffLim = 8192 - 3072;
    dcb.XonLim = 1024;
    ::SetCommState(port.handle(), &dcb);
}

// A COM port opens for one handle at a time: the opening is the claim.
bool Claim(QSerialPort&) { return true; }

} // namespace SerialPlatform
