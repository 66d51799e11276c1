#include "tray/tray_widgets.h"

#include <QTextDocument>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFile>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLibraryInfo>
#include <QLocale>
#include <QMenu>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSvgRenderer>
#include <QTimer>
#include <QTranslator>
#include <QVBoxLayout>

#include <system_error>

#include "mapping/mapping_resources.h"

namespace kavren {

namespace {

QString qs(const std::string& text) {
  return QString::fromStdString(text);
}

QString tx(const char* text) {
  return QCoreApplication::translate(kTextContext, text);
}

// A menu row's title: "&" would otherwise mark a keyboard accelerator and vanish.
QString menuText(const QString& title) {
  return QString(title).replace('&', "&&");
}

// The hint rows' smaller type: 11 points under a 14-point menu font.
constexpr double kHintScale = 11.0 / 14.0;
constexpr double kMinimumHintPoints = 7.0;
// The pairing code, big enough to compare with the phone's screen at a glance.
constexpr double kCodeScale = 2.4;
constexpr double kCodeLetterSpacingPercent = 125;
constexpr double kHeadlineScale = 1.2;
// Wide enough that the body wraps into a few readable lines rather than a tall column.
constexpr int kAlertBodyMinimumWidth = 360;

void prepareBox(QMessageBox& box, const QIcon& icon) {
  box.setWindowTitle("Kavren Vuvo");
  // Names and hosts come from the network; as markup they could draw anything, codes included.
  box.setTextFormat(Qt::PlainText);
  if (!icon.isNull()) {
    box.setIconPixmap(icon.pixmap(64, 64));
    box.setWindowIcon(icon);
  }
}

QLabel* plainLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  return label;
}

// Disabled rows' grey: in most Qt styles disabled text is barely readable, so it is drawn in a
// grey between text and background instead.
QPalette readableDisabled(const QPalette& base) {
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
  return palette;
}

QFont hintFont(const QFont& base) {
  QFont font = base;
  font.setPointSizeF(std::max(kMinimumHintPoints, base.pointSizeF() * kHintScale));
  return font;
}

// The approval alert's window: answers come from its buttons only, and closing it just hides
// it, since the request stays open in the menu until the user answers it there or here.
class ApprovalDialog final : public QDialog {
 public:
  using QDialog::QDialog;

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
    QDialog::keyPressEvent(event);
  }
  void showEvent(QShowEvent* event) override {
    QDialog::showEvent(event);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      QRect frame = frameGeometry();
      frame.moveCenter(screen->availableGeometry().center());
      move(frame.topLeft());
    }
  }
};

class QtApprovalAlert final : public ApprovalAlert {
 public:
  explicit QtApprovalAlert(QDialog* box) : box_(box) {}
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
  QPointer<QDialog> box_;
};

}  // namespace

QString translated(const Phrase& phrase) {
  const QString pattern = tx(phrase.pattern.c_str());
  // Filled by hand rather than with QString::arg, so that a "%1" inside a phone's name is never
  // filled in turn.
  QString out;
  out.reserve(pattern.size());
  for (qsizetype i = 0; i < pattern.size(); ++i) {
    const QChar c = pattern[i];
    if (c == '%' && i + 1 < pattern.size() && pattern[i + 1] >= '1' && pattern[i + 1] <= '9') {
      const auto index = static_cast<std::size_t>(pattern[i + 1].unicode() - '1');
      if (index < phrase.args.size()) {
        out += qs(phrase.args[index]);
        ++i;
        continue;
      }
    }
    out += c;
  }
  return out;
}

QString rowText(const MenuRow& row) {
  return qs(row.prefix) + translated(row.text);
}

std::filesystem::path iconFolder() {
  // The icons sit beside the mapping: <prefix>/share/kavren-vuvo/{mapping,icons}, or
  // resources/{mapping,icons} in the source tree.
  return mappingSourceFolder().parent_path() / "icons";
}

std::filesystem::path translationFolder() {
  // The source tree holds only the .ts files; a run from it reads the build's .qm files.
  const auto data = mappingSourceFolder().parent_path();
  if (data == std::filesystem::path(KAVREN_SOURCE_DIR) / "resources")
    return KAVREN_BUILD_TRANSLATIONS;
  return data / "translations";
}

