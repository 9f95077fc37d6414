#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QThread>

#include <cstdio>

class Line;

// What the board shows, as lines of text for the line computer's journal and whoever watches the
// line from afar: the gate's message after the line's name ("Line 2: RECALLED: the image ...")
// and each fixture's state after its own ("Fixture 2: RECALLED (Recalled by ann at 2026-05-04
// 09:12: resets on boards of revision C)"), as the log starts and each time they change. The
// words are the board's own; a unit's progress is no change of state. Written on a thread of
// the log's own: an output that is slow to take them never holds up the window.
class BoardLog : public QObject {
    Q_OBJECT

public:
    // `out` must outlive the log; each line is flushed as it is written.
    BoardLog(const Line& line, std::FILE* out, QObject* parent = nullptr);
    // Writes every line still on its way, then ends its thread.
    ~BoardLog() override;

private:
    void gateChanged();
    void fixtureChanged(int index);
    void write(const QString& text);

    const Line& m_line;
    std::FILE* const m_out;
    QString m_gateSaid; // the gate's message as last written
    QStringList m_said; // each fixture's state, in words, as last written
    QThread m_thread;
    QObject* m_writer; // lives there
};
