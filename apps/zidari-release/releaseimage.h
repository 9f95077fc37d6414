#pragma once

#include <QString>

#include <optional>

// An image as the release engineer hands it over: read and checked as a run reads and checks it
// before it touches a unit, so that an image released is one every station can write and the
// unit can start.
struct ReleaseImage {
    QString name; // the file's name
    qint64 size = 0;
    QString sha256;    // lower-case hex
    qint64 partId = 0; // the part it is for: the unit's, as its boot loader reports it

    // The image at `path`; nothing when a run would refuse it or it cannot be read, with
    // `refusal` saying why in a technician's words.
    static std::optional<ReleaseImage> Check(const QString& path, QString& refusal);
};
