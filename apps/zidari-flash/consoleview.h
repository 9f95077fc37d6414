#pragma once

#include <QString>

#include <cstdio>

#include "fixtureview.h"
#include "runrecord.h"
#include "runview.h"

// The run's face on a terminal or in a log file: the window's log lines go to standard output as
// they come. On a terminal a progress line below them shows the image percentage and the reply
// countdown; each log line first clears it, so the two never run into each other. Redirected,
// the output holds the log lines alone, without control characters.
class ConsoleView : public FixtureView {
public:
    ConsoleView(std::FILE* out, std::FILE* err);

    void AddLogLine(const QByteArray& entry) override;
    void ClearLog() override {}
    void SetStatus(const QString&) override {}
    void SetLed(bool) override {}
    void SetControlsEnabled(bool) override {}
    void ShowProgress(double percent) override;
    void ResetProgressBar() override {}
    void ShowCountdown(int percentLeft) override;
    void ShowPortTrouble(int comNumber, const QString& device, const QString& reason) override;
    void RunEnded(const RunRecord& record) override;
    // A station's cycle, for the operator: notes while it waits, a verdict line per unit.
    void ShowAdapterAway(const QString& port) override;
    void ShowPortBusy(const QString& port, const QString& reason) override;
    void ShowVerdict(const UnitVerdict& verdict) override;
    void ShowTakeOut(int unit, const QString& port) override;
    void ShowUnitGone(int unit) override;

    bool isTerminal() const { return m_terminal; }
    // Warns on standard error for each place that did not take a run's record.
    // `alsoIn`: where the record went after it was kept, when it did (the records database).
    void WarnIfUnkept(const RecordSink::Kept& kept, const QString& alsoIn = {});
    // A line of the program's own, between the log lines; control characters in it are shown,
    // never sent to the terminal (see Harmless).
    void Say(const QString& line);
    // How things stand, for a person at a terminal: shown where the progress line goes, until
    // the next line replaces it. Redirected, it shows nothing: a log file gets no repeats.
    void Note(const QString& note);

private:
    // Writes `line` and its line end as it is.
    void write(const QString& line);
    void drawProgress();
    void eraseProgress();

    std::FILE* m_out;
    std::FILE* m_err;
    bool m_terminal;
    bool m_progressShown = false;
    int m_percent = 0;
    int m_countdown = 0;
    bool m_noting = false; // a note stands where the progress line goes
    QString m_portTrouble; // the last reason a station's port would not open, said once
};
