#pragma once

#include <QByteArray>
#include <QTemporaryDir>

#include <memory>

// Serves the event loop for `ms` milliseconds, asleep between events: a benchmark that only
// polled would take a core from what it measures.
void ServeEvents(int ms);

// An environment variable set for as long as the guard lives, and given back as it was (set
// or not) when it goes, however the test that made it ends.
class EnvGuard {
public:
    EnvGuard(const char* name, const QByteArray& value);
    EnvGuard(const char* name, const QString& value) : EnvGuard(name, value.toLocal8Bit()) {}
    ~EnvGuard();
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    QByteArray m_name;
    bool m_wasSet;
    QByteArray m_old;
};

// HOME and XDG_STATE_HOME of the whole test program in a temporary folder of its own, so that
// no run a test makes writes into the history of whoever runs the tests.
class IsolatedHome {
public:
    IsolatedHome();
    QString path() const { return m_dir.path(); }
    // Where the program's runs leave their records now.
    QString historyPath() const;

private:
    QTemporaryDir m_dir;
    std::unique_ptr<EnvGuard> m_home, m_state;
};

// QTEST_MAIN and QTEST_GUILESS_MAIN with the home isolated first.
#define ZIDARI_TEST_MAIN_WITH(Application, TestObject)                                             \
    int main(int argc, char* argv[]) {                                                             \
        IsolatedHome home;                                                                         \
        Application app(argc, argv);                                                               \
        app.setAttribute(Qt::AA_Use96Dpi, true);                                                   \
        TestObject test;                                                                           \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return QTest::qExec(&test, argc, argv);                                                    \
    }