bool installTranslations() {
  // They live as long as the application: translators are looked up at every tr().
  static QTranslator ours;
  static QTranslator qt;
  if (qt.load(QLocale(), "qtbase", "_", QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    QCoreApplication::installTranslator(&qt);
  }
  if (!ours.load(QLocale(), "kavren-vuvo", "_",
                 QString::fromStdString(translationFolder().string())))
    return false;
  QCoreApplication::installTranslator(&ours);
  return true;
}

QColor TrayIcons::defaultForeground() {
  return QGuiApplication::palette().color(QPalette::Active, QPalette::WindowText);
}

TrayIcons::TrayIcons(const std::filesystem::path& folder, QColor foreground)
    : idle_(load(folder / "org.kavren.Vuvo-idle-symbolic.svg", foreground)),
      connected_(load(folder / "org.kavren.Vuvo-connected-symbolic.svg", foreground)),
      dimmed_(load(folder / "org.kavren.Vuvo-dimmed-symbolic.svg", foreground)),
      attention_(load(folder / "org.kavren.Vuvo-attention-symbolic.svg", foreground)),
      error_(load(folder / "org.kavren.Vuvo-error-symbolic.svg", foreground)),
      application_(load(folder / "org.kavren.Vuvo.svg", foreground)) {}

QIcon TrayIcons::load(const std::filesystem::path& file, const QColor& foreground) {
  // Drawn here rather than through Qt's SVG icon plugin, which a desktop may lack.
  QFile in(QString::fromStdString(file.string()));
  if (!in.open(QIODevice::ReadOnly)) {
    complete_ = false;
    return {};
  }
  const QByteArray source = in.readAll();
  // Symbolic icons draw in the symbolic grey (#bebebe). An XEmbed tray does not say what it is
  // painted with, and the theme's text colour is a poor guess (many dark panels sit in light
  // themes): the glyph is drawn white on a dark plate of its own instead, which reads on any
  // panel, dark or light. `foreground` colours only drawings that are not symbolic.
  const bool symbolic = source.contains("#bebebe");
  const bool dimmed = source.contains("opacity=\"0.5\"");
  QByteArray svg = source;
  if (symbolic) {
    svg.replace("#bebebe", "#ffffff");
    // The dimmed look is told by its grey plate; its glyph stays whole so that it still reads.
    svg.replace("opacity=\"0.5\"", "opacity=\"0.8\"");
  } else {
    svg.replace("#bebebe", foreground.name(QColor::HexRgb).toLatin1());
  }
  QSvgRenderer renderer(svg);
  if (!renderer.isValid()) {
    complete_ = false;
    return {};
  }
  // #2e3436 (Tango's darkest grey) against white is 12.6:1; the dimmed plate #77767b keeps 3:1
  // and more against both a white and a black panel.
  const QColor plate = dimmed ? QColor("#77767b") : QColor("#2e3436");
  QIcon icon;
  for (const int size : {16, 22, 24, 32, 48, 64, 128}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    if (symbolic) {
      painter.setPen(Qt::NoPen);
      painter.setBrush(plate);
      painter.drawRoundedRect(QRectF(0, 0, size, size), size * 0.22, size * 0.22);
      // The glyph a little inside the plate, so that its outer dots keep an edge of plate.
      const double inset = size * 0.1;
      renderer.render(&painter, QRectF(inset, inset, size - 2 * inset, size - 2 * inset));
    } else {
      renderer.render(&painter, QRectF(0, 0, size, size));
    }
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

const QIcon& TrayIcons::forLook(const TrayLook& look) const {
  if (look.attention) return attention_;
  if (look.error) return error_;
  if (look.filled) return connected_;
  if (look.dimmed) return dimmed_;
  return idle_;
}

QString TrayIcons::themeName(const TrayLook& look) {
  const char* state = look.attention ? "attention"
                      : look.error   ? "error"
                      : look.filled  ? "connected"
                      : look.dimmed  ? "dimmed"
                                     : "idle";
  return QString("%1-%2-symbolic").arg(kAppId, state);
}

QIcon TrayIcons::themedForLook(const TrayLook& look) const {
  const QString name = themeName(look);
  if (QIcon::hasThemeIcon(name)) return QIcon::fromTheme(name);
  return forLook(look);
}

QString trayToolTip(const TrayLook& look) {
  const QString title = translated(look.title).trimmed();
  const QString tooltip = translated(look.tooltip);
  const QString text = title.isEmpty() ? tooltip : title + " " + tooltip;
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

void drawMenu(QMenu& menu, const std::vector<MenuRow>& rows,
              const std::function<void(const MenuRow&)>& run) {
  menu.clear();
  menu.setPalette(readableDisabled(QApplication::palette(&menu)));
  const QFont small = hintFont(menu.font());
  for (const MenuRow& row : rows) {
    switch (row.kind) {
      case MenuRow::Kind::separator:
        menu.addSeparator();
        break;
      case MenuRow::Kind::text:
      case MenuRow::Kind::hint: {
        QAction* action = menu.addAction(menuText(rowText(row)));
        action->setEnabled(false);
        if (row.kind == MenuRow::Kind::hint) action->setFont(small);
        break;
      }
      case MenuRow::Kind::command: {
        QAction* action = menu.addAction(menuText(rowText(row)));
        action->setEnabled(row.enabled);
        // The login row is a switch: it shows its box whether on or off.
        if (row.action == MenuAction::toggleLogin || row.checked) {
          action->setCheckable(true);
          action->setChecked(row.checked);
        }
        if (!row.shortcut.empty()) {
          // Shown beside the row and matched by TrayMenu; never an application-wide shortcut,
          // which would quit from inside an alert.
          action->setShortcut(QKeySequence::fromString("Ctrl+" + qs(row.shortcut).toUpper()));
          action->setShortcutContext(Qt::WidgetShortcut);
        }
        // The command runs once the click has been delivered and the menu has closed: it may
        // open an alert with its own event loop, during which a refresh replaces these rows.
        const MenuRow what = row;
        QObject::connect(action, &QAction::triggered, &menu, [&menu, run, what] {
          QTimer::singleShot(0, &menu, [run, what] { run(what); });
        });
        break;
      }
    }
  }
}

StatusWindow::StatusWindow(const QIcon& icon) : rows_(new QVBoxLayout(this)) {
  setWindowTitle("Kavren Vuvo");
  setWindowIcon(icon);
  rows_->setSizeConstraint(QLayout::SetFixedSize);
}

void StatusWindow::draw(const std::vector<MenuRow>& rows,
                        const std::function<void(const MenuRow&)>& run) {
  // Rebuilt whole, like the menu; the tray only calls this when the rows changed.
  delete content_;
  content_ = new QWidget(this);
  auto* layout = new QVBoxLayout(content_);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(4);
  const QFont small = hintFont(font());
  QPalette grey = palette();
  grey.setColor(QPalette::WindowText,
                readableDisabled(palette()).color(QPalette::Disabled, QPalette::WindowText));
  QHBoxLayout* buttons = nullptr;
  for (const MenuRow& row : rows) {
    if (row.kind != MenuRow::Kind::command) buttons = nullptr;
    switch (row.kind) {
      case MenuRow::Kind::separator: {
        auto* line = new QFrame(content_);
        line->setFrameShape(QFrame::HLine);
        line->setFrameShadow(QFrame::Sunken);
        layout->addWidget(line);
        break;
      }
      case MenuRow::Kind::text:
      case MenuRow::Kind::hint: {
        QLabel* label = plainLabel(rowText(row), content_);
        label->setWordWrap(false);
        if (row.kind == MenuRow::Kind::hint) {
          label->setFont(small);
          label->setPalette(grey);
        }
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        layout->addWidget(label);
        break;
      }
      case MenuRow::Kind::command: {
        if (row.action == MenuAction::forgetPhone) {
          // The phone list: its name, and a Forget of its own at the end of the line.
          auto* line = new QHBoxLayout();
          QLabel* name = plainLabel(
              qs(std::string(menu_icons::phone) + "  \u201C" + row.argument + "\u201D"), content_);
          name->setTextInteractionFlags(Qt::TextSelectableByMouse);
          line->addWidget(name, 1);
          auto* forget = new QPushButton(tx(QT_TRANSLATE_NOOP("Kavren", "Forget")), content_);
          forget->setAccessibleName(translated(row.text));
          const MenuRow what = row;
          QObject::connect(forget, &QAbstractButton::clicked, content_, [this, run, what] {
            QTimer::singleShot(0, this, [run, what] { run(what); });
          });
          line->addWidget(forget);
          layout->addLayout(line);
          buttons = nullptr;
          break;
        }
        // Commands that follow each other share a line of buttons, wrapped by two.
        if (!buttons || buttons->count() >= 2) {
          buttons = new QHBoxLayout();
          layout->addLayout(buttons);
        }
        const MenuRow what = row;
        QAbstractButton* button = nullptr;
        if (row.action == MenuAction::toggleLogin) {
          // A switch, as in the menu: a box that shows whether it is on.
          auto* box = new QCheckBox(translated(row.text), content_);
          box->setChecked(row.checked);
          button = box;
        } else {
          button = new QPushButton(translated(row.text), content_);
        }
        button->setEnabled(row.enabled);
        QObject::connect(button, &QAbstractButton::clicked, content_, [this, run, what] {
          QTimer::singleShot(0, this, [run, what] { run(what); });
        });
        buttons->addWidget(button);
        break;
      }
    }
  }
  rows_->addWidget(content_);
}

void StatusWindow::bringToFront() {
  if (!placed_) {
    // Centred the first time; after that it opens where the user left it.
    placed_ = true;
    adjustSize();
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      QRect frame = frameGeometry();
      frame.moveCenter(screen->availableGeometry().center());
      move(frame.topLeft());
    }
  }
  show();
  raise();
  activateWindow();
}

void StatusWindow::closeEvent(QCloseEvent* event) {
  event->accept();
  hide();
}

QDialog* buildApprovalBox(const ApprovalAlertText& text, std::function<void(bool)> answer,
                          const QIcon& icon) {
  auto* box = new ApprovalDialog();
  const QString question = translated(text.message);
  box->setWindowTitle(question);
  if (!icon.isNull()) box->setWindowIcon(icon);
  auto* outer = new QHBoxLayout(box);
  if (!icon.isNull()) {
    auto* picture = new QLabel(box);
    picture->setPixmap(icon.pixmap(64, 64));
    picture->setAlignment(Qt::AlignTop);
    outer->addWidget(picture);
  }
  auto* column = new QVBoxLayout();
  outer->addLayout(column);
  // Names and hosts come from the network: every label is plain text.
  QLabel* headline = plainLabel(question, box);
  QFont bold = headline->font();
  bold.setBold(true);
  bold.setPointSizeF(bold.pointSizeF() * kHeadlineScale);
  headline->setFont(bold);
  column->addWidget(headline);
  if (!text.code.empty()) {
    column->addWidget(plainLabel(translated(text.codeLead), box));
    QLabel* code = plainLabel(qs(text.code), box);
    code->setWordWrap(false);
    code->setAlignment(Qt::AlignHCenter);
    QFont big = code->font();
    big.setBold(true);
    big.setPointSizeF(big.pointSizeF() * kCodeScale);
    big.setLetterSpacing(QFont::PercentageSpacing, kCodeLetterSpacingPercent);
    big.setStyleHint(QFont::Monospace);
    code->setFont(big);
    code->setAccessibleName(translated(text.codeLead) + " " + qs(text.code));
    code->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(code);
  }
  QLabel* body = plainLabel(translated(text.informative), box);
  body->setMinimumWidth(kAlertBodyMinimumWidth);
  column->addWidget(body);
  if (!text.moreWaiting.empty()) column->addWidget(plainLabel(translated(text.moreWaiting), box));
  auto* buttons = new QHBoxLayout();
  buttons->addStretch();
  auto* deny = new QPushButton(tx(QT_TRANSLATE_NOOP("Kavren", "Don't Allow")), box);
  auto* allow = new QPushButton(tx(QT_TRANSLATE_NOOP("Kavren", "Allow")), box);
  buttons->addWidget(deny);
  buttons->addWidget(allow);
  column->addLayout(buttons);
  // "Don't Allow" answers the Return key.
  deny->setDefault(true);
  deny->setAutoDefault(true);
  allow->setAutoDefault(false);
  box->setModal(false);
  box->setWindowModality(Qt::NonModal);
  box->setWindowFlag(Qt::WindowStaysOnTopHint, true);
  QObject::connect(deny, &QPushButton::clicked, box, [answer] { answer(false); });
  QObject::connect(allow, &QPushButton::clicked, box, [answer] { answer(true); });
  return box;
}

std::unique_ptr<ApprovalAlert> makeApprovalAlert(const ApprovalAlertText& text,
                                                 std::function<void(bool)> answer,
                                                 const QIcon& icon) {
  return std::make_unique<QtApprovalAlert>(buildApprovalBox(text, std::move(answer), icon));
}

QMessageBox* buildWelcomeBox(const QIcon& icon, const WelcomeFacts& facts) {
  auto* box = new QMessageBox();
  prepareBox(*box, icon);
  // What is wrong leads, with what to do about it; then what works now; then the steps that
  // need the port, said as what comes once it is up.
  QString text;
  if (!facts.midiStarted) {
    box->setText(tx(QT_TRANSLATE_NOOP("Kavren", "Kavren Vuvo's MIDI port couldn't start")));
    text += tx(QT_TRANSLATE_NOOP(
        "Kavren", "Mixxx can't see Kavren Vuvo, and phones can't connect, until it does."));
    text += "\n\n" + translated(startFailureHint(facts.sequencer));
    text += "\n\n";
  } else {
    box->setText(tx(QT_TRANSLATE_NOOP("Kavren", "Kavren Vuvo is running")));
    if (facts.wifi == WelcomeFacts::Wifi::failed && facts.wifiPortHolder) {
      text += translated(Phrase(
          QT_TRANSLATE_NOOP("Kavren",
                            "Wi-Fi is off: UDP port %1 is in use by \u201C%2\u201D. Quit that "
                            "program: Wi-Fi comes on by itself once the port is free. Bluetooth "
                            "still works."),
          {std::to_string(kWifiUdpPort), *facts.wifiPortHolder}));
      text += "\n\n";
    } else if (facts.wifi == WelcomeFacts::Wifi::failed) {
      text += translated(
          Phrase(QT_TRANSLATE_NOOP("Kavren",
                                   "Wi-Fi is off: UDP port %1 couldn't be opened (another program "
                                   "may hold it; the log says why). Bluetooth still works."),
                 {std::to_string(kWifiUdpPort)}));
      text += "\n\n";
    }
  }
  switch (facts.mapping) {
    case WelcomeFacts::Mapping::installed:
      text += tx(QT_TRANSLATE_NOOP("Kavren", "The Mixxx mapping is installed."));
      break;
    case WelcomeFacts::Mapping::installing:
      text += tx(QT_TRANSLATE_NOOP(
          "Kavren",
          "The Mixxx mapping is being installed; the status window shows when it is "
          "done."));
      break;
    case WelcomeFacts::Mapping::mixxxNotFound:
      text += tx(QT_TRANSLATE_NOOP(
          "Kavren",
          "Mixxx wasn't found, so its mapping isn't installed yet: install Mixxx, open "
          "it once, then choose \u201CInstall mapping\u201D in the status window."));
      break;
    case WelcomeFacts::Mapping::failed:
      text += tx(QT_TRANSLATE_NOOP(
          "Kavren", "The Mixxx mapping couldn't be installed: the status window says why."));
      break;
  }
  text += "\n\n";
  text += facts.midiStarted ? tx(QT_TRANSLATE_NOOP("Kavren", "To play:"))
                            : tx(QT_TRANSLATE_NOOP("Kavren", "Once the MIDI port is up:"));
  text += "\n";
  text += tx(QT_TRANSLATE_NOOP(
      "Kavren",
      "1. Start Kavren Vuvo before Mixxx, then in Mixxx: Options \u203A Preferences \u203A "
      "Controllers \u203A \u201CKavren Vuvo\u201D \u203A load the \u201CKavren\u201D "
      "mapping \u203A Enabled \u203A Apply. (Only once.)"));
  text += "\n";
  // A non-breaking hyphen: "Wi-Fi" must not wrap after "Wi-".
  text += tx(QT_TRANSLATE_NOOP(
                 "Kavren",
                 "2. On the phone: open Kavren \u203A Settings \u203A choose Wi-Fi (same network "
                 "as this computer)."))
              .replace("Wi-Fi", QString::fromUtf8("Wi\u2011Fi"));
  if (!facts.addresses.empty()) {
    text += "\n";
    text += translated(
        Phrase(QT_TRANSLATE_NOOP("Kavren",
                                 "If the phone doesn't find this computer, type in one of its "
                                 "addresses and UDP port %1:"),
               {std::to_string(kWifiUdpPort)}));
    // One address a line, to be read off and typed: a line never wraps inside one.
    for (std::size_t i = 0; i < facts.addresses.size() && i < kShownAddresses; ++i)
      text += "\n    " + qs(facts.addresses[i]);
  }
  text += "\n\n";
  text += facts.trayShown
              ? tx(QT_TRANSLATE_NOOP(
                    "Kavren",
                    "Kavren Vuvo lives in the system tray (the dial icon): click it for its "
                    "state and the status window."))
              : tx(QT_TRANSLATE_NOOP(
                    "Kavren",
                    "This desktop shows no system tray, so Kavren Vuvo shows its status "
                    "in a small window instead. Close it whenever you like: starting "
                    "Kavren Vuvo again from the applications menu brings it back. (On "
                    "GNOME, the \u201C"
                    "AppIndicator and KStatusNotifierItem Support\u201D "
                    "extension adds a tray.)"));
  box->setInformativeText(text);
  auto* check =
      new QCheckBox(tx(QT_TRANSLATE_NOOP("Kavren", "Open Kavren Vuvo at login (recommended)")));
  check->setChecked(facts.installedProgram);
  box->setCheckBox(check);
  box->setDefaultButton(
      box->addButton(tx(QT_TRANSLATE_NOOP("Kavren", "Got it")), QMessageBox::AcceptRole));
  return box;
}

QMessageBox* showWelcome(const QIcon& icon, const WelcomeFacts& facts,
                         std::function<void(bool openAtLogin)> done) {
  QMessageBox* box = buildWelcomeBox(icon, facts);
  box->setAttribute(Qt::WA_DeleteOnClose);
  // It asks the user to pair a phone and open the tray's menu: both must work while it is
  // open, so it holds nothing else back.
  box->setWindowModality(Qt::NonModal);
  // Closed by its button, Escape or the window's close button alike.
  QObject::connect(box, &QMessageBox::finished, box, [box, done = std::move(done)] {
    done(box->checkBox() && box->checkBox()->isChecked());
  });
  box->show();
  box->raise();
  box->activateWindow();
  return box;
}

bool confirmForget(const QIcon& icon, const std::optional<std::string>& name) {
  QMessageBox box;
  prepareBox(box, icon);
  if (name) {
    box.setText(translated(Phrase(QT_TRANSLATE_NOOP("Kavren", "Forget \u201C%1\u201D?"), {*name})));
    box.setInformativeText(tx(QT_TRANSLATE_NOOP(
        "Kavren",
        "It will have to be approved again on this computer the next time it connects over Wi-Fi.")));
  } else {
    box.setText(tx(QT_TRANSLATE_NOOP("Kavren", "Forget every approved phone?")));
    box.setInformativeText(tx(QT_TRANSLATE_NOOP(
        "Kavren",
        "Each phone will have to be approved again on this computer the next time it connects over Wi-Fi.")));
  }
  QPushButton* forget =
      box.addButton(tx(QT_TRANSLATE_NOOP("Kavren", "Forget")), QMessageBox::AcceptRole);
  // Enter keeps the phones: forgetting them cannot be undone from here.
  box.setDefaultButton(
      box.addButton(tx(QT_TRANSLATE_NOOP("Kavren", "Cancel")), QMessageBox::RejectRole));
  box.activateWindow();
  box.exec();
  return box.clickedButton() == forget;
}

bool confirmQuit(const QIcon& icon) {
  QMessageBox box;
  prepareBox(box, icon);
  box.setText(tx(QT_TRANSLATE_NOOP("Kavren", "Stop Kavren Vuvo while Mixxx is open?")));
  box.setInformativeText(tx(QT_TRANSLATE_NOOP(
      "Kavren",
      "Mixxx will lose the Kavren Vuvo port and the phone stops working until you restart Mixxx.")));
  box.setDefaultButton(
      box.addButton(tx(QT_TRANSLATE_NOOP("Kavren", "Keep running")), QMessageBox::RejectRole));
  QPushButton* quit =
      box.addButton(tx(QT_TRANSLATE_NOOP("Kavren", "Stop")), QMessageBox::AcceptRole);
  box.activateWindow();
  box.exec();
  return box.clickedButton() == quit;
}

QMessageBox* buildAboutBox(const QIcon& icon, const QString& details) {
  auto* box = new QMessageBox();
  prepareBox(*box, icon);
  box->setText(QString("Kavren Vuvo %1").arg(KAVREN_VERSION));
  box->setInformativeText(
      tx(QT_TRANSLATE_NOOP("Kavren",
                           "Connects the Kavren DJ controller app on your phone to Mixxx.")) +
      "\n\n" + details + "\n\n" +
      tx(QT_TRANSLATE_NOOP("Kavren",
                           "Free software under the GNU General Public License, version 2 "
                           "or later.")) +
      "\nhttps://vuvo.kavren.invalid/");
  box->addButton(QMessageBox::Ok);
  return box;
}

void showApprovedNotice(const QIcon& icon, const std::string& name) {
  auto* box = new QMessageBox();
  prepareBox(*box, icon);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setText(
      translated(Phrase(QT_TRANSLATE_NOOP("Kavren", "\u201C%1\u201D is approved"), {name})));
  box->setInformativeText(
      tx(QT_TRANSLATE_NOOP("Kavren", "It can control Mixxx now; Kavren Vuvo remembers it.")));
  box->addButton(QMessageBox::Ok);
  box->setModal(false);
  box->show();
  box->raise();
}

}  // namespace kavren
