// Reads the tray icon and the menu off a real X display, for the panel stage
// (tests/vm/tray_panel.sh): a screenshot of the screen, saved as a PNG, then the figures.
//
//   panel_check icon PANEL HEIGHT OUT.png
//     The top HEIGHT rows hold a tray painted PANEL (#rrggbb). The icon is the pixels that
//     differ from the panel; of them, the fifth that differ most must reach 3:1 against it.
//     Prints "icon X Y W H contrast C" (its box and the figure). Exit 0: it reads; 1: it does
//     not; 3: no icon there yet (the caller polls).
//   panel_check menu BEFORE.png OUT.png MAX_WIDTH MAX_HEIGHT
//     The menu is what changed since BEFORE.png (a screenshot without it). Prints "menu W H".
//     Exit 0 when it is there and within the limits, 1 otherwise.
#include <QColor>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QRect>
#include <QScreen>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "contrast.h"

namespace {

using kavren::testing::contrast;

bool differs(QRgb a, QRgb b, int by) {
  return std::abs(qRed(a) - qRed(b)) > by || std::abs(qGreen(a) - qGreen(b)) > by ||
         std::abs(qBlue(a) - qBlue(b)) > by;
}

QImage screenshot() {
  QScreen* screen = QGuiApplication::primaryScreen();
  return screen ? screen->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32) : QImage();
}

int icon(const QColor& panel, int height, const char* out) {
  const QImage shot = screenshot();
  if (shot.isNull()) return 3;
  shot.copy(0, 0, std::min(shot.width(), 400), height).save(out);
  std::vector<double> seen;
  QRect box;
  for (int y = 0; y < height && y < shot.height(); ++y) {
    for (int x = 0; x < shot.width(); ++x) {
      const QRgb pixel = shot.pixel(x, y);
      if (!differs(pixel, panel.rgb(), 8)) continue;
      seen.push_back(contrast(pixel, panel.rgb()));
      box |= QRect(x, y, 1, 1);
    }
  }
  if (seen.size() < static_cast<std::size_t>(height * height / 8)) return 3;
  std::sort(seen.begin(), seen.end());
  const double glyph = seen[static_cast<std::size_t>(0.8 * static_cast<double>(seen.size()))];
  std::printf("icon %d %d %d %d contrast %.1f\n", box.x(), box.y(), box.width(), box.height(),
              glyph);
  return glyph >= 3.0 ? 0 : 1;
}

int menu(const char* before, const char* out, int maxWidth, int maxHeight) {
  const QImage earlier = QImage(before).convertToFormat(QImage::Format_RGB32);
  const QImage shot = screenshot();
  if (earlier.isNull() || shot.isNull() || earlier.size() != shot.size()) return 1;
  QRect box;
  for (int y = 0; y < shot.height(); ++y) {
    for (int x = 0; x < shot.width(); ++x) {
      if (differs(shot.pixel(x, y), earlier.pixel(x, y), 0)) box |= QRect(x, y, 1, 1);
    }
  }
  if (box.isEmpty()) return 1;
  shot.copy(box.adjusted(-8, -8, 8, 8)).save(out);
  std::printf("menu %d %d\n", box.width(), box.height());
  return box.width() > 100 && box.height() > 40 && box.width() <= maxWidth &&
                 box.height() <= maxHeight
             ? 0
             : 1;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "xcb");
  QGuiApplication app(argc, argv);
  if (argc == 5 && std::string_view(argv[1]) == "icon")
    return icon(QColor(argv[2]), std::atoi(argv[3]), argv[4]);
  if (argc == 6 && std::string_view(argv[1]) == "menu") {
    if (std::string_view(argv[2]) == "-") return screenshot().save(argv[3]) ? 0 : 1;
    return menu(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
  }
  std::fprintf(stderr,
               "usage: %s icon PANEL HEIGHT OUT.png | menu BEFORE.png OUT.png MAX_W MAX_H\n",
               argv[0]);
  return 2;
}
