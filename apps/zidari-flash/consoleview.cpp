/*
 * Writes a fixture's runs as text: log lines and verdicts to one stream, warnings and errors to
 * another. On a terminal, decided once at construction, the last line of the output stream may be
 * an unfinished progress line or note, drawn with a carriage return and an erase-line sequence;
 * m_progressShown records that it is there. eraseProgress wipes it before anything else is
 * written, so whole lines never land in the middle of it. Redirected, drawProgress and Note write
 * nothing, so a log file holds only whole lines.
 */
#include "consoleview.h"

#include <QtGlobal>

#include "harmless.h"

#include <unistd.h>

ConsoleView::ConsoleView(std::FILE* out, std::FILE* err)
    : m_out(out), m_err(err), m_terminal(::isatty(::fileno(out)) == 1) {}

void ConsoleView::AddLogLine(const QByteArray& entry) {
    // Each line of an entry goes through Say, so the progress line is cleared first and control
    // characters are made harmless.
    for (const QString& line : LogLines(entry))
        Say(line);
}

// The progress line has done its work. An image that could not be read says why.
void ConsoleView::RunEnded(const RunRecord& record) {
    eraseProgress();
    // Reset so that a countdown after this run does not redraw the finished run's percentage.
    m_percent = 0;
    if (record.outcome == RunRecord::Outcome::ImageUnreadable) {
        std::fprintf(m_err, "zidari-flash: %s\n",
                     Harmless(record.result).toLocal8Bit().constData());
        std::fflush(m_err);
    }
}

void ConsoleView::WarnIfUnkept(const RecordSink::Kept& kept, const QString& alsoIn) {
    // A record every place took needs no warning.
    if (kept.complete()) return;
    eraseProgress();
    const QString troubles = Harmless(kept.troubles.join(QStringLiteral("; ")));
    // Three cases: the record reached only alsoIn, it reached nowhere, or it reached some places,
    // in which case each trouble gets its own line naming a place that missed it.
    if (kept.nowhere && !alsoIn.isEmpty())
        std::fprintf(m_err, "zidari-flash: warning: the run's record is in %s only: %s\n",
                     qPrintable(alsoIn), qPrintable(troubles));
    else if (kept.nowhere)
        std::fprintf(m_err, "zidari-flash: warning: the run was not recorded: %s\n",
                     qPrintable(troubles));
    else
        for (const QString& trouble : kept.troubles)
            std::fprintf(m_err, "zidari-flash: warning: the run's record is not in %s\n",
                         qPrintable(Harmless(trouble)));
    std::fflush(m_err);
}

void ConsoleView::ShowAdapterAway(const QString& port) {
    Note(QStringLiteral("waiting for %1 to be plugged in ...").arg(port));
}

// A port that will not open is tried again calmly; why is said on standard error once for each
// new reason (a log file shows it too), and on a terminal the note says it is being tried.
void ConsoleView::ShowPortBusy(const QString& port, const QString& reason) {
    // A port polled again with the same reason prints nothing more on standard error; a different
    // reason is printed once.
    if (reason != m_portTrouble) {
        m_portTrouble = reason;
        eraseProgress();
        std::fprintf(m_err, "zidari-flash: %s will not open (%s); trying it again every 2 s\n",
                     qPrintable(Harmless(port)), qPrintable(Harmless(reason)));
        std::fflush(m_err);
    }
    Note(QStringLiteral("%1 will not open (%2); trying again ...").arg(port, reason));
}

