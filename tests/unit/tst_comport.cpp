// The serial port on a real pseudo-terminal: opening, the line settings, errors, and bytes of
// every value in both directions.
#include <QSerialPort>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <optional>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "comport.h"
#include "ptypair.h"
#include "serialplatform.h"
#include "testenv.h"

class TestComPort : public QObject {
    Q_OBJECT

    // The error is told apart by its kind, and shows its kind's fixed text.
    static void expectError(const std::function<void()>& operation, PortError::Kind kind) {
        try {
            operation();
        } catch (const PortError& error) {
            QCOMPARE(error.kind(), kind);
            QCOMPARE(QString(error.what()), QString(PortError::Text(kind)));
            return;
        }
        QFAIL("no error raised");
    }

    static QByteArray receiveAll(ComPort& port, int expected) {
        QByteArray received;
        const auto connection =
            QObject::connect(&port, &ComPort::OnTriggerAvail, [&](ComPort* cp, quint16 count) {
                QCOMPARE(cp, &port);
                for (quint16 i = 0; i < count; ++i)
                    received.append(cp->ReadChar());
            });
        if (!QTest::qWaitFor([&] { return received.size() >= expected; }, 3000))
            qWarning("only %d of %d bytes arrived", int(received.size()), expected);
        QObject::disconnect(connection);
        return received;
    }

    static QByteArray everyByte() {
        QByteArray bytes;
        for (int i = 0; i < 256; ++i)
            bytes.append(char(i));
        return bytes;
    }

private slots:
    void init() { qunsetenv("ZIDARI_COM1"); }

    void comNumberFollowsTheEnvironment() {
        qputenv("ZIDARI_COM3", "/dev/ttyUSB7");
        QCOMPARE(ComPort::DevicePath(3), QString("/dev/ttyUSB7"));
        qunsetenv("ZIDARI_COM3");
        QCOMPARE(ComPort::DevicePath(1000), QString()); // more ports than any machine lists
    }

    void openingAMissingPortFails() {
        ComPort port;
        port.setComNumber(1000); // more ports than any machine lists
        expectError([&] { port.setOpen(true); }, PortError::Kind::NoSuchPort);
        qputenv("ZIDARI_COM1", "/dev/no-such-serial-port");
        port.setComNumber(1);
        expectError([&] { port.setOpen(true); }, PortError::Kind::NoSuchPort);
        QVERIFY(!port.Open());
    }

    void openingAPortHeldByAnotherProgramFails() {
        PtyPair pty;
        QSerialPort other(pty.slavePath());
        QVERIFY(other.open(QIODevice::ReadWrite));
        qputenv("ZIDARI_COM1", pty.slavePath().toLocal8Bit());
        ComPort port;
        expectError([&] { port.setOpen(true); }, PortError::Kind::InUse);
        other.close();
        port.setOpen(true);
        QVERIFY(port.Open());
    }

    // The claim holds for the device, whatever name it is opened by and whoever opens it (the
    // tests run as root, whom a terminal's exclusive mode does not stop).
    void aPortInUseIsRefusedUnderAnotherName() {
        PtyPair pty;
        QTemporaryDir dir;
        const QString link = dir.filePath("fixture-1");
        QVERIFY(QFile::link(pty.slavePath(), link));
        ComPort first, second;
        first.setDevice(link);
        first.setOpen(true);
        second.setDevice(pty.slavePath());
        try {
            second.setOpen(true);
            QFAIL("the second opening went through");
        } catch (const PortError& error) {
            QCOMPARE(error.kind(), PortError::Kind::InUse);
            QCOMPARE(error.reason(), QString("in use by another program"));
        }
        first.setOpen(false);
        second.setOpen(true); // given back with the first closing
        QVERIFY(second.Open());
    }

    // COM n is the n-th port in the order of the device paths, whatever order the system
    // lists them in.
    void comNumbersFollowTheDevicePaths() {
        const QList<SerialPortInfo> listed = {
            {"/dev/ttyUSB1", {}, {}, {}, {}},
            {"/dev/ttyS0", {}, {}, {}, {}},
            {"/dev/ttyACM0", {}, {}, {}, {}},
            {"/dev/ttyUSB0", {}, {}, {}, {}},
        };
        QStringList order;
        for (int n = 1; n <= 5; ++n)
            order << SerialPlatform::ComDevice(n, listed);
        QCOMPARE(order,
                 QStringList({"/dev/ttyACM0", "/dev/ttyS0", "/dev/ttyUSB0", "/dev/ttyUSB1", ""}));
        QCOMPARE(SerialPlatform::ComDevice(0, listed), QString());
    }

