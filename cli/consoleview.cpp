/*
 * Writes a run's log, warnings and one redrawn progress line to two C streams: ordinary lines to
 * the output, trouble to the error stream. The progress bar and waiting notes appear only on a
 * terminal. Each printed line first erases them, so text never lands inside a half-drawn bar.
 * m_progressShown tells whether that line is on screen, and m_noting whether it is a note that
 * countdowns must leave alone.
 */
#include "consoleview.h"

#include <QtGlobal>

#include <unistd.h>

// Whether the output is a terminal is decided once; piped or redirected output never gets the bar
// or notes.
ConsoleView::ConsoleView(std::FILE* out, std::FILE* err)
    : m_out(out), m_err(err), m_terminal(::isatty(::fileno(out)) == 1) {}

void ConsoleView::AddLogLine(const QByteArray& entry) {
    for (const QString& line : LogLines(entry))
        Say(line);
}

// The progress line has done its work.
void ConsoleView::RunEnded(const RunRecord&) {
    eraseProgress();
    // With the percent back at 0 and nothing shown, the next run's countdown draws nothing until
    // ShowProgress gives a value.
    m_percent = 0;
}

void ConsoleView::WarnIfUnrecorded(const RunHistory& history) {
    if (history.Error().isEmpty()) return;
    eraseProgress();
    std::fprintf(m_err, "zidari-flash: warning: the run was not recorded in %s: %s\n",
                 qPrintable(history.Path()), qPrintable(history.Error()));
    std::fflush(m_err);
}

void ConsoleView::Say(const QString& line) {
    eraseProgress();
    std::fprintf(m_out, "%s\n", line.toLocal8Bit().constData());
    std::fflush(m_out);
}

void ConsoleView::Note(const QString& note) {
    // The note has no newline, so it counts as the shown line and the next Say or redraw erases
    // it.
    if (!m_terminal) return;
    eraseProgress();
    std::fprintf(m_out, "%s", note.toLocal8Bit().constData());
    std::fflush(m_out);
    m_progressShown = m_noting = true;
}

void ConsoleView::ShowWaiting(const QString& what) {
    // An empty name means the wait is over, and only the note is erased.
    if (what.isEmpty())
        eraseProgress();
    else
        Note(QStringLiteral("waiting for %1 ...").arg(what));
}

void ConsoleView::ShowProgress(double percent) {
    m_percent = ShownPercent(percent);
    drawProgress();
}

void ConsoleView::ShowCountdown(int percentLeft) {
    if (m_noting) return; // the note says more than a countdown would
    // A wait polls every few milliseconds; redraw only what a reader can see change.
    if (percentLeft == m_countdown && m_progressShown) return;
    m_countdown = percentLeft;
    // A countdown alone draws nothing until image progress has started or the bar is already up.
    if (m_progressShown || m_percent > 0) drawProgress();
}

void ConsoleView::ShowPortTrouble(int comNumber, const QString& device, const QString& reason) {
    if (reason.isEmpty()) return;
    eraseProgress();
    std::fprintf(m_err, "zidari-flash: %s: %s\n",
                 PortName(comNumber, device).toLocal8Bit().constData(),
                 reason.toLocal8Bit().constData());
    std::fflush(m_err);
}

void ConsoleView::drawProgress() {
    if (!m_terminal) return;
    constexpr int Width = 20;
    // The countdown is rounded to 20 cells: 37 gives (740 + 50) / 100 = 7 '#' and 13 '.'.
    const int filled = (m_countdown * Width + 50) / 100;
    std::fprintf(m_out, "\r\033[Kimage %3d%%  reply %s%s", m_percent,
                 QByteArray(filled, '#').constData(), QByteArray(Width - filled, '.').constData());
    std::fflush(m_out);
    m_progressShown = true;
}

void ConsoleView::eraseProgress() {
    // m_noting is cleared even when nothing is on screen, so countdowns may draw again.
    m_noting = false;
    if (!m_progressShown) return;
    std::fprintf(m_out, "\r\033[K");
    m_progressShown = false;
}
