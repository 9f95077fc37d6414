#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

// zidari-flash as a production line runs it: a process with its image and its history in a
// folder of its own (and its XDG_STATE_HOME there too), the tests' and the benchmarks' one way
// to run it.
class FlashProcess {
public:
    // Writes `image` as DUZIZU.rad in the folder, unless it is null.
    explicit FlashProcess(const QByteArray& image);

    QString imagePath() const { return m_dir.filePath("DUZIZU.rad"); }
    QString historyPath() const { return m_dir.filePath("history.jsonl"); }
    QString folder() const { return m_dir.path(); }

    // The image and history options (where `arguments` give none), then `arguments`.
    QStringList arguments(const QStringList& arguments) const;
    // Runs to the end; the exit status, or -1 when it crashed or hung.
    int run(const QStringList& arguments);
    // Starts it and returns at once.
    void start(const QStringList& arguments);

    QStringList lines() const { return QString::fromLocal8Bit(out).split('\n'); }
    QList<QJsonObject> history() const;

    QProcess process;
    QByteArray out, err;

private:
    QTemporaryDir m_dir;
};

// The path of the zidari-flash the build made.
QString FlashPath();
