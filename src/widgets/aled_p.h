#pragma once

#include <QColor>
#include <QImage>
#include <QPalette>
#include <QSize>

#include "aled.h"

// The lamp's workings, apart from its public face: what the control itself and its tests need.
namespace ALedDetail {

// The mask of a style, framed or not, as stored among the program's resources.
QImage Mask(ThhALed::TLEDStyle style, bool bordered);
QSize StyleSize(ThhALed::TLEDStyle style);
// The RGB colour behind a TColor; system colours come from `palette`.
QColor ColorToRGB(TColor color, const QPalette& palette);
// Replaces the 4-connected region of exactly `target`-coloured pixels around `seed`.
void FloodFill(QImage& image, QPoint seed, QRgb target, QRgb replacement);

} // namespace ALedDetail
