#include "boardlog.h"

#include "harmless.h"
#include "line.h"

BoardLog::BoardLog(const Line& line, std::FILE* out, QObject* parent)
    : QObject(parent), m_line(line), m_out(out), m_writer(new QObject) {
    m_writer->moveToThread(&m_thread);
    connect(&m_thread, &QThread::finished, m_writer, &QObject::deleteLater);
    m_thread.setObjectName(QStringLiteral("board log"));
    m_thread.start();
    gateChanged();
    for (int i = 0; i < line.fixtureCount(); ++i) {
        m_said << QString();
        fixtureChanged(i);
    }
    connect(&line, &Line::gateChanged, this, &BoardLog::gateChanged);
    connect(&line, &Line::fixtureChanged, this, &BoardLog::fixtureChanged);
}

BoardLog::~BoardLog() {
    // Queued behind every line still to be written.
    QMetaObject::invokeMethod(
        m_writer, [this] { m_thread.quit(); }, Qt::QueuedConnection);
    m_thread.wait();
}

void BoardLog::gateChanged() {
    const QString& message = m_line.gateMessage();
    if (message == m_gateSaid) return;
    m_gateSaid = message;
    write(QStringLiteral("%1: %2").arg(m_line.config().name, message));
}

void BoardLog::fixtureChanged(int index) {
    const FixtureStatus& status = m_line.status(index);
    const QString words = status.words();
    if (words == m_said[index]) return;
    m_said[index] = words;
    QString text = QStringLiteral("%1: %2").arg(m_line.fixture(index).name, words);
    if (!status.detail.isEmpty()) text += QStringLiteral(" (%1)").arg(status.detail);
    write(text);
}

void BoardLog::write(const QString& text) {
    // A line of the log for each change, whatever its words hold: a line break or an escape
    // code in a reason or a name is shown, never acted on.
    QMetaObject::invokeMethod(
        m_writer,
        [out = m_out, line = Harmless(text).toUtf8() + '\n'] {
            std::fwrite(line.constData(), 1, size_t(line.size()), out);
            std::fflush(out);
        },
        Qt::QueuedConnection);
}