void ConsoleView::ShowVerdict(const UnitVerdict& verdict) {
    const RunRecord& record = verdict.record;
    QString line = QStringLiteral("unit %1: %2")
                       .arg(verdict.unit)
                       .arg(verdict.passed() ? QStringLiteral("FLASHED")
                                             : QStringLiteral("FAILED (%1)").arg(record.result));
    QString readBack;
    switch (record.readBack) {
    case RunRecord::ReadBack::Matched: readBack = QStringLiteral("read back"); break;
    case RunRecord::ReadBack::Differs: readBack = QStringLiteral("read back: differs"); break;
    case RunRecord::ReadBack::Unreadable: readBack = QStringLiteral("read back: unreadable"); break;
    case RunRecord::ReadBack::NotAsked:
    case RunRecord::ReadBack::NotReached: readBack = QStringLiteral("not read back"); break;
    }
    // For example, durationMs 12345 gives "12.3 s"; only the first eight characters of the stored
    // hash are shown.
    line += QStringLiteral(", %1 s, %2 bit/s, %3, image %4 bytes, SHA-256 %5")
                .arg(double(record.durationMs) / 1000, 0, 'f', 1)
                .arg(record.baudRate)
                .arg(readBack)
                .arg(record.imageSize)
                .arg(QString::fromLatin1(record.imageSha256.left(8)));
    // A failure calls the operator from across the line.
    eraseProgress();
    // The bell is added after Harmless, so it alone reaches the terminal, and only for a failure.
    write(Harmless(line) + (!verdict.passed() && m_terminal ? QStringLiteral("\a") : QString()));
    // With no alsoIn given, a record kept nowhere is reported as not recorded at all.
    WarnIfUnkept(verdict.kept);
}

void ConsoleView::ShowTakeOut(int unit, const QString& port) {
    // With the remembered reason cleared, the same reason is reported again if the port later
    // fails once more.
    m_portTrouble.clear(); // the port opened: a later trouble is news
    Note(QStringLiteral("unit %1 done: take it out of %2 ...").arg(unit).arg(port));
}

// A unit taken away only clears the note or progress line; nothing is printed.
void ConsoleView::ShowUnitGone(int) { eraseProgress(); }

void ConsoleView::Say(const QString& line) {
    eraseProgress();
    write(Harmless(line));
}

void ConsoleView::write(const QString& line) {
    std::fprintf(m_out, "%s\n", line.toLocal8Bit().constData());
    std::fflush(m_out);
}

void ConsoleView::Note(const QString& note) {
    if (!m_terminal) return;
    eraseProgress();
    // No line end: the note stands where the progress line goes, and the next eraseProgress wipes
    // it.
    std::fprintf(m_out, "%s", Harmless(note).toLocal8Bit().constData());
    std::fflush(m_out);
    // m_noting makes ShowCountdown leave the note standing until a line replaces it.
    m_progressShown = m_noting = true;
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
    // With the image at 0% and nothing on the line, a countdown alone draws no progress line.
    if (m_progressShown || m_percent > 0) drawProgress();
}

void ConsoleView::ShowPortTrouble(int comNumber, const QString& device, const QString& reason) {
    if (reason.isEmpty()) return;
    eraseProgress();
    std::fprintf(m_err, "zidari-flash: %s: %s\n",
                 Harmless(PortName(comNumber, device)).toLocal8Bit().constData(),
                 Harmless(reason).toLocal8Bit().constData());
    std::fflush(m_err);
}

void ConsoleView::drawProgress() {
    if (!m_terminal) return;
    constexpr int Width = 20;
    // Rounds to the nearest of 20 cells: 37 gives (740 + 50) / 100 = 7 marks and 13 dots.
    const int filled = (m_countdown * Width + 50) / 100;
    // The carriage return and erase-to-end sequence make each draw replace the last in place.
    std::fprintf(m_out, "\r\033[Kimage %3d%%  reply %s%s", m_percent,
                 QByteArray(filled, '#').constData(), QByteArray(Width - filled, '.').constData());
    std::fflush(m_out);
    m_progressShown = true;
}

void ConsoleView::eraseProgress() {
    // Any full line ends a standing note, so a countdown may draw again after it.
    m_noting = false;
    // When nothing was drawn, as always off a terminal, there is nothing to erase.
    if (!m_progressShown) return;
    std::fprintf(m_out, "\r\033[K");
    m_progressShown = false;
}
