// The contrast ratio of two colours as WCAG defines it (relative luminance, sRGB), for the
// checks that read the tray icon's glyph against its panel from pixels.
#pragma once

#include <QColor>

#include <algorithm>
#include <cmath>

namespace kavren::testing {

inline double luminance(QRgb pixel) {
  const auto channel = [](int value) {
    const double c = value / 255.0;
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(qRed(pixel)) + 0.7152 * channel(qGreen(pixel)) +
         0.0722 * channel(qBlue(pixel));
}

inline double contrast(QRgb a, QRgb b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

}  // namespace kavren::testing
