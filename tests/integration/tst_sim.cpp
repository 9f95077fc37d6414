// The simulated unit, driven over its pseudo-terminal by a small host written here: the
// synchronisation, every command with its refusals, the data phases, the flash rules, the
// cable, and the faults.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "image.h"
#include "simprocess.h"
#include "uu.h"

namespace {

constexpr quint32 Ram = 0x40000200;

// A host on the other end of the cable, as plain as a terminal program.
class Host {
public:
    explicit Host(const QString& path, speed_t rate = B9600) : m_rate(rate) { open(path); }
    ~Host() { close(); }
    bool open(const QString& path) {
        m_fd = ::open(path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (m_fd < 0) return false;
        termios tio{};
        ::tcgetattr(m_fd, &tio);
        ::cfmakeraw(&tio);
        ::cfsetspeed(&tio, m_rate);
        ::tcsetattr(m_fd, TCSANOW, &tio);
        ::tcflush(m_fd, TCIOFLUSH);
        return true;
    }
    // The rate the simulated unit hears the host at: what the host sets on its terminal.
    void setRate(speed_t rate) {
        m_rate = rate;
        termios tio{};
        ::tcgetattr(m_fd, &tio);
        ::cfsetspeed(&tio, rate);
        ::tcsetattr(m_fd, TCSANOW, &tio);
    }
    void close() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }
    bool isOpen() const { return m_fd >= 0; }
    void send(const QByteArray& bytes) {
        for (qsizetype done = 0; done < bytes.size();) {
            const ssize_t n = ::write(m_fd, bytes.constData() + done, size_t(bytes.size() - done));
            if (n > 0) {
                done += n;
            } else if (errno == EAGAIN || errno == EINTR) {
                pollfd fd{m_fd, POLLOUT, 0};
                ::poll(&fd, 1, 1000); // until the unit has read enough to make room
            } else {
                return; // the line is gone: what the unit does not hear, the reads will show
            }
        }
    }
    // What arrives until `until` is among it (or `ms` have passed), and `settle` ms more.
    QByteArray read(int ms, const QByteArray& until = {}, int settle = 0) {
        QByteArray out;
        QElapsedTimer clock;
        clock.start();
        bool done = false;
        qint64 doneAt = 0;
        while (clock.elapsed() < ms) {
            if (!done && !until.isEmpty() && out.contains(until)) {
                done = true;
                doneAt = clock.elapsed();
            }
            if (done && clock.elapsed() - doneAt >= settle) break;
            pollfd fd{m_fd, POLLIN, 0};
            if (::poll(&fd, 1, 2) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n > 0) out.append(buffer, n);
            if (n <= 0 && (fd.revents & (POLLHUP | POLLERR))) break;
        }
        return out;
    }
    // Sends a command line and returns its whole reply.
    QByteArray ask(const QByteArray& command, const QByteArray& reply, int ms = 2000) {
        send(command + "\r\n");
        return read(ms, reply, 20);
    }
    // Synchronises with a boot loader that waits for "?", and switches the echo off.
    bool synchronise(bool echoOff = true) {
        send("?");
        if (read(1000, "Synchronized\r\n") != "Synchronized\r\n") return false;
        // The LF of each line is echoed after the reply to it.
        send("Synchronized\r\n");
        if (read(1000, "OK\r\n\n") != "Synchronized\rOK\r\n\n") return false;
        send("12000\r\n");
        if (read(1000, "OK\r\n\n") != "12000\rOK\r\n\n") return false;
        if (!echoOff) return true;
        send("A 0\r\n");
        return read(1000, "0\r\n", 20) == "A 0\r0\r\n";
    }

private:
    int m_fd = -1;
    speed_t m_rate;
};

// The firmware restarts into the boot loader after "(FLASH)" and hears nothing meanwhile (50 ms
// in the simulator); the host has no sign of its end but the time.
constexpr int HandoverMs = 100;

// Whether the simulator has written an entry of this kind to its transcript yet: how the
// operator's hand at the fixture (a signal, taken up on the simulator's next turn) is seen.
bool transcribed(const SimProcess& sim, const QByteArray& kind) {
    QFile file(QFileInfo(sim.link()).dir().filePath("transcript")); // beside the link
    return file.open(QIODevice::ReadOnly) && file.readAll().contains("\"kind\":\"" + kind + '"');
}

// The return code in a reply: its first line of digits (an echoed command comes before it).
int code(const QByteArray& reply) {
    QByteArray normalised = reply;
    normalised.replace('\r', '\n');
    for (const QByteArray& token : normalised.split('\n')) {
        bool ok = false;
        const int value = token.toInt(&ok);
        if (ok) return value;
    }
    return -1;
}

// Writes `bytes` to RAM at `address` with W, as a generic programmer does: 45 bytes a line and
// a checksum every 20 lines. Returns whether every checksum was acknowledged.
bool writeRam(Host& host, quint32 address, const QByteArray& bytes, bool echo = false) {
    const QByteArray command =
        "W " + QByteArray::number(address) + " " + QByteArray::number(bytes.size());
    if (code(host.ask(command, "0\r\n")) != 0) return false;
    for (qsizetype start = 0; start < bytes.size(); start += 20 * 45) {
        const QByteArray group = bytes.mid(start, 20 * 45);
        QByteArray text;
        for (qsizetype i = 0; i < group.size(); i += 45)
            text += UuLine(group.mid(i, 45)) + "\r\n";
        host.send(text);
        if (echo && !host.read(3000, text).endsWith(text)) return false;
        if (!host.ask(QByteArray::number(ByteSum(group)), "OK\r\n").contains("OK\r\n"))
            return false;
    }
    return true;
}

// Reads memory with R (echo off), answering each group's checksum with OK.
QByteArray readMemory(Host& host, quint32 address, int count) {
    host.send("R " + QByteArray::number(address) + " " + QByteArray::number(count) + "\r\n");
    QByteArray bytes;
    for (bool first = true; bytes.size() < count; first = false) {
        // The return code before the first group, then up to 20 data lines and their sum.
        const int dataLines = (qMin(count - int(bytes.size()), 20 * 45) + 44) / 45;
        const int lines = (first ? 1 : 0) + dataLines + 1;
        QByteArray text;
        for (int i = 0; i < 200 && text.count("\r\n") < lines; ++i)
            text += host.read(10);
        QList<QByteArray> parts = text.split('\n');
        if (parts.size() < lines || (first && parts.takeFirst() != "0\r")) return {};
        QByteArray group;
        for (int i = 0; i < dataLines; ++i)
            group += UuDecode(parts[i].chopped(1));
        if (parts[dataLines].chopped(1).toUInt() != ByteSum(group)) return {};
        host.send("OK\r\n");
        bytes += group;
    }
    return bytes;
}

QByteArray fill(int n, char value) { return QByteArray(n, value); }

} // namespace

