#pragma once

#include <QByteArray>
#include <QString>

// Writes `bytes` as the file at `path`, whole or not at all: the old file stays until the new
// one is complete on disk. False, with the path and the system's reason in `error`, when it is
// not there. (QSaveFile alone reports a commit as done when its last flush failed for want of
// space, and leaves an empty file in the old one's place.)
bool WriteWholeFile(const QString& path, const QByteArray& bytes, QString& error);