    // What --list shows: COM1 to COM8 as the window counts them, a device named for a COM
    // number in its place, and the ports beyond COM8 without one, each with its adapter.
    void thePortsAsTheWindowCountsThem() {
        QList<SerialPortInfo> system;
        for (int i = 9; i >= 0; --i)
            system << SerialPortInfo{QStringLiteral("/dev/ttyUSB%1").arg(i), "FT232R USB UART",
                                     "FTDI", QStringLiteral("A5028%1").arg(i),
                                     QStringLiteral("/dev/serial/by-id/usb-FTDI-A5028%1").arg(i)};
        PtyPair pty;
        const EnvGuard com2("ZIDARI_COM2", pty.slavePath());
        const QList<ListedPort> ports = ComPort::Ports(system);
        QCOMPARE(ports.size(), 11);
        QCOMPARE(ports[0].comNumber, 1);
        QCOMPARE(ports[0].info.device, QString("/dev/ttyUSB0"));
        QCOMPARE(ports[0].info.serialNumber, QString("A50280"));
        QCOMPARE(ports[0].info.stableName, QString("/dev/serial/by-id/usb-FTDI-A50280"));
        QCOMPARE(ports[1].comNumber, 2);
        QCOMPARE(ports[1].info.device, pty.slavePath());
        QVERIFY(ports[1].info.description.isEmpty());
        // Beyond COM8, by device path, without a number: the one COM2 hides among them.
        QCOMPARE(ports[8].comNumber, 0);
        QCOMPARE(ports[8].info.device, QString("/dev/ttyUSB1"));
        QCOMPARE(ports[10].info.device, QString("/dev/ttyUSB9"));
    }

    void operationsOnAClosedPortFail_data() {
        QTest::addColumn<int>("operation");
        QTest::newRow("FlushInput") << 0;
        QTest::newRow("FlushOutput") << 1;
        QTest::newRow("ReadChar") << 2;
        QTest::newRow("WriteChar") << 3;
        QTest::newRow("WriteText") << 4;
    }
    void operationsOnAClosedPortFail() {
        QFETCH(int, operation);
        ComPort port;
        const std::function<void()> operations[] = {
            [&] { port.FlushInput(); }, [&] { port.FlushOutput(); }, [&] { port.ReadChar(); },
            [&] { port.WriteChar('?'); }, [&] { port.WriteText("?"); }};
        expectError(operations[operation], PortError::Kind::NotOpen);
    }

    void lineSettingsAreAppliedOnOpen() {
        PtyPair pty;
        qputenv("ZIDARI_COM1", pty.slavePath().toLocal8Bit());
        ComPort port;
        port.setOpen(true);
        // The terminal settings belong to the device, so another descriptor sees them.
        const int fd = ::open(pty.slavePath().toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
        QVERIFY(fd >= 0);
        termios tio{};
        QCOMPARE(::tcgetattr(fd, &tio), 0);
        ::close(fd);
        QCOMPARE(::cfgetospeed(&tio), speed_t(B9600));
        QCOMPARE(tio.c_cflag & CSIZE, tcflag_t(CS8));
        QCOMPARE(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), tcflag_t(0));
        QVERIFY(tio.c_iflag & IXOFF);                        // we may hold the device off
        QCOMPARE(tio.c_iflag & (IXON | IXANY), tcflag_t(0)); // but never wait for its XON
        QCOMPARE(tio.c_lflag & (ECHO | ICANON), tcflag_t(0));
    }

    void everyByteValueCrossesBothWays() {
        PtyPair pty;
        qputenv("ZIDARI_COM1", pty.slavePath().toLocal8Bit());
        ComPort port;
        port.setOpen(true);
        port.WriteText(everyByte());
        QByteArray sent;
        for (int i = 0; i < 200 && sent.size() < 256; ++i) {
            QCoreApplication::processEvents();
            sent += pty.read(10);
        }
        QCOMPARE(sent, everyByte());
        pty.write(everyByte());
        QCOMPARE(receiveAll(port, 256), everyByte());
    }

