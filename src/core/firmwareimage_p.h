#pragma once

#include <QString>

// Shared by the image reader of each platform.
namespace FirmwareImage::detail {

// Throws std::runtime_error: "Cannot <what> file "<path>". <why>"
[[noreturn]] void Fail(const char* what, const QString& path, const QString& why);

} // namespace FirmwareImage::detail
