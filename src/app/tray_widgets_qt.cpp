#include "app/tray_widgets.h"

#include <QTextDocument>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QPalette>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSvgRenderer>
#include <QTimer>

#include <system_error>

#include "mapping/mapping_resources.h"

namespace kavren {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// A menu row's title: "&" would otherwise mark a keyboard accelerator and vanish.
QString menuText(const std::string& title) { return qs(title).replace('&', "&&"); }

// The hint rows' smaller type: 11 points under a 14-point menu font.
constexpr double kHintScale = 11.0 / 14.0;
constexpr double kMinimumHintPoints = 7.0;

void prepareBox(QMessageBox& box, const QIcon& icon) {
  box.setWindowTitle("Kavren Vuvo");
  // Names and hosts come from the network; as markup they could draw anything, codes included.
  box.setTextFormat(Qt::PlainText);
  if (!icon.isNull()) box.setIconPixmap(icon.pixmap(64, 64));
}

// The approval alert's window: answers come from its buttons only, and closing it just hides
// it, since the request stays open in the menu until the user answers it there or here.
class ApprovalBox final : public QMessageBox {
 public:
  using QMessageBox::QMessageBox;

 protected:
  void closeEvent(QCloseEvent* event) override {
    event->accept();
    hide();
  }
  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_Escape) {
      hide();
      return;
    }
    QMessageBox::keyPressEvent(event);
  }
  void showEvent(QShowEvent* event) override {
    QMessageBox::showEvent(event);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      QRect frame = frameGeometry();
      frame.moveCenter(screen->availableGeometry().center());
      move(frame.topLeft());
    }
  }
};

class QtApprovalAlert final : public ApprovalAlert {
 public:
  explicit QtApprovalAlert(QMessageBox* box) : box_(box) {}
  ~QtApprovalAlert() override {
    // The alert may be dropped from inside one of its own button clicks: let Qt finish
    // delivering it before the window goes.
    if (box_) {
      box_->hide();
      box_->deleteLater();
    }
  }
  void bringToFront() override {
    if (!box_) return;
    box_->show();
    box_->raise();
    box_->activateWindow();
  }

 private:
  QPointer<QMessageBox> box_;
};

}  // namespace

std::filesystem::path iconFolder() {
  // The icons sit beside the mapping: <prefix>/share/kavren-vuvo/{mapping,icons}, or
  // resources/{mapping,icons} in the source tree.
  return mappingSourceFolder().parent_path() / "icons";
}

TrayIcons::TrayIcons(const std::filesystem::path& folder)
    : dial_(load(folder / "dial.svg")),
      filled_(load(folder / "dial-filled.svg")),
      dimmed_(load(folder / "dial-dimmed.svg")),
      attention_(load(folder / "dial-attention.svg")),
      application_(load(folder / "kavren-vuvo.svg")) {}

QIcon TrayIcons::load(const std::filesystem::path& file) {
  // Drawn here rather than through Qt's SVG icon plugin, which a desktop may lack.
  QSvgRenderer renderer(QString::fromStdString(file.string()));
  if (!renderer.isValid()) {
    complete_ = false;
    return {};
  }
  QIcon icon;
  for (const int size : {16, 22, 24, 32, 48, 64, 128}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter);
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

const QIcon& TrayIcons::forLook(const TrayLook& look) const {
  if (look.attention) return attention_;
  if (look.filled) return filled_;
  if (look.dimmed) return dimmed_;
  return dial_;
}

QString trayToolTip(const TrayLook& look) {
  const QString title = qs(look.title).trimmed();
  const QString text = title.isEmpty() ? qs(look.tooltip) : title + " " + qs(look.tooltip);
  // The tooltip carries a phone's name, which anyone on the network chooses. Tray hosts read
  // tooltips that look like markup as markup, so such a name is shown escaped, as typed.
  if (Qt::mightBeRichText(text)) return "<qt>" + text.toHtmlEscaped() + "</qt>";
  return text;
}

void TrayMenu::keyPressEvent(QKeyEvent* event) {
  const QKeySequence pressed(event->keyCombination());
  for (QAction* action : actions()) {
    if (action->isEnabled() && !action->shortcut().isEmpty() && action->shortcut() == pressed) {
      hide();
      action->trigger();
      return;
    }
  }
  QMenu::keyPressEvent(event);
}

void drawMenu(QMenu& menu, const std::vector<MenuRow>& rows, const std::function<void(MenuAction)>& run) {
  menu.clear();
  // The checklist is made of disabled rows; in most Qt styles disabled text is barely
  // readable, so it is drawn here in a grey between text and background instead.
  const QPalette base = QApplication::palette(&menu);
  const QColor text = base.color(QPalette::Active, QPalette::WindowText);
  const QColor background = base.color(QPalette::Active, QPalette::Window);
  constexpr double kTowardsBackground = 0.4;
  const auto mix = [&](int a, int b) { return static_cast<int>(a + (b - a) * kTowardsBackground); };
  const QColor grey(mix(text.red(), background.red()), mix(text.green(), background.green()),
                    mix(text.blue(), background.blue()));
  QPalette palette = base;
  for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    palette.setColor(QPalette::Disabled, role, grey);
  }
  palette.setColor(QPalette::Disabled, QPalette::Light, Qt::transparent);
  menu.setPalette(palette);
  QFont hintFont = menu.font();
  hintFont.setPointSizeF(std::max(kMinimumHintPoints, hintFont.pointSizeF() * kHintScale));
  for (const MenuRow& row : rows) {
    switch (row.kind) {
      case MenuRow::Kind::separator:
        menu.addSeparator();
        break;
      case MenuRow::Kind::text:
      case MenuRow::Kind::hint: {
        QAction* action = menu.addAction(menuText(row.title));
        action->setEnabled(false);
        if (row.kind == MenuRow::Kind::hint) action->setFont(hintFont);
        break;
      }
      case MenuRow::Kind::command: {
        QAction* action = menu.addAction(menuText(row.title));
        action->setEnabled(row.enabled);
        // The login row is a switch: it shows its box whether on or off.
        if (row.action == MenuAction::toggleLogin || row.checked) {
          action->setCheckable(true);
          action->setChecked(row.checked);
        }
        if (!row.keyEquivalent.empty()) {
          // Shown beside the row and matched by TrayMenu; never an application-wide shortcut,
          // which would quit from inside an alert.
          action->setShortcut(QKeySequence::fromString("Ctrl+" + qs(row.keyEquivalent).toUpper()));
          action->setShortcutContext(Qt::WidgetShortcut);
        }
        // The command runs once the click has been delivered and the menu has closed: it may
        // open an alert with its own event loop, during which a refresh replaces these rows.
        const MenuAction what = row.action;
        QObject::connect(action, &QAction::triggered, &menu, [&menu, run, what] {
          QTimer::singleShot(0, &menu, [run, what] { run(what); });
        });
        break;
      }
    }
  }
}

