/*
 * Runs the built zidari-flash in its own temporary folder, holding the image, the history file and
 * the XDG state. arguments() adds the folder's image and history options unless the test passes
 * its own. run() blocks until the process ends, then collects its output.
 */
#include "flashprocess.h"

#include "image.h"
#include "simprocess.h"

QString FlashPath() { return QStringLiteral(ZIDARI_FLASH_PATH); }

FlashProcess::FlashProcess(const QByteArray& image) {
    // A null image writes no file, but an empty non-null one writes an empty file.
    if (!image.isNull()) WriteFile(imagePath(), image);
    process.setProgram(FlashPath());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_STATE_HOME", m_dir.filePath("state"));
    process.setProcessEnvironment(env);
}

QStringList FlashProcess::arguments(const QStringList& arguments) const {
    // The folder's image and history, unless the test names its own: an option given twice
    // with different values is a usage error.
    QStringList own;
    if (!arguments.contains("--image")) own << "--image" << imagePath();
    if (!arguments.contains("--history")) own << "--history" << historyPath();
    return own + arguments;
}

void FlashProcess::start(const QStringList& args) {
    process.setArguments(arguments(args));
    process.start();
    process.waitForStarted();
}

int FlashProcess::run(const QStringList& args) {
    start(args);
    // Output is read only after a normal exit, so out and err stay as they were when -1 is
    // returned.
    if (!process.waitForFinished(180000) || process.exitStatus() != QProcess::NormalExit) return -1;
    out = process.readAllStandardOutput();
    err = process.readAllStandardError();
    return process.exitCode();
}

QList<QJsonObject> FlashProcess::history() const { return ReadJsonLines(historyPath()); }
