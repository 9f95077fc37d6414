#pragma once

#include <QByteArray>
#include <QString>

// Appending one record to the history file, as each kind of system allows it (one file for
// POSIX systems, one for Windows).
namespace HistoryFile {

// Appends `line` and its line end to the file at `path`, created if need be. The record starts
// on a line of its own even after a half line another program left; it goes in whole or not at
// all, after whatever other writers appended before it; and nothing about the file can make
// this wait for long (a named pipe, say, is refused, not opened). False with the system's
// reason in `error` when the record is not there.
bool Append(const QString& path, const QByteArray& line, QString& error);

} // namespace HistoryFile
