/*
 * Turns an image file into a ReleaseImage: it reads the file against the LPC2103's flash size and
 * applies the same refusal test a run uses. A refusal or a read exception becomes `refusal` text
 * and an empty result.
 */
#include "releaseimage.h"

#include <stdexcept>

#include "firmwareimage.h"
#include "lpc2103.h"

std::optional<ReleaseImage> ReleaseImage::Check(const QString& path, QString& refusal) {
    try {
        const FirmwareImage::Snapshot image = FirmwareImage::Read(path, Lpc2103::FlashSize);
        if (const auto why = FirmwareImage::Refusal(image)) {
            refusal = QString::fromLocal8Bit(*why);
            return std::nullopt;
        }
        return ReleaseImage{image.name(), image.size,
                            QString::fromLatin1(FirmwareImage::Sha256(image.bytes)),
                            QByteArray(Lpc2103::PartId).toLongLong()};
    } catch (const std::exception& e) {
        refusal = QString::fromLocal8Bit(e.what());
        return std::nullopt;
    }
}
