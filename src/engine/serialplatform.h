#pragma once

#include <QList>
#include <QString>

class QSerialPort;

// A serial port the system lists, with what it knows of the adapter behind it.
struct SerialPortInfo {
    QString device; // what opens it: /dev/ttyUSB0, COM3
    QString description;
    QString manufacturer;
    QString serialNumber;
    // A name that stays with the adapter whatever order the system finds it in
    // (/dev/serial/by-id/...); empty when there is none.
    QString stableName;
};

// What the serial port needs of the operating system beyond Qt: one implementation for POSIX
// systems, one for Windows, each in a file of its own.
namespace SerialPlatform {

// The ports the system lists, in no particular order.
QList<SerialPortInfo> SystemPorts();

// The device of COM `n` (from 1) among `ports`: on POSIX systems the n-th in the order of their
// device paths, whatever order they came in; on Windows the port "COMn". Empty when there is none.
QString ComDevice(int n, const QList<SerialPortInfo>& ports);

// The device a port name stands for: a bare name is a file of that name in the current folder
// when there is one, else the device of that name in /dev (as Qt takes it); on Windows the name
// itself.
QString Resolve(const QString& name);

// What stands in the way of opening `device`, in words for the technician: no such device, or
// no permission (naming what would give it). Empty when a look at the device shows nothing
// wrong; an opening may still find it held by another program.
QString Trouble(const QString& device);

// Receive-side XON/XOFF on an open port: the driver may hold the device off when our input
// fills up, but our own sending never waits for an XON. (Qt's SoftwareControl would switch on
// both directions.)
void SetReceiveFlowControl(QSerialPort& port);

// Claims the device behind an open port for this process alone, whatever name it was opened
// by and whoever runs the program. False when another process holds it.
bool Claim(QSerialPort& port);

} // namespace SerialPlatform
