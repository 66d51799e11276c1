// Draws the tray's menu in three states, the approval alert, the welcome and the tray icons to
// PNG files with Qt's offscreen platform, then checks that each picture exists, has a sensible
// size and is not one flat colour. The pictures are for people to look at; this program only
// makes sure there is something to look at.
//
// Usage: render_screens <output folder>. Exit status 0 when every picture passed.
#include <QApplication>
#include <QColor>
#include <QDir>
#include <QImage>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QSet>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/menu_model.h"
#include "app/tray_widgets.h"

using namespace kavren;

namespace {

const Time kNow = Time{std::chrono::seconds{1767225600}};

MenuInputs noPhone() {
  MenuInputs in;
  in.now = kNow;
  in.startedAt = kNow + -60.0;
  in.status.wifiListening = true;
  in.mapping.updated = {"Mixxx"};
  return in;
}

MenuInputs playing() {
  MenuInputs in = noPhone();
  in.status.wifiPhone = "Ana's Pixel & Co";
  in.status.lastFromMixxx = kNow + -1.0;
  in.mixxx = MixxxProcess{kNow + -30.0};
  in.approvedPhones = 2;
  in.loginEnabled = true;
  return in;
}

Bridge::ApprovalRequest request() { return {1, "Ana's Pixel", "192.168.1.20", "0427"}; }

MenuInputs pendingApproval() {
  MenuInputs in = noPhone();
  in.pendingApproval = request();
  in.mixxx = MixxxProcess{kNow + -30.0};
  return in;
}

QImage grabMenu(const MenuInputs& inputs) {
  QMenu menu;
  drawMenu(menu, buildMenu(inputs).rows, [](MenuAction) {});
  menu.popup(QPoint(0, 0));
  QApplication::processEvents();
  QImage image = menu.grab().toImage();
  menu.hide();
  return image;
}

QImage grabBox(QMessageBox* box) {
  std::unique_ptr<QMessageBox> owned(box);
  owned->show();
  QApplication::processEvents();
  QImage image = owned->grab().toImage();
  owned->hide();
  return image;
}

// The four looks at the sizes panels use, on a dark and on a light panel.
QImage iconSheet(const TrayIcons& icons) {
  std::vector<TrayLook> looks(4);
  looks[0].dimmed = true;
  looks[2].filled = true;
  looks[3].attention = true;
  const int sizes[] = {16, 22, 32, 64};
  const int cell = 72;
  QImage sheet(cell * 4 * 2, cell * 4, QImage::Format_ARGB32);
  sheet.fill(Qt::white);
  QPainter painter(&sheet);
  for (int panel = 0; panel < 2; ++panel) {
    painter.fillRect(panel * cell * 4, 0, cell * 4, cell * 4, panel == 0 ? QColor("#2b2b2b") : QColor("#ececec"));
    for (int row = 0; row < 4; ++row) {
      for (int col = 0; col < 4; ++col) {
        const int size = sizes[col];
        const QPixmap pixmap = icons.forLook(looks[static_cast<std::size_t>(row)]).pixmap(size, size);
        painter.drawPixmap(panel * cell * 4 + col * cell + (cell - size) / 2, row * cell + (cell - size) / 2, pixmap);
      }
    }
  }
  return sheet;
}

// A picture worth looking at: big enough and with more than a handful of colours.
bool check(const QString& path, int minWidth, int minHeight) {
  const QImage image(path);
  if (image.isNull()) {
    std::fprintf(stderr, "%s: missing or unreadable\n", qPrintable(path));
    return false;
  }
  if (image.width() < minWidth || image.height() < minHeight) {
    std::fprintf(stderr, "%s: %dx%d, smaller than %dx%d\n", qPrintable(path), image.width(), image.height(),
                 minWidth, minHeight);
    return false;
  }
  QSet<QRgb> colours;
  for (int y = 0; y < image.height() && colours.size() < 16; y += 2) {
    for (int x = 0; x < image.width() && colours.size() < 16; x += 2) colours.insert(image.pixel(x, y));
  }
  if (colours.size() < 16) {
    std::fprintf(stderr, "%s: only %lld colours, looks blank\n", qPrintable(path),
                 static_cast<long long>(colours.size()));
    return false;
  }
  std::printf("%s: %dx%d\n", qPrintable(path), image.width(), image.height());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
    return 2;
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const QDir out(QString::fromLocal8Bit(argv[1]));
  if (!QDir().mkpath(out.path())) {
    std::fprintf(stderr, "cannot create %s\n", argv[1]);
    return 1;
  }
  const TrayIcons icons;
  if (!icons.complete()) std::fprintf(stderr, "some tray icons could not be read from %s\n", iconFolder().c_str());

  struct Picture {
    QString name;
    QImage image;
    int minWidth, minHeight;
  };
  const std::vector<Picture> pictures = {
      {"menu-no-phone.png", grabMenu(noPhone()), 200, 200},
      {"menu-playing.png", grabMenu(playing()), 200, 200},
      {"menu-approval.png", grabMenu(pendingApproval()), 200, 250},
      {"approval-alert.png", grabBox(buildApprovalBox(approvalAlertText(request()), [](bool) {}, icons.application())),
       250, 120},
      {"welcome.png", grabBox(buildWelcomeBox(icons.application())), 250, 150},
      {"tray-icons.png", iconSheet(icons), 200, 200},
  };
  bool ok = icons.complete();
  // A phone chooses its own name: markup in it must reach the tray host escaped.
  TrayLook hostile;
  hostile.tooltip = "Kavren Vuvo \u2014 \u201C<img src=x>Ana\u201D asks to control Mixxx.";
  const QString tip = trayToolTip(hostile);
  if (tip.contains("<img") || !tip.contains("&lt;img")) {
    std::fprintf(stderr, "tooltip markup not escaped: %s\n", qPrintable(tip));
    ok = false;
  }
  for (const Picture& picture : pictures) {
    const QString path = out.filePath(picture.name);
    if (!picture.image.save(path)) std::fprintf(stderr, "%s: could not be written\n", qPrintable(path));
    ok = check(path, picture.minWidth, picture.minHeight) && ok;
  }
  return ok ? 0 : 1;
}