QMessageBox* buildApprovalBox(const ApprovalAlertText& text, std::function<void(bool)> answer, const QIcon& icon) {
  auto* box = new ApprovalBox();
  prepareBox(*box, icon);
  box->setText(qs(text.message));
  box->setInformativeText(qs(text.informative));
  QPushButton* deny = box->addButton("Don't Allow", QMessageBox::RejectRole);
  QPushButton* allow = box->addButton("Allow", QMessageBox::AcceptRole);
  box->setDefaultButton(deny);
  box->setWindowModality(Qt::NonModal);
  box->setModal(false);
  box->setWindowFlag(Qt::WindowStaysOnTopHint, true);
  QObject::connect(deny, &QPushButton::clicked, box, [answer] { answer(false); });
  QObject::connect(allow, &QPushButton::clicked, box, [answer] { answer(true); });
  return box;
}

std::unique_ptr<ApprovalAlert> makeApprovalAlert(const ApprovalAlertText& text, std::function<void(bool)> answer,
                                                 const QIcon& icon) {
  return std::make_unique<QtApprovalAlert>(buildApprovalBox(text, std::move(answer), icon));
}

QMessageBox* buildWelcomeBox(const QIcon& icon) {
  auto* box = new QMessageBox();
  prepareBox(*box, icon);
  box->setText("Kavren Vuvo is running");
  box->setInformativeText(
      "It lives in the system tray (the dial icon) and connects your phone to Mixxx.\n\n"
      "1. On the phone: open Kavren \u203A Settings \u203A choose WI-FI (same network as this computer).\n"
      "2. Open Mixxx \u203A Options \u203A Preferences \u203A Controllers \u203A \u201CKavren Vuvo\u201D \u203A load the "
      "\u201CKavren\u201D mapping \u203A Enabled \u203A Apply. (Only once.)\n\n"
      "The Mixxx mapping is already installed. Start Kavren Vuvo before Mixxx.");
  auto* check = new QCheckBox("Open Kavren Vuvo at login (recommended)");
  check->setChecked(true);
  box->setCheckBox(check);
  box->setDefaultButton(box->addButton("Got it", QMessageBox::AcceptRole));
  return box;
}

bool runWelcome(const QIcon& icon) {
  std::unique_ptr<QMessageBox> box(buildWelcomeBox(icon));
  box->show();
  box->raise();
  box->activateWindow();
  box->exec();
  return box->checkBox() && box->checkBox()->isChecked();
}

bool confirmForget(const QIcon& icon) {
  QMessageBox box;
  prepareBox(box, icon);
  box.setText("Forget every approved phone?");
  box.setInformativeText(
      "Each phone will have to be approved again on this computer the next time it connects over Wi-Fi.");
  QPushButton* forget = box.addButton("Forget", QMessageBox::AcceptRole);
  box.setDefaultButton(forget);
  box.addButton("Cancel", QMessageBox::RejectRole);
  box.activateWindow();
  box.exec();
  return box.clickedButton() == forget;
}

bool confirmQuit(const QIcon& icon) {
  QMessageBox box;
  prepareBox(box, icon);
  box.setText("Quit Kavren Vuvo while Mixxx is open?");
  box.setInformativeText(
      "Mixxx will lose the Kavren Vuvo port and the phone stops working until you restart Mixxx.");
  box.setDefaultButton(box.addButton("Keep running", QMessageBox::RejectRole));
  QPushButton* quit = box.addButton("Quit", QMessageBox::AcceptRole);
  box.activateWindow();
  box.exec();
  return box.clickedButton() == quit;
}

}  // namespace kavren