class TestSim : public QObject {
    Q_OBJECT

private slots:
    // Every option the help lists is one the simulator takes, with a value where the help
    // shows one; anything else is refused.
    void theHelpAndTheOptionsAgree() {
        QProcess sim;
        sim.start(SimulatorPath(), {"--help"});
        QVERIFY(sim.waitForFinished(3000));
        const QStringList help = QString::fromLocal8Bit(sim.readAllStandardOutput()).split('\n');
        const QRegularExpression optionLine("^  (--[a-z-]+)(?: ([A-Z][A-Z:|]*|app\\|isp))?\\s");
        int options = 0;
        for (const QString& line : help) {
            const QRegularExpressionMatch m = optionLine.match(line);
            if (!m.hasMatch()) continue;
            ++options;
            // A crystal too slow to be one is refused after every option has been read:
            // reaching that check shows the option was known.
            QStringList arguments{"--crystal-khz", "1", m.captured(1)};
            if (!m.captured(2).isEmpty()) arguments << "1";
            if (m.captured(1) == "--help") continue;
            sim.start(SimulatorPath(), arguments);
            QVERIFY(sim.waitForFinished(3000));
            const QByteArray error = sim.readAllStandardError();
            QVERIFY2(!error.contains("unknown option"), qPrintable(line));
            QCOMPARE(sim.exitCode(), 2);
        }
        QVERIFY(options >= 20);
        sim.start(SimulatorPath(), {"--link", "/tmp/x", "--bogus"});
        QVERIFY(sim.waitForFinished(3000));
        QCOMPARE(sim.exitCode(), 2);
        QVERIFY(sim.readAllStandardError().contains("unknown option --bogus"));
    }

