/*
 * Runs the simulator as a child process, with its link, dump and transcript paths inside its own
 * temporary folder, and waits for the link to appear. The test drives it by signals: SIGUSR1 takes
 * the unit out, SIGUSR2 plugs the next one in, SIGHUP toggles the adapter. Every reader of the
 * dump, transcript or summary stops the process first, so its files and standard output are
 * complete. Once stop() has read non-empty output it keeps it, so later summaries return the same
 * text.
 */
#include "simprocess.h"

#include <QTest>

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QThread>

#include <csignal>
#include <sys/types.h>

QString SimulatorPath() { return QStringLiteral(ZIDARI_SIM_PATH); }

// Each occurrence gets its own flag: FailEach("SUM", 2, 3, 0) gives --fail SUM:2:0 --fail SUM:3:0;
// when first > last the list is empty.
QStringList FailEach(const QString& command, int first, int last, int code) {
    QStringList arguments;
    for (int n = first; n <= last; ++n)
        arguments << "--fail" << QStringLiteral("%1:%2:%3").arg(command).arg(n).arg(code);
    return arguments;
}

SimProcess::SimProcess(const QStringList& arguments) {
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    m_process.start(SimulatorPath(), QStringList{"--link", link(), "--dump", m_dir.filePath("dump"),
                                                 "--transcript", m_dir.filePath("transcript")} +
                                         arguments);
    if (!m_process.waitForStarted(5000)) return;
    // Polls every 5 ms for up to 5 s for the simulator to create its link, stopping early if the
    // process exits; started() is true only when the link exists.
    QDeadlineTimer deadline(5000);
    while (!deadline.hasExpired() && !QFileInfo::exists(link()) &&
           m_process.state() == QProcess::Running)
        QThread::msleep(5);
    m_started = QFileInfo::exists(link());
}

SimProcess::~SimProcess() { stop(); }

void SimProcess::stop() {
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        // terminate() sends SIGTERM, which lets the simulator finish writing its files; only after
        // 5 s without exit is it killed.
        if (!m_process.waitForFinished(5000)) m_process.kill();
        m_process.waitForFinished(1000);
    }
    if (m_summary.isEmpty()) m_summary = QString::fromLocal8Bit(m_process.readAllStandardOutput());
}

bool SimProcess::waitForExit(int ms) {
    return m_process.waitForFinished(ms) && m_process.exitStatus() == QProcess::NormalExit;
}

QString SimProcess::summary() {
    stop();
    return m_summary;
}

double SimProcess::floorSeconds() {
    const QRegularExpressionMatch m =
        QRegularExpression("([0-9.]+) s on the line, ([0-9.]+) s busy").match(summary());
    // "1.5 s on the line, 0.25 s busy" gives 1.75; a summary without that text gives 0, since
    // empty captures convert to 0.
    return m.captured(1).toDouble() + m.captured(2).toDouble();
}

QByteArray SimProcess::dump() {
    stop();
    QFile file(m_dir.filePath("dump"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A simulator that has ended has no process id: signalling 0 would reach our own group.
void SimProcess::removeUnit() {
    if (const pid_t pid = pid_t(m_process.processId()); pid > 0) ::kill(pid, SIGUSR1);
}
void SimProcess::swapUnit(int outMs) {
    removeUnit();
    QTest::qWait(outMs);
    plugNextUnit();
}

void SimProcess::toggleAdapter() {
    if (const pid_t pid = pid_t(m_process.processId()); pid > 0) ::kill(pid, SIGHUP);
}
void SimProcess::plugNextUnit() {
    if (const pid_t pid = pid_t(m_process.processId()); pid > 0) ::kill(pid, SIGUSR2);
}

QByteArray SimProcess::dump(int unit) {
    stop();
    QFile file(m_dir.filePath("dump." + QString::number(unit)));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QList<QJsonObject> ReadJsonLines(const QString& path) {
    QFile file(path);
    QList<QJsonObject> objects;
    if (!file.open(QIODevice::ReadOnly)) return objects;
    for (const QByteArray& line : file.readAll().split('\n'))
        if (!line.isEmpty()) objects << QJsonDocument::fromJson(line).object();
    return objects;
}

QList<QJsonObject> SimProcess::transcript() {
    stop(); // the last entry is written when the next begins, or at exit
    return ReadJsonLines(m_dir.filePath("transcript"));
}

QList<QByteArray> SimProcess::received() {
    QList<QByteArray> bytes;
    for (const QJsonObject& entry : transcript())
        bytes << entry.value("bytes").toString().toLatin1();
    return bytes;
}

int SimProcess::copies() const {
    QFile file(m_dir.filePath("transcript"));
    if (!file.open(QIODevice::ReadOnly)) return 0;
    // Reads the transcript while the simulator runs on, counting entries whose bytes begin with "C
    // ".
    return int(file.readAll().count("\"bytes\":\"C "));
}
