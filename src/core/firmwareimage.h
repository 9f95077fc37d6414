#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// The firmware image: the file "DUZIZU.rad" beside the program, read whole once per run so that
// nothing that happens to the file afterwards can reach the unit.
namespace FirmwareImage {

inline constexpr const char* FileName = "DUZIZU.rad";

// The folder of the running program, with a trailing separator: where the image is looked for.
QString ProgramFolder();

// The image file in `folder`: a regular file (or a link to one) named "DUZIZU.rad" in any
// letter case, since "DUZIZU.RAD" copied from a Windows share is the same image. The exact name
// wins; among other spellings the first in byte order ("DUZIZU.RAD" before "duzizu.rad"), so the
// choice never depends on the order in which the directory lists its entries. Empty when there
// is none.
QString Find(const QString& folder);

// Where a run looks for the image: Find(), else the first entry of any kind named like it (so
// that a pipe or directory in its place can be refused by name), else the exact name.
QString Locate(const QString& folder);

// What a run read: the whole file, or only its kind and size when it cannot be an image.
struct Snapshot {
    QString path;
    QString kind;     // empty for a regular file, else "a directory", "a named pipe", ...
    qint64 size = 0;  // of a regular file; 0 for anything else
    QByteArray bytes; // the whole image; left empty when the file is too large or not a file
    QString name() const;
};

// Reads the image at `path` whole. A file larger than `limit` bytes, or one that is not a
// regular file, is not read (and opening it never blocks, even on a named pipe). Throws
// std::runtime_error naming the file when it cannot be opened or read.
Snapshot Read(const QString& path, qint64 limit);

// The SHA-256 of an image's bytes, in lower-case hex: how records, stations and the board name it.
QByteArray Sha256(const QByteArray& bytes);

// Why the unit must not be touched with this image, in a technician's words; nothing when it
// can be written and started.
std::optional<QByteArray> Refusal(const Snapshot& image);

} // namespace FirmwareImage