    void synchronisationAndEcho() {
        SimProcess sim({"--no-pace", "--start", "isp"});
        QVERIFY(sim.started());
        Host host(sim.link());
        host.send("xyz"); // noise before "?" is ignored
        QCOMPARE(host.read(100), QByteArray());
        host.send("?");
        QCOMPARE(host.read(1000, "Synchronized\r\n"), QByteArray("Synchronized\r\n"));
        host.send("Synchronised\r\n"); // not the word: no answer, back to waiting for "?"
        QCOMPARE(host.read(150), QByteArray("Synchronised\r"));
        host.send("?");
        QCOMPARE(host.read(1000, "Synchronized\r\n", 20), QByteArray("Synchronized\r\n"));
        host.send("Synchronized\r\n");
        QCOMPARE(host.read(1000, "\n", 50), QByteArray("Synchronized\rOK\r\n\n"));
        host.send("12000\r\n");
        QCOMPARE(host.read(1000, "\n", 50), QByteArray("12000\rOK\r\n\n"));
        // Echo is on until "A 0"; a command is carried out as soon as its line ends.
        QCOMPARE(host.ask("K", "1\r\n"), QByteArray("K\r0\r\n2\r\n1\r\n\n"));
        QCOMPARE(host.ask("A 0", "0\r\n"), QByteArray("A 0\r0\r\n"));
        QCOMPARE(host.ask("J", "327441\r\n"), QByteArray("0\r\n327441\r\n"));
        QCOMPARE(host.ask("A 1", "\n"), QByteArray("0\r\n\n"));
        QCOMPARE(host.ask("J", "327441\r\n"), QByteArray("J\r0\r\n327441\r\n\n"));
    }

