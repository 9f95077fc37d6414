/*
 * Implements the environment guards and the isolated home. EnvGuard records whether a variable was
 * set, and its value, before overwriting it, then restores or unsets it on destruction.
 * IsolatedHome points HOME and XDG_STATE_HOME into its temporary folder.
 */
#include "testenv.h"

#include <QDir>
#include <QEventLoop>
#include <QTimer>

void ServeEvents(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

EnvGuard::EnvGuard(const char* name, const QByteArray& value)
    : m_name(name), m_wasSet(qEnvironmentVariableIsSet(name)), m_old(qgetenv(name)) {
    qputenv(name, value);
}

EnvGuard::~EnvGuard() {
    if (m_wasSet)
        qputenv(m_name.constData(), m_old);
    else
        qunsetenv(m_name.constData());
}

IsolatedHome::IsolatedHome() {
    // Only the home folder is made here; the state folder is left to whoever writes into it first.
    QDir(m_dir.path()).mkpath("home");
    m_home = std::make_unique<EnvGuard>("HOME", m_dir.filePath("home"));
    m_state = std::make_unique<EnvGuard>("XDG_STATE_HOME", m_dir.filePath("state"));
}

QString IsolatedHome::historyPath() const {
    return m_dir.filePath("state/zidari-update/history.jsonl");
}
