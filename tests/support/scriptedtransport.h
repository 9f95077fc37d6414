#pragma once

#include <QByteArray>
#include <QList>
#include <QRegularExpression>
#include <QString>

#include <functional>
#include <optional>

#include "comport.h"
#include "replymatch.h"
#include "runtransport.h"
#include "updatestate.h"

// A boot loader as a table of its answers, behind the run's own transport: the run's protocol
// in memory, with no port, no process and no wait. Whatever the run sends is kept, one unit a
// call (a command, an answer, a data line, a checksum line, an ESC), as a unit on a real line
// would hear it (a line at a time); each unit is answered from the first row whose pattern it
// matches, the row's answers taken in turn and the last one again and again (an empty answer:
// silence). A wait finds its reply in what has been answered, at once, or fails at once: a budget
// is never waited out.
class ScriptedTransport : public RunTransport {
public:
    struct Row {
        QRegularExpression sent;
        QList<QByteArray> answers;
        int taken = 0;
    };

    explicit ScriptedTransport(UpdateState& state) : m_state(state) { m_rows = BootLoader(); }

    // A healthy LPC2103 boot loader with echo off, and a unit that hands over.
    static QList<Row> BootLoader() {
        const auto row = [](const char* pattern, QList<QByteArray> answers) {
            return Row{QRegularExpression(QString::fromLatin1(pattern)), std::move(answers)};
        };
        return {row(R"(^\[FLASH\]$)", {"(FLASH)\r"}), row(R"(^\?$)", {"Synchronized\r\n"}),
                row(R"(^Synchronized\r\n$)", {"OK\r\n"}), row(R"(^K\r\n$)", {"0\r\n2\r\n1\r\n"}),
                row(R"(^J\r\n$)", {"0\r\n327441\r\n"}),
                row(R"(^[AUPEIWCM] [0-9 ]+\r\n$)", {"0\r\n"}),
                // The crystal's frequency, and each data group's sum.
                row(R"(^[0-9]+\r\n$)", {"OK\r\n"})};
    }
    // A row before the others: `sent` is answered so from now on.
    void answer(const QString& sent, const QList<QByteArray>& answers) {
        m_rows.prepend(Row{QRegularExpression(sent), answers});
    }

    // What the unit heard, a unit a call.
    QList<QByteArray> wire;
    // Called after every unit sent, with it: a test pulls the adapter or stops the run here.
    std::function<void(const QByteArray&)> onSent;
    // The port: whether its device is there, and why it will not open (none: it opens).
    bool present = true;
    std::optional<PortError> refusal;
    // The rates the port was set to, in order.
    QList<qint32> rates;
    int openings = 0;

    void SelectPort(int comNumber, const QString& device) override {
        m_comNumber = comNumber;
        m_device = device;
    }
    bool NamedByDevice() const override { return !m_device.isEmpty(); }
    int ComNumber() const override { return m_comNumber; }
    QString Device() const override {
        return m_device.isEmpty() ? QStringLiteral("/dev/scripted%1").arg(m_comNumber) : m_device;
    }
    bool Open() const override { return m_open; }
    void setOpen(bool open) override {
        if (!open) {
            m_open = false;
            return;
        }
        if (m_open) return;
        if (!present) throw PortError(PortError::Kind::NoSuchPort, QStringLiteral("not there"));
        if (refusal) throw *refusal;
        m_open = true;
        ++openings;
    }
    bool Present() const override { return present; }
    void setBaudRate(qint32 rate) override { rates << rate; }
    void Flush() override { m_answered.clear(); }
    void WriteChar(char c) override { write(QByteArray(1, c)); }

    void setWaiting(Link::Waiting) override {}
    void PumpDelay(std::uint32_t) override {}
    void SendCommand(const QByteArray& command) override {
        if (m_state.Failed || m_state.AbortRequested) return;
        m_state.LastCommand = command;
        SendAnswer(command);
    }
    void SendAnswer(const QByteArray& answer) override {
        if (m_state.Failed || m_state.AbortRequested) return;
        m_state.RxText.clear();
        write(answer);
    }
    bool WaitForReply(const QByteArray& expected, std::int32_t) override {
        if (m_state.Failed || m_state.AbortRequested) return false;
        arrive();
        const qsizetype end = ReplyEnd(m_state.RxText, expected);
        if (end < 0) return false;
        m_state.RxText.remove(0, end);
        return true;
    }
    bool Transact(const QByteArray& command, const QByteArray& expected,
                  std::int32_t budget) override {
        for (int attempt = 0; attempt < 3; ++attempt) {
            SendCommand(command);
            if (WaitForReply(expected, budget)) return true;
        }
        return false;
    }
    bool WaitForLines(int count, QList<QByteArray>& lines, std::int32_t) override {
        lines.clear();
        if (m_state.Failed || m_state.AbortRequested) return false;
        arrive();
        qsizetype end = -1;
        for (int n = 0; n < count; ++n)
            if ((end = m_state.RxText.indexOf('\n', end + 1)) < 0) return false;
        for (const QByteArray& line : m_state.RxText.left(end + 1).split('\n').mid(0, count))
            lines << (line.endsWith('\r') ? line.chopped(1) : line);
        m_state.RxText.remove(0, end + 1);
        return true;
    }
    void Interrupt() override {}

private:
    // The unit hears what is written a line at a time; a text without a line end ("?",
    // "[FLASH]", an ESC) is one unit of its own.
    void write(const QByteArray& text) {
        // A pulled adapter takes its device with it, open or not.
        if (!present) throw PortError(PortError::Kind::NoSuchPort);
        if (!m_open) throw PortError(PortError::Kind::NotOpen);
        for (qsizetype at = 0; at < text.size();) {
            const qsizetype end = text.indexOf('\n', at);
            const QByteArray unit = text.mid(at, end < 0 ? -1 : end + 1 - at);
            at += unit.size();
            hear(unit);
        }
    }
    void hear(const QByteArray& unit) {
        wire << unit;
        for (Row& row : m_rows)
            if (row.sent.match(QString::fromLatin1(unit)).hasMatch()) {
                m_answered += row.answers.value(std::min(row.taken++, int(row.answers.size()) - 1));
                break;
            }
        if (onSent) onSent(unit);
    }
    // What the unit answered reaches the run's received text, as its port would hand it on.
    void arrive() {
        if (!m_open || !present) return;
        m_state.RxText += m_answered;
        m_answered.clear();
    }

    UpdateState& m_state;
    QList<Row> m_rows;
    QByteArray m_answered;
    int m_comNumber = 1;
    QString m_device;
    bool m_open = false;
};
