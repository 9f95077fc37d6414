#pragma once

#include <QByteArray>
#include <QString>

// What the update run shows and reads on the window. The run talks to the window only through
// this, so it stays free of widgets.
class RunView {
public:
    virtual ~RunView() = default;

    // Appends an entry to the log; an entry ending in "\r\n" shows as its line and an empty one.
    virtual void AddLogLine(const QByteArray& entry) = 0;
    // Empties the log and shows it empty at once.
    virtual void ClearLog() = 0;
    virtual void SetStatus(const QString& status) = 0;
    virtual void SetLed(bool lit) = 0;
    // Button, port list and its caption.
    virtual void SetControlsEnabled(bool enabled) = 0;
    // Image progress: sets the bar (limited to 0..100) and shows its position as a percentage.
    virtual void ShowProgress(double percent) = 0;
    // Puts the bar back to 0 and leaves the percentage as it is.
    virtual void ResetProgressBar() = 0;
    virtual bool SendFlashCommand() const = 0;
};