    void theApplicationHandsOver_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("reply");
        QTest::newRow("hands over") << QStringList() << QByteArray("(FLASH)\r");
        QTest::newRow("ignores [FLASH]") << QStringList{"--ignore-flash"} << QByteArray();
        QTest::newRow("dead") << QStringList{"--dead"} << QByteArray();
    }
    void theApplicationHandsOver() {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, reply);
        SimProcess sim(QStringList{"--no-pace"} + arguments);
        QVERIFY(sim.started());
        Host host(sim.link());
        host.send("?"); // the application knows no "?"
        QCOMPARE(host.read(100), QByteArray());
        host.send("[FLA");
        host.send("SH]");
        QCOMPARE(host.read(200, "\r", 10), reply);
        QTest::qWait(HandoverMs);
        QCOMPARE(host.synchronise(), !reply.isEmpty());
    }

    void commandsAndTheirRefusals_data() {
        QTest::addColumn<QList<QByteArray>>("dialogue"); // command, reply, command, reply, ...
        using D = QList<QByteArray>;
        QTest::newRow("identification and version")
            << D{"J", "0\r\n327441\r\n", "K", "0\r\n2\r\n1\r\n"};
        QTest::newRow("unknown command") << D{"X 1", "1\r\n", "j", "1\r\n"};
        QTest::newRow("locked") << D{"P 0 0",  "0\r\n", "E 0 0", "15\r\n", "C 0 1073742336 512",
                                     "15\r\n", "G 0 A", "15\r\n"};
        QTest::newRow("unlock code") << D{"U", "12\r\n", "U 23130", "16\r\n", "U 59726", "0\r\n"};
        QTest::newRow("echo argument") << D{"A 2", "12\r\n", "A x", "12\r\n"};
        QTest::newRow("baud rate")
            << D{"B 57600 1", "17\r\n", "B 9600 3", "18\r\n", "B 9600 1", "0\r\n"};
        QTest::newRow("sectors") << D{"P 0 8", "7\r\n",   "P 3 2", "7\r\n", "I 0 8",
                                      "7\r\n", "U 59726", "0\r\n", "E 7 8", "7\r\n"};
        QTest::newRow("prepared once for each erase")
            << D{"U 59726", "0\r\n", "E 1 1", "9\r\n", "P 1 1",
                 "0\r\n",   "E 1 1", "0\r\n", "E 1 1", "9\r\n"};
        QTest::newRow("write to RAM")
            << D{"W 1073742337 4",    "13\r\n", "W 1073742336 6", "6\r\n",
                 "W 1073750000 4096", "14\r\n", "W 0 4",          "14\r\n"};
        QTest::newRow("copy") << D{"U 59726",
                                   "0\r\n",
                                   "P 0 7",
                                   "0\r\n",
                                   "C 1 1073742336 256",
                                   "3\r\n",
                                   "C 0 1073742337 256",
                                   "2\r\n",
                                   "C 0 1073742336 100",
                                   "6\r\n",
                                   "C 32768 1073742336 256",
                                   "5\r\n",
                                   "C 0 1073750000 256",
                                   "4\r\n",
                                   "C 0 1073742336 4096",
                                   "0\r\n",
                                   "C 0 1073742336 4096",
                                   "9\r\n"};
        QTest::newRow("compare") << D{"M 1 1073742336 4",
                                      "13\r\n",
                                      "M 512 1073742336 6",
                                      "6\r\n",
                                      "M 99999996 1073742336 4",
                                      "14\r\n",
                                      "M 512 1073742336 4",
                                      "10\r\n0\r\n",
                                      "M 1073742336 1073742336 512",
                                      "0\r\n"};
        QTest::newRow("blank check sees the boot vectors")
            << D{"I 1 7", "0\r\n", "I 0 0", "8\r\n0\r\n3852464152\r\n"};
        QTest::newRow("read refusals")
            << D{"R 2 4", "13\r\n", "R 0 5", "6\r\n", "R 40000 4", "14\r\n"};
        QTest::newRow("go") << D{"U 59726", "0\r\n",  "G 0 X",        "12\r\n",
                                 "G 2 A",   "13\r\n", "G 99999996 A", "14\r\n"};
    }
    void commandsAndTheirRefusals() {
        QFETCH(QList<QByteArray>, dialogue);
        SimProcess sim({"--no-pace", "--start", "isp"});
        QVERIFY(sim.started());
        Host host(sim.link());
        QVERIFY(host.synchronise());
        for (qsizetype i = 0; i < dialogue.size(); i += 2)
            QCOMPARE(host.ask(dialogue[i], dialogue[i + 1]), dialogue[i + 1]);
    }

    // The boot loader takes the rate of the "?" it is sent, as near as its crystal allows; a
    // rate too far from any it can make garbles the line both ways, and it measures again.
    void theBootLoaderTakesTheRateOfItsQuestion_data() {
        QTest::addColumn<QString>("crystal");
        QTest::addColumn<int>("rate");
        QTest::addColumn<bool>("understood");
        QTest::newRow("10 MHz, 19200") << "10000" << int(B19200) << true;
        QTest::newRow("10 MHz, 38400") << "10000" << int(B38400) << true;
        QTest::newRow("10 MHz, 57600") << "10000" << int(B57600) << false;
        QTest::newRow("11.0592 MHz, 57600") << "11059.2" << int(B57600) << true;
        QTest::newRow("11.0592 MHz, 38400") << "11059.2" << int(B38400) << false;
    }
    void theBootLoaderTakesTheRateOfItsQuestion() {
        QFETCH(QString, crystal);
        QFETCH(int, rate);
        QFETCH(bool, understood);
        SimProcess sim({"--no-pace", "--start", "isp", "--crystal-khz", crystal});
        QVERIFY(sim.started());
        Host host(sim.link(), speed_t(rate));
        QCOMPARE(host.synchronise(), understood);
        if (understood) {
            QCOMPARE(host.ask("J", "327441\r\n"), QByteArray("0\r\n327441\r\n"));
            return;
        }
        // Back at 9600: the first byte only ends the garbled synchronisation, the next "?" is
        // measured anew.
        host.setRate(B9600);
        host.send("?");
        host.read(100);
        QVERIFY(host.synchronise());
        QCOMPARE(host.ask("J", "327441\r\n"), QByteArray("0\r\n327441\r\n"));
    }

    void bSwitchesTheRateAfterItsAnswer() {
        SimProcess sim({"--no-pace", "--start", "isp"});
        QVERIFY(sim.started());
        Host host(sim.link());
        QVERIFY(host.synchronise());
        QCOMPARE(host.ask("B 38400 1", "0\r\n"), QByteArray("0\r\n"));  // still at 9600
        QVERIFY(host.ask("J", "327441\r\n", 300) != "0\r\n327441\r\n"); // the host lags
        host.setRate(B38400);
        host.send("\r\n"); // ends the garbled line the unit still holds
        host.read(100);
        QCOMPARE(host.ask("J", "327441\r\n"), QByteArray("0\r\n327441\r\n"));
    }

    void writingRamChecksTheSumAndResends() {
        SimProcess sim({"--no-pace", "--start", "isp"});
        QVERIFY(sim.started());
        Host host(sim.link());
        QVERIFY(host.synchronise());
        const QByteArray data = MakeImage(48, 7);
        QCOMPARE(host.ask("W 1073742336 48", "0\r\n"), QByteArray("0\r\n"));
        host.send(UuLine(data.left(45)) + "\r\n" + UuLine(data.mid(45)) + "\r\n");
        QCOMPARE(host.ask(QByteArray::number(ByteSum(data) + 1), "\r\n"), QByteArray("RESEND\r\n"));
        // A pad group after the declared bytes is ignored; space and grave accent both mean 0.
        QByteArray last = UuLine(data.mid(45) + QByteArray(3, '\0'));
        last[0] = char(32 + 3);
        host.send(UuLine(data.left(45)).replace('`', ' ') + "\r\n" + last + "\r\n");
        QCOMPARE(host.ask(QByteArray::number(ByteSum(data)), "\r\n"), QByteArray("OK\r\n"));
        QCOMPARE(readMemory(host, Ram, 48), data);
        // RAM and flash differ until the block is copied.
        QCOMPARE(host.ask("M 0 1073742336 48", "\r\n"), QByteArray("10\r\n0\r\n"));
    }

    // A write over the boot loader's own RAM is not refused, but the data overwrite what it
    // runs on: it is heard no more. The RAM above its variables and below its stack is free.
    void aWriteOverTheBootLoadersOwnRamSilencesIt_data() {
        QTest::addColumn<QByteArray>("write");
        QTest::addColumn<bool>("heardAfter");
        QTest::newRow("a sector at 0x40000200") << QByteArray("W 1073742336 4096") << true;
        QTest::newRow("into its variables") << QByteArray("W 1073742080 512") << false;
        QTest::newRow("into its stack") << QByteArray("W 1073749504 256") << false;
    }
    void aWriteOverTheBootLoadersOwnRamSilencesIt() {
        QFETCH(QByteArray, write);
        QFETCH(bool, heardAfter);
        SimProcess sim({"--no-pace", "--start", "isp"});
        QVERIFY(sim.started());
        Host host(sim.link());
        QVERIFY(host.synchronise());
        QCOMPARE(host.ask(write, "0\r\n"), QByteArray("0\r\n"));
        host.send("\x1b");
        host.send("J\r\n");
        QCOMPARE(host.read(300).contains("327441"), heardAfter);
    }

    void escEndsADataPhase() {
        SimProcess sim({"--no-pace", "--start", "isp"});
        QVERIFY(sim.started());
        Host host(sim.link());
        QVERIFY(host.synchronise());
        QCOMPARE(host.ask("W 1073742336 512", "0\r\n"), QByteArray("0\r\n"));
        host.send(UuLine(fill(45, 1)) + "\r\n");
        host.send("\x1b");
        QCOMPARE(host.read(100), QByteArray()); // nothing answers the ESC
        QCOMPARE(host.ask("J", "327441\r\n"), QByteArray("0\r\n327441\r\n"));
        QCOMPARE(readMemory(host, Ram, 4), QByteArray(4, '\0'));
    }

    void flashBitsOnlyFallAndBlockZeroIsHiddenByTheVectors() {
        SimProcess sim({"--no-pace", "--start", "isp"});
        QVERIFY(sim.started());
        Host host(sim.link());
        QVERIFY(host.synchronise());
        QCOMPARE(host.ask("U 59726", "\r\n"), QByteArray("0\r\n"));
        QVERIFY(writeRam(host, Ram, fill(512, '\x0F')));
        for (const char* copy : {"C 4096 1073742336 512", "C 0 1073742336 512"}) {
            QCOMPARE(host.ask("P 0 1", "\r\n"), QByteArray("0\r\n"));
            QCOMPARE(host.ask(copy, "\r\n"), QByteArray("0\r\n"));
        }
        QVERIFY(writeRam(host, Ram, fill(512, '\xF0')));
        QCOMPARE(host.ask("P 1 1", "\r\n"), QByteArray("0\r\n"));
        QCOMPARE(host.ask("C 4096 1073742336 512", "\r\n"), QByteArray("0\r\n"));
        QCOMPARE(readMemory(host, 4096, 8), QByteArray(8, '\0')); // 0x0F AND 0xF0
        QCOMPARE(host.ask("M 4096 1073742336 512", "0\r\n"), QByteArray("10\r\n0\r\n"));
        // Block 0: written, but its first 64 bytes read as the boot vectors.
        QVERIFY(writeRam(host, Ram, fill(512, '\x0F')));
        QCOMPARE(host.ask("M 0 1073742336 512", "0\r\n"), QByteArray("10\r\n0\r\n"));
        QCOMPARE(host.ask("M 64 1073742400 448", "\r\n"), QByteArray("0\r\n"));
        QCOMPARE(host.ask("I 1 1", "\r\n", 200).left(3), QByteArray("8\r\n"));
        const QByteArray flash = sim.dump();
        QCOMPARE(flash.left(512), fill(512, '\x0F'));
        QCOMPARE(flash.mid(4096, 512), fill(512, '\0'));
    }

    void theHostMayCloseAndReopenThePort() {
        SimProcess sim({"--no-pace", "--start", "isp"});
        QVERIFY(sim.started());
        Host host(sim.link());
        QVERIFY(host.synchronise());
        for (int i = 0; i < 5; ++i) {
            host.close();
            QVERIFY(host.open(sim.link()));
            QCOMPARE(host.ask("J", "327441\r\n"), QByteArray("0\r\n327441\r\n"));
        }
    }

    // A generic LPC2000 programmer: echo left on, 4 KiB a write, the stock unlock code.
    void aGenericProgrammerWritesAndVerifiesAWholeImage() {
        SimProcess sim({"--no-pace", "--start", "isp", "--unlock-code", "23130", "--exit-after"});
        QVERIFY(sim.started());
        Host host(sim.link());
        QVERIFY(host.synchronise(false));
        QCOMPARE(host.ask("J", "327441\r\n"), QByteArray("J\r0\r\n327441\r\n\n"));
        QCOMPARE(host.ask("U 23130", "0\r\n"), QByteArray("U 23130\r0\r\n\n"));
        QCOMPARE(code(host.ask("P 0 7", "0\r\n")), 0);
        QCOMPARE(host.ask("E 0 7", "0\r\n", 3000), QByteArray("E 0 7\r0\r\n\n"));
        const QByteArray image = MakeImage(32768, 3);
        for (int sector = 7; sector >= 0; --sector) {
            const QByteArray address = QByteArray::number(sector * 4096);
            QVERIFY(writeRam(host, 0x40000000 + 1024, image.mid(sector * 4096, 4096), true));
            host.read(50);
            const QByteArray s = QByteArray::number(sector);
            QCOMPARE(code(host.ask("P " + s + " " + s, "0\r\n")), 0);
            QCOMPARE(code(host.ask("C " + address + " 1073742848 4096", "0\r\n")), 0);
            const QByteArray from = QByteArray::number(sector == 0 ? 64 : sector * 4096);
            const QByteArray ram = QByteArray::number(0x40000000 + 1024 + (sector == 0 ? 64 : 0));
            const QByteArray count = sector == 0 ? "4032" : "4096";
            QCOMPARE(code(host.ask("M " + from + " " + ram + " " + count, "0\r\n")), 0);
        }
        QVERIFY(sim.waitForExit(3000)); // --exit-after: the update is complete
        QCOMPARE(sim.dump(), image);
        QVERIFY(sim.summary().contains("valid image: yes"));
    }

    void commandFaults_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QList<QByteArray>>("dialogue");
        using D = QList<QByteArray>;
        QTest::newRow("ignore the first J")
            << QStringList{"--ignore", "J:1"} << D{"J", "", "J", "0\r\n327441\r\n"};
        QTest::newRow("answer the second K with 11")
            << QStringList{"--fail", "K:2:11"}
            << D{"K", "0\r\n2\r\n1\r\n", "K", "11\r\n", "K", "0\r\n2\r\n1\r\n"};
        QTest::newRow("a wrong part") << QStringList{"--part-id", "1"} << D{"J", "0\r\n1\r\n"};
    }
    void commandFaults() {
        QFETCH(QStringList, arguments);
        QFETCH(QList<QByteArray>, dialogue);
        SimProcess sim(QStringList{"--no-pace", "--start", "isp"} + arguments);
        QVERIFY(sim.started());
        Host host(sim.link());
        QVERIFY(host.synchronise());
        for (qsizetype i = 0; i < dialogue.size(); i += 2)
            QCOMPARE(
                host.ask(dialogue[i], dialogue[i + 1].isEmpty() ? "never" : dialogue[i + 1], 300),
                dialogue[i + 1]);
    }

    void aFailedCopyChangesNothing() {
        SimProcess sim({"--no-pace", "--start", "isp", "--fail", "C:1:9"});
        QVERIFY(sim.started());
        Host host(sim.link());
        QVERIFY(host.synchronise());
        host.ask("U 59726", "\r\n");
        QVERIFY(writeRam(host, Ram, fill(512, 0)));
        host.ask("P 0 0", "\r\n");
        QCOMPARE(host.ask("C 512 1073742336 512", "\r\n"), QByteArray("9\r\n"));
        QCOMPARE(sim.dump(), fill(32768, '\xFF'));
    }

    void theCableVanishesForGood() {
        SimProcess sim({"--no-pace", "--start", "isp", "--vanish-after", "2"});
        QVERIFY(sim.started());
        Host host(sim.link());
        QVERIFY(host.synchronise()); // A 0 is the first command
        QCOMPARE(host.ask("J", "327441\r\n"), QByteArray("0\r\n327441\r\n"));
        host.send("K\r\n");
        QCOMPARE(host.read(300), QByteArray());
        host.close();
        QVERIFY(!host.open(sim.link())); // like an adapter that was pulled
    }

    // A fixture of units plugged in one after another: each starts in its firmware with the
    // flash it was given and keeps its own; removed, the line falls silent.
    void aFixtureHoldsOneUnitAfterAnother_data() {
        QTest::addColumn<bool>("vanish");
        QTest::newRow("the device stays") << false;
        QTest::newRow("the device goes with the unit") << true;
    }
    void aFixtureHoldsOneUnitAfterAnother() {
        QFETCH(bool, vanish);
        QTemporaryDir dir;
        const QByteArray old = MakeImage(4096, 5);
        QVERIFY(WriteFile(dir.filePath("old"), old));
        QStringList arguments{"--no-pace",     "--units",          "2", "--faulty-unit", "2",
                              "--flash-image", dir.filePath("old")};
        if (vanish) arguments << "--vanish-with-unit";
        SimProcess sim(arguments);
        QVERIFY(sim.started());
        {
            Host host(sim.link());
            host.send("[FLASH]");
            QCOMPARE(host.read(500, "\r"), QByteArray("(FLASH)\r"));
            QTest::qWait(HandoverMs);
            QVERIFY(host.synchronise());
            QCOMPARE(host.ask("U 59726", "\r\n"), QByteArray("0\r\n"));
            QCOMPARE(host.ask("P 0 0", "\r\n"), QByteArray("0\r\n"));
            QCOMPARE(host.ask("E 0 0", "\r\n"), QByteArray("0\r\n"));
            sim.removeUnit();
            QTRY_VERIFY(transcribed(sim, "removed"));
            if (vanish) {
                QTRY_VERIFY(!QFile::exists(sim.link()));
            } else {
                QCOMPARE(host.ask("J", "\r\n", 300), QByteArray()); // nobody there
            }
        }
        sim.plugNextUnit();
        QTRY_VERIFY(transcribed(sim, "plugged"));
        QTRY_VERIFY(QFile::exists(sim.link()));
        Host host(sim.link());
        host.send("?"); // the new unit runs its firmware
        QCOMPARE(host.read(200), QByteArray());
        host.send("[FLASH]");
        QCOMPARE(host.read(500, "\r"), QByteArray("(FLASH)\r"));
        QTest::qWait(HandoverMs);
        QVERIFY(host.synchronise());
        QCOMPARE(host.ask("J", "1\r\n"), QByteArray("0\r\n1\r\n")); // the faulty one
        QCOMPARE(sim.dump(1), fill(4096, '\xFF') + fill(28672, '\xFF'));
        QCOMPARE(sim.dump(2).left(4096), old);
        QVERIFY(sim.summary().contains("unit 2: "));
    }

    void lineFaultsFollowTheSeed_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("intact");
        QTest::newRow("none") << QStringList() << true;
        QTest::newRow("dropped") << QStringList{"--tx-drop", "0.3"} << false;
        QTest::newRow("corrupted") << QStringList{"--tx-corrupt", "0.3"} << false;
        QTest::newRow("noise") << QStringList{"--noise", "0.3"} << false;
    }
    void lineFaultsFollowTheSeed() {
        QFETCH(QStringList, arguments);
        QFETCH(bool, intact);
        QList<QByteArray> replies;
        for (int run = 0; run < 2; ++run) {
            SimProcess sim(QStringList{"--no-pace", "--start", "isp", "--seed", "42"} + arguments);
            QVERIFY(sim.started());
            Host host(sim.link());
            host.send("?");
            replies << host.read(300);
        }
        QCOMPARE(replies[0], replies[1]); // the same seed, the same faults
        QCOMPARE(replies[0] == "Synchronized\r\n", intact);
    }

    void corruptedInputIsNotUnderstood() {
        SimProcess sim({"--no-pace", "--start", "isp", "--rx-corrupt", "1"});
        QVERIFY(sim.started());
        Host host(sim.link());
        host.send("????????");
        QCOMPARE(host.read(200), QByteArray());
    }

    void aPacedLineTakesItsTime_data() {
        QTest::addColumn<int>("speed");
        QTest::addColumn<double>("rate");
        QTest::newRow("9600") << int(B9600) << 9600.0;
        QTest::newRow("38400") << int(B38400) << 38400.0;
    }
    void aPacedLineTakesItsTime() {
        QFETCH(int, speed);
        QFETCH(double, rate);
        SimProcess sim({"--start", "isp"});
        QVERIFY(sim.started());
        Host host(sim.link(), speed_t(speed));
        QVERIFY(host.synchronise());
        // 512 bytes as 12 lines and their checksum, about 760 bytes: 0.79 s at 9600 bit/s.
        const QByteArray block = MakeImage(512, 9);
        QCOMPARE(host.ask("W 1073742336 512", "\r\n"), QByteArray("0\r\n"));
        QByteArray text;
        for (int i = 0; i < 512; i += 45)
            text += UuLine(block.mid(i, 45)) + "\r\n";
        const QByteArray checksum = QByteArray::number(ByteSum(block)) + "\r\n";
        QElapsedTimer clock;
        clock.start();
        host.send(text + checksum);
        QCOMPARE(host.read(5000, "OK\r\n"), QByteArray("OK\r\n"));
        const double expected = double(text.size() + checksum.size() + 4) * 10 / rate * 1000;
        qInfo("%lld ms for %.1f ms of line time", clock.elapsed(), expected);
        // Never faster than the line; how close it comes to it is the benchmark's to measure,
        // since a busy machine may only make it slower.
        QVERIFY2(
            clock.elapsed() >= expected * 0.98,
            qPrintable(QString("%1 ms for %2 ms of line time").arg(clock.elapsed()).arg(expected)));
    }
};

QTEST_GUILESS_MAIN(TestSim)
#include "tst_sim.moc"
