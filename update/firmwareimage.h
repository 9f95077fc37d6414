#pragma once

#include <QString>

namespace FirmwareImage {

inline constexpr const char* FileName = "DUZIZU.rad";

// The image in `folder` under any letter case of its name ("DUZIZU.RAD" copied from a Windows
// share is the same file); empty when there is none.
QString Find(const QString& folder);

} // namespace FirmwareImage
