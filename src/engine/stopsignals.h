#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QString>

#include <memory>

// "SIGINT" for SIGINT, and so on.
QString SignalName(int signal);

// The signals that stop zidari-flash and zidari-board: SIGINT (Ctrl-C), SIGTERM, SIGHUP (its
// terminal or session closed) and SIGPIPE (the reader of its output went away; the board lets
// that one pass, its output being a journal only). None of them
// ends the process where it stands: each reaches the event loop as stopRequested(), so that a
// run under way is stopped as a confirmed close of the window stops it, and its record is kept.
class StopSignals : public QObject {
    Q_OBJECT

public:
    StopSignals();
    ~StopSignals() override;

    // The first signal that came, 0 while none did.
    int first() const { return m_first; }

signals:
    void stopRequested(int signal);

private:
    void take();

    std::unique_ptr<QSocketNotifier> m_notifier;
    int m_first = 0;
};