    void closingAndReopeningKeepsTheLine() {
        PtyPair pty;
        qputenv("ZIDARI_COM1", pty.slavePath().toLocal8Bit());
        ComPort port;
        for (int round = 0; round < 5; ++round) {
            port.setOpen(true);
            port.setOpen(true); // already open: nothing happens
            QSignalSpy arrived(&port, &ComPort::OnTriggerAvail);
            pty.write("stale");
            // In the port's own buffer, not only the line's: the flush must empty both.
            QTRY_VERIFY(!arrived.isEmpty() && arrived.last().at(1).toInt() >= 5);
            port.FlushInput(); // what arrived before is gone
            const QByteArray text = "round " + QByteArray::number(round);
            pty.write(text);
            QCOMPARE(receiveAll(port, int(text.size())), text);
            port.WriteChar(char(round));
            QByteArray echoed;
            QTRY_VERIFY((echoed += pty.read(5)).size() >= 1);
            QCOMPARE(echoed, QByteArray(1, char(round)));
            port.setOpen(false);
            QVERIFY(!port.Open());
        }
    }

    void aTextLargerThanTheSendQueueIsRefused() {
        PtyPair pty;
        qputenv("ZIDARI_COM1", pty.slavePath().toLocal8Bit());
        ComPort port;
        port.setOpen(true);
        expectError([&] { port.WriteText(QByteArray(4097, 'x')); },
                    PortError::Kind::BufferTooSmall);
        port.WriteText(QByteArray(720, 'x'));
        // With 720 bytes still queued, another 4000 do not fit.
        expectError([&] { port.WriteText(QByteArray(4000, 'x')); },
                    PortError::Kind::BufferTooSmall);
    }

    // Why a port would not open, told apart for the technician.
    void aFailedOpeningSaysWhy_data() {
        QTest::addColumn<QString>("trouble");
        QTest::addColumn<PortError::Kind>("kind");
        QTest::addColumn<QString>("reason");
        QTest::newRow("no such device")
            << "missing" << PortError::Kind::NoSuchPort << "no such device";
        QTest::newRow("held by another program")
            << "held" << PortError::Kind::InUse << "in use by another program";
        QTest::newRow("no permission, group dialout")
            << "dialout" << PortError::Kind::InUse
            << "no permission: add your user to the group dialout, then log in again";
        // Joining root's group is no advice to give.
        QTest::newRow("no permission, group root")
            << "root" << PortError::Kind::InUse
            << "no permission: only root may use this device (a udev rule can give it to a "
               "group such as dialout)";
    }
    void aFailedOpeningSaysWhy() {
        QFETCH(QString, trouble);
        QFETCH(PortError::Kind, kind);
        QFETCH(QString, reason);
        PtyPair pty;
        QSerialPort other(pty.slavePath());
        const QByteArray device = pty.slavePath().toLocal8Bit();
        if (trouble == "held") QVERIFY(other.open(QIODevice::ReadWrite));
        const bool forbidden = trouble == "dialout" || trouble == "root";
        if (forbidden) {
            const group* owner = ::getgrnam(qPrintable(trouble));
            QVERIFY(owner);
            QCOMPARE(::chown(device.constData(), uid_t(-1), owner->gr_gid), 0);
            QCOMPARE(::chmod(device.constData(), 0660), 0);
        }
        ComPort port;
        port.setDevice(trouble == "missing" ? QString("/dev/no-such-serial-port")
                                            : pty.slavePath());
        // Root may open anything: the opening is tried as nobody.
        const bool asRoot = forbidden && ::geteuid() == 0;
        if (asRoot) QVERIFY(::setegid(65534) == 0 && ::seteuid(65534) == 0);
        std::optional<PortError::Kind> raised;
        QString why;
        try {
            port.setOpen(true);
        } catch (const PortError& error) {
            raised = error.kind();
            why = error.reason();
        }
        // What a look at the device shows, before an opening is tried.
        const QString look = SerialPlatform::Trouble(port.Device());
        if (asRoot) QVERIFY(::seteuid(0) == 0 && ::setegid(0) == 0);
        QVERIFY(raised);
        QCOMPARE(*raised, kind);
        QCOMPARE(why, reason);
        QCOMPARE(look, trouble == "held" ? QString() : reason);
    }
};

QTEST_GUILESS_MAIN(TestComPort)
#include "tst_comport.moc"
