#pragma once

#include <QJsonObject>
#include <QList>
#include <QStringList>

#include <functional>
#include <memory>

#include "fakeasker.h"
#include "testenv.h"

class TForm1;
namespace Ui {
class TForm1;
}

// The window of one run, as the tests, the fault campaign's runner and the benchmark use it:
// shown, its questions answered by a FakeAsker, its COM1 the given device (a simulated unit's
// link, or a bare pseudo-terminal) for as long as the fixture lives.
class WindowFixture {
public:
    explicit WindowFixture(const QString& device, QList<bool> answers = {});
    ~WindowFixture();

    TForm1& window() const { return *m_window; }
    const Ui::TForm1& ui() const;
    FakeAsker& asker() const { return *m_asker; }

    QStringList log() const;
    bool logHas(const QString& line) const { return log().contains(line); }
    void setFlashCommand(bool on);
    // Presses "Start Programming" as a user does; returns when the run has ended.
    void press();
    bool controlsEnabled() const;
    // Closes the window as the user would, as soon as `when` holds during the run.
    void closeWhen(std::function<bool()> when);
    // What the window shows now, as one JSON object: lit, log, status, controls, portOpen,
    // inProgress, messageBoxes.
    QJsonObject outcome() const;

private:
    EnvGuard m_com1;
    std::unique_ptr<TForm1> m_window;
    FakeAsker* m_asker = nullptr;
};
