// Draws the tray's menu in four states (among them a MIDI port that failed), the status window
// that stands in for the menu without a tray, the approval alert with its code, the welcome as
// a first run with and without a tray meets it, and the tray icons at panel sizes on dark and
// light panels, to PNG files with Qt's offscreen platform, then checks that each picture exists,
// has a sensible size and is not one flat colour. The pictures are for people to look at; this
// program only makes sure there is something to look at.
//
// Usage: render_screens <output folder>. Exit status 0 when every picture passed.
#include <QApplication>
#include <QColor>
#include <QDir>
#include <QImage>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QSet>
#include <QTranslator>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "contrast.h"
#include "tray/tray_widgets.h"
#include "wire/menu_model.h"

using namespace kavren;

namespace {

const Time kNow = Time{std::chrono::seconds{1767225600}};

MenuInputs noPhone() {
  MenuInputs in;
  in.local.now = kNow;
  in.snapshot.startedAt = kNow + -60.0;
  in.snapshot.status.wifiListening = true;
  in.snapshot.mapping.updated = {"Mixxx"};
  return in;
}

MenuInputs playing() {
  MenuInputs in = noPhone();
  in.snapshot.status.wifiPhone = "Ana's Pixel & Co";
  in.snapshot.status.lastFromMixxx = kNow + -1.0;
  in.local.mixxx = MixxxProcess{kNow + -30.0};
  in.snapshot.approvedPhones = {"Ana's Pixel & Co", "Studio tablet"};
  in.local.loginEnabled = true;
  return in;
}

ApprovalRequest request() {
  return {1, "Ana's Pixel", "192.168.1.20", "0427"};
}

MenuInputs pendingApproval() {
  MenuInputs in = noPhone();
  in.snapshot.request = request();
  in.local.mixxx = MixxxProcess{kNow + -30.0};
  return in;
}

MenuInputs midiFailed() {
  MenuInputs in = noPhone();
  in.snapshot.startError = "client: ALSA error -2 (No such file or directory)";
  in.snapshot.sequencer = SequencerAccess::missing;
  in.snapshot.status.wifiListening = false;
  in.snapshot.mapping = {};
  return in;
}

MenuInputs withAddresses(MenuInputs in) {
  in.local.addresses = {"192.168.1.20", "fd00::5c2e:1ff:fe4a:9b21"};
  return in;
}

QImage grabMenu(const MenuInputs& inputs) {
  QMenu menu;
  drawMenu(menu, buildMenu(inputs).rows, [](const MenuRow&) {});
  menu.popup(QPoint(0, 0));
  QApplication::processEvents();
  QImage image = menu.grab().toImage();
  menu.hide();
  return image;
}

QImage grabStatusWindow(const MenuInputs& inputs, const QIcon& icon) {
  StatusWindow window(icon);
  window.draw(buildMenu(inputs).status, [](const MenuRow&) {});
  window.show();
  QApplication::processEvents();
  QImage image = window.grab().toImage();
  window.hide();
  return image;
}

QImage grabBox(QWidget* box) {
  std::unique_ptr<QWidget> owned(box);
  owned->show();
  QApplication::processEvents();
  QImage image = owned->grab().toImage();
  owned->hide();
  return image;
}

// The five looks at the sizes panels use (16, 22 and 24 px, then 48 px to see the drawing), each
// drawn in the panel's text colour as a theme would: light on a dark panel, dark on a light one;
// then the two mismatches an XEmbed tray can bring (a dark panel in a light theme and the
// reverse), where the halo has to carry the symbol.
QImage iconSheet() {
  std::vector<TrayLook> looks(5);
  looks[0].dimmed = true;
  looks[2].filled = true;
  looks[3].attention = true;
  looks[4].error = true;
  const int sizes[] = {16, 22, 24, 48};
  const int cell = 56;
  const int columns = 4;
  const int rows = static_cast<int>(looks.size());
  const struct {
    QColor panel, text;
  } panels[] = {{QColor("#303030"), QColor("#eeeeec")},
                {QColor("#f6f5f4"), QColor("#2e3436")},
                {QColor("#303030"), QColor("#2e3436")},
                {QColor("#f6f5f4"), QColor("#eeeeec")}};
  const int panelCount = 4;
  QImage sheet(cell * columns * panelCount, cell * rows, QImage::Format_ARGB32);
  sheet.fill(Qt::white);
  QPainter painter(&sheet);
  for (int p = 0; p < panelCount; ++p) {
    const TrayIcons icons(iconFolder(), panels[p].text);
    painter.fillRect(p * cell * columns, 0, cell * columns, cell * rows, panels[p].panel);
    for (int row = 0; row < rows; ++row) {
      for (int col = 0; col < columns; ++col) {
        const int size = sizes[col];
        const QPixmap pixmap =
            icons.forLook(looks[static_cast<std::size_t>(row)]).pixmap(size, size);
        painter.drawPixmap(p * cell * columns + col * cell + (cell - size) / 2,
                           row * cell + (cell - size) / 2, pixmap);
      }
    }
  }
  return sheet;
}

using kavren::testing::contrast;

// The icon as the panel shows it: each look at 16, 22 and 24 px over dark and light panels,
// drawn and read back as pixels. The glyph must stand out: of the pixels the icon covers, the
// fifth that differ most from the panel reach 3:1 or more (the plate on a light panel, the
// white dial on a dark one). Prints every figure; false when one falls short.
bool checkIconContrast(const TrayIcons& icons) {
  std::vector<std::pair<const char*, TrayLook>> looks(5);
  looks[0].first = "dimmed";
  looks[0].second.dimmed = true;
  looks[1].first = "idle";
  looks[2].first = "connected";
  looks[2].second.filled = true;
  looks[3].first = "attention";
  looks[3].second.attention = true;
  looks[4].first = "error";
  looks[4].second.error = true;
  const char* panels[] = {"#1f1f1f", "#353535", "#f6f5f4", "#ffffff"};
  constexpr double kMinimum = 3.0;
  constexpr double kShare = 0.2;
  bool ok = true;
  double lowest = 100;
  for (const auto& [name, look] : looks) {
    for (const char* panelName : panels) {
      const QColor panel(panelName);
      for (const int size : {16, 22, 24}) {
        QImage image(size, size, QImage::Format_ARGB32);
        image.fill(panel);
        QPainter painter(&image);
        painter.drawPixmap(0, 0, icons.forLook(look).pixmap(size, size));
        painter.end();
        const QImage alone = icons.forLook(look).pixmap(size, size).toImage();
        std::vector<double> seen;
        for (int y = 0; y < size; ++y) {
          for (int x = 0; x < size; ++x) {
            if (qAlpha(alone.pixel(x, y)) < 128) continue;
            seen.push_back(contrast(image.pixel(x, y), panel.rgb()));
          }
        }
        if (seen.size() < static_cast<std::size_t>(size * size / 4)) {
          std::fprintf(stderr, "icon %s at %d px: covers only %zu pixels\n", name, size,
                       seen.size());
          ok = false;
          continue;
        }
        std::sort(seen.begin(), seen.end());
        const double glyph =
            seen[static_cast<std::size_t>((1.0 - kShare) * static_cast<double>(seen.size()))];
        lowest = std::min(lowest, glyph);
        std::printf("icon %-9s %2d px on %s: %.1f:1\n", name, size, panelName, glyph);
        if (glyph < kMinimum) {
          std::fprintf(stderr, "icon %s at %d px on %s: glyph contrast %.2f:1, below %.1f:1\n",
                       name, size, panelName, glyph, kMinimum);
          ok = false;
        }
      }
    }
  }
  std::printf("icon contrast: lowest %.1f:1\n", lowest);
  return ok;
}

// A picture worth looking at: big enough, not too big where a limit is given (the tray's menu is
// meant to stay short), and with more than a handful of colours.
bool check(const QString& path, int minWidth, int minHeight, int maxWidth = 0, int maxHeight = 0) {
  const QImage image(path);
  if (image.isNull()) {
    std::fprintf(stderr, "%s: missing or unreadable\n", qPrintable(path));
    return false;
  }
  if (image.width() < minWidth || image.height() < minHeight) {
    std::fprintf(stderr, "%s: %dx%d, smaller than %dx%d\n", qPrintable(path), image.width(),
                 image.height(), minWidth, minHeight);
    return false;
  }
  if ((maxWidth > 0 && image.width() > maxWidth) || (maxHeight > 0 && image.height() > maxHeight)) {
    std::fprintf(stderr, "%s: %dx%d, larger than %dx%d\n", qPrintable(path), image.width(),
                 image.height(), maxWidth, maxHeight);
    return false;
  }
  QSet<QRgb> colours;
  for (int y = 0; y < image.height() && colours.size() < 16; y += 2) {
    for (int x = 0; x < image.width() && colours.size() < 16; x += 2)
      colours.insert(image.pixel(x, y));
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
  if (!icons.complete())
    std::fprintf(stderr, "some tray icons could not be read from %s\n", iconFolder().c_str());

  struct Picture {
    QString name;
    QImage image;
    int minWidth, minHeight;
    int maxWidth = 0, maxHeight = 0;
  };
  // The tray's menu: a few rows, no wider than a phone's name and a state need.
  constexpr int kMenuMaxWidth = 460, kMenuMaxHeight = 240;
  WelcomeFacts firstRun;
  firstRun.mapping = WelcomeFacts::Mapping::mixxxNotFound;
  firstRun.installedProgram = false;
  firstRun.addresses = {"192.168.1.20", "fd00::5c2e:1ff:fe4a:9b21"};
  WelcomeFacts noTray;
  noTray.trayShown = false;
  noTray.midiStarted = false;
  WelcomeFacts midiDown = firstRun;
  midiDown.midiStarted = false;
  midiDown.sequencer = SequencerAccess::missing;
  midiDown.wifi = WelcomeFacts::Wifi::starting;
  WelcomeFacts portTaken = firstRun;
  portTaken.mapping = WelcomeFacts::Mapping::installed;
  portTaken.wifi = WelcomeFacts::Wifi::failed;
  portTaken.wifiPortHolder = "rtpmidid";
  const std::vector<Picture> pictures = {
      {"menu-no-phone.png", grabMenu(withAddresses(noPhone())), 150, 60, kMenuMaxWidth,
       kMenuMaxHeight},
      {"menu-playing.png", grabMenu(withAddresses(playing())), 150, 60, kMenuMaxWidth,
       kMenuMaxHeight},
      {"menu-approval.png", grabMenu(pendingApproval()), 150, 100, kMenuMaxWidth, kMenuMaxHeight},
      {"menu-midi-failed.png", grabMenu(midiFailed()), 150, 80, kMenuMaxWidth, kMenuMaxHeight},
      {"status-window.png", grabStatusWindow(withAddresses(noPhone()), icons.application()), 250,
       250},
      {"status-window-midi-failed.png", grabStatusWindow(midiFailed(), icons.application()), 250,
       250},
      // The approved phones one by one, each with its Forget.
      {"status-window-phones.png", grabStatusWindow(withAddresses(playing()), icons.application()),
       250, 250},
      {"approval-alert.png",
       grabBox(buildApprovalBox(
           approvalAlertText(request()), [](bool) {}, icons.application())),
       250, 150},
      {"welcome.png", grabBox(buildWelcomeBox(icons.application(), firstRun)), 250, 150},
      {"welcome-no-tray.png", grabBox(buildWelcomeBox(icons.application(), noTray)), 250, 150},
      {"welcome-midi-failed.png", grabBox(buildWelcomeBox(icons.application(), midiDown)), 250,
       150},
      {"welcome-port-taken.png", grabBox(buildWelcomeBox(icons.application(), portTaken)), 250,
       150},
      {"tray-icons.png", iconSheet(), 400, 200},
  };
  bool ok = icons.complete();
  ok = checkIconContrast(icons) && ok;
  // A phone chooses its own name: markup in it must reach the tray host escaped.
  TrayLook hostile;
  hostile.tooltip =
      verbatim("Kavren Vuvo \u2014 \u201C<img src=x>Ana\u201D asks to control Mixxx.");
  const QString tip = trayToolTip(hostile);
  if (tip.contains("<img") || !tip.contains("&lt;img")) {
    std::fprintf(stderr, "tooltip markup not escaped: %s\n", qPrintable(tip));
    ok = false;
  }
  for (const Picture& picture : pictures) {
    const QString path = out.filePath(picture.name);
    if (!picture.image.save(path))
      std::fprintf(stderr, "%s: could not be written\n", qPrintable(path));
    ok =
        check(path, picture.minWidth, picture.minHeight, picture.maxWidth, picture.maxHeight) && ok;
  }

  // The German translation: complete for every row, tooltip and alert text the states above
  // show, and drawn.
  QTranslator german;
  if (!german.load(QLocale(QLocale::German), "kavren-vuvo", "_",
                   QString::fromStdString(translationFolder().string()))) {
    std::fprintf(stderr, "no German translation in %s\n", translationFolder().c_str());
    return 1;
  }
  QCoreApplication::installTranslator(&german);
  std::vector<Phrase> phrases;
  for (const MenuInputs& in :
       {noPhone(), playing(), pendingApproval(), midiFailed(), withAddresses(noPhone())}) {
    const MenuModel model = buildMenu(in);
    for (const MenuRow& row : model.rows) phrases.push_back(row.text);
    for (const MenuRow& row : model.status) phrases.push_back(row.text);
    phrases.push_back(model.look.tooltip);
  }
  const ApprovalAlertText alert = approvalAlertText(request());
  phrases.insert(phrases.end(), {alert.message, alert.codeLead, alert.informative});
  for (const Phrase& phrase : phrases) {
    // Values shown as they stand ("%1", the header's "  %1") have nothing to translate.
    if (phrase.empty() || phrase.pattern.find_first_not_of(" %1") == std::string::npos) continue;
    if (translated(phrase).toStdString() == phrase.english()) {
      std::fprintf(stderr, "not translated into German: %s\n", phrase.pattern.c_str());
      ok = false;
    }
  }
  const std::vector<Picture> germanPictures = {
      {"menu-approval-de.png", grabMenu(pendingApproval()), 150, 100, kMenuMaxWidth,
       kMenuMaxHeight},
      {"welcome-midi-failed-de.png", grabBox(buildWelcomeBox(icons.application(), midiDown)), 250,
       150},
      {"status-window-midi-failed-de.png", grabStatusWindow(midiFailed(), icons.application()), 250,
       250},
      {"approval-alert-de.png",
       grabBox(buildApprovalBox(
           approvalAlertText(request()), [](bool) {}, icons.application())),
       250, 150},
  };
  for (const Picture& picture : germanPictures) {
    const QString path = out.filePath(picture.name);
    if (!picture.image.save(path))
      std::fprintf(stderr, "%s: could not be written\n", qPrintable(path));
    ok =
        check(path, picture.minWidth, picture.minHeight, picture.maxWidth, picture.maxHeight) && ok;
  }
  return ok ? 0 : 1;
}
