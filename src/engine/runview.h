#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <algorithm>
#include <cmath>

#include "runevents.h"

struct RunRecord;

// What the update run shows on its face, the window or the command line. The run talks to its
// face only through this, so it stays free of widgets and terminals alike; what a run is asked
// to do comes in with its options, never from here.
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
    // Percentage of the current reply wait's budget left, after every poll.
    virtual void ShowCountdown(int percentLeft) = 0;
    // Why the port of COM `comNumber` (0 when it was named by its device) would not open. The
    // log keeps its two designed lines; the face tells the reason where it does not change them.
    virtual void ShowPortTrouble(int comNumber, const QString& device, const QString& reason) = 0;
    // The run has entered `stage` (a block's number with RunStage::Block). A face that shows
    // where a run is goes by this, never by the log's words; the window's face shows its log
    // and status as they always were, and has no use for it.
    virtual void ShowStage(RunStage stage, int block) {
        Q_UNUSED(stage);
        Q_UNUSED(block);
    }
    // The run has ended, however it ended; `record` says how. Called once a run, last.
    virtual void RunEnded(const RunRecord& record) = 0;
};

// A port as a technician knows it: "COM3 (/dev/ttyUSB0)", "COM3" when no device is behind it,
// or the device alone when it was named without a COM number (0).
inline QString PortName(int comNumber, const QString& device) {
    if (comNumber <= 0) return device;
    const QString com = QStringLiteral("COM%1").arg(comNumber);
    return device.isEmpty() ? com : com + QStringLiteral(" (%1)").arg(device);
}

// The percentage a face shows for the image's progress: as the window's bar takes it, to the
// nearest whole number (an exact half to the even one), within 0 to 100.
inline int ShownPercent(double percent) {
    return int(std::nearbyint(std::clamp(percent, 0.0, 100.0)));
}

// How a log entry shows: a CR LF inside starts a new line, one at the end leaves an empty line.
inline QStringList LogLines(const QByteArray& entry) {
    QStringList lines;
    for (const QByteArray& line : entry.split('\n'))
        lines << QString::fromLatin1(line.endsWith('\r') ? line.chopped(1) : line);
    return lines;
}
