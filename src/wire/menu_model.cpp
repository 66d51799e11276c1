/*
 * Builds the whole tray menu model from one MenuInputs value, with no drawing. buildMenu works out
 * the phone label and whether Mixxx answers once, then appends rows through a single Rows builder
 * in a fixed order: title, approval, MIDI failure, phone, Mixxx, mapping, then the commands. The
 * text rows between the title and the commands are copied out as `state`. shortMenu then reads the
 * finished status list again to pick the worst state rows for the tray. trayLook derives the icon
 * and tooltip from the same inputs, and since each block only appends, the call order in buildMenu
 * is the order on screen.
 */
#include "wire/menu_model.h"

#include "wire/status_summary.h"

namespace kavren {

namespace {

// Six blanks, so hints line up under their titles; the tests strip exactly six characters from a
// hint's title when rendering it.
constexpr const char* kHintIndent = "      ";

// The process name another copy of this program shows (a comm is cut at 15 characters).
bool isKavrenVuvo(const std::string& program) {
  return program == "kavren-vuvo" || program == "kavren-vuvo-tr";
}

// Appends MenuRow values and keeps each row's `title` equal to its prefix plus English text. Every
// block writes into the one instance it is given, so rows land in call order.
class Rows {
 public:
  // A status row, and when there is something to do about it, its grey hint below.
  void info(const char* icon, Phrase title, const std::optional<Phrase>& detail = std::nullopt) {
    add(MenuRow::Kind::text, std::string(icon) + "  ", std::move(title));
    if (detail) hint(*detail);
  }
  // Hints carry the indent as their prefix, never an icon, so the short menu's colour filter never
  // picks them up.
  void hint(Phrase detail) { add(MenuRow::Kind::hint, kHintIndent, std::move(detail)); }
  void plain(Phrase text) { add(MenuRow::Kind::text, "", std::move(text)); }
  // Only command rows are set enabled; text, hint and separator rows keep the default false. `key`
  // becomes the row's shortcut, as "q" for Close.
  void command(Phrase title, MenuAction action, bool checked = false, std::string key = "") {
    MenuRow& row = add(MenuRow::Kind::command, "", std::move(title));
    row.action = action;
    row.enabled = true;
    row.checked = checked;
    row.shortcut = std::move(key);
  }
  void separator() { add(MenuRow::Kind::separator, "", Phrase()); }
  // Needs at least one row; buildMenu calls it straight after command() to attach an argument to
  // that row.
  MenuRow& last() { return rows_.back(); }
  std::vector<MenuRow> take() { return std::move(rows_); }
  std::size_t size() const { return rows_.size(); }
  // The text rows and hints added since `start`, without the commands among them.
  std::vector<MenuRow> stateSince(std::size_t start) const {
    std::vector<MenuRow> out;
    for (std::size_t i = start; i < rows_.size(); ++i)
      if (rows_[i].kind == MenuRow::Kind::text || rows_[i].kind == MenuRow::Kind::hint)
        out.push_back(rows_[i]);
    return out;
  }

 private:
  // The title is built from `prefix` and `text` before both are moved into the row; moving them
  // first would leave the title without them. Separators get an empty title.
  MenuRow& add(MenuRow::Kind kind, std::string prefix, Phrase text) {
    MenuRow& row = rows_.emplace_back();
    row.kind = kind;
    row.title = kind == MenuRow::Kind::separator ? std::string() : prefix + text.english();
    row.prefix = std::move(prefix);
    row.text = std::move(text);
    return row;
  }
  std::vector<MenuRow> rows_;
};

// Exactly one of three branches runs: a waiting request wins over a failed MIDI start, which wins
// over the normal case. `filled` is set before them, so it can be true while a request waits.
// `dimmed` is set only in the last branch, so a failed start without a phone is not dimmed.
TrayLook trayLook(const MenuInputs& in, const std::optional<std::string>& phone, bool answering) {
  TrayLook look;
  look.filled = phone && answering;
  if (in.snapshot.request) {
    look.attention = true;
    look.title = QT_TRANSLATE_NOOP("Kavren", " Allow?");
    look.tooltip = Phrase(
        QT_TRANSLATE_NOOP(
            "Kavren", "Kavren Vuvo \u2014 \u201C%1\u201D asks to control Mixxx. Click to review."),
        {in.snapshot.request->name});
  } else if (in.snapshot.startError) {
    // Nothing works until the port starts: the tooltip names the problem, not a checklist.
    look.error = true;
    look.tooltip = QT_TRANSLATE_NOOP(
        "Kavren", "Kavren Vuvo \u2014 the MIDI port couldn't start. Click for what to do.");
  } else {
    // With no phone label the icon is drawn disabled, whatever Mixxx is doing.
    look.dimmed = !phone;
    look.tooltip = phone && answering
                       ? QT_TRANSLATE_NOOP("Kavren", "Kavren Vuvo \u2014 playing nicely")
                       : QT_TRANSLATE_NOOP("Kavren", "Kavren Vuvo \u2014 click for what's missing");
  }
  return look;
}

// The title row always names the phone; with a code the hint asks the user to compare it, without
// one the hint warns instead. The trailing separator keeps the two commands apart from the state
// rows that follow.
void approvalBlock(Rows& rows, const ApprovalRequest& request) {
  if (request.code) {
    rows.info(
        menu_icons::phone,
        Phrase(QT_TRANSLATE_NOOP("Kavren", "\u201C%1\u201D asks to control Mixxx \u00B7 code %2"),
               {request.name, *request.code}),
        Phrase(QT_TRANSLATE_NOOP(
                   "Kavren",
                   "Phone at %1, over Wi-Fi. Allow it only if it's yours and shows code %2."),
               {request.host, *request.code}));
  } else {
    rows.info(
        menu_icons::phone,
        Phrase(QT_TRANSLATE_NOOP("Kavren", "\u201C%1\u201D asks to control Mixxx"), {request.name}),
        Phrase(QT_TRANSLATE_NOOP(
                   "Kavren",
                   "Phone at %1, over Wi-Fi, with an older app: no code to compare, its key "
                   "travels unprotected. Allow it only if it's yours."),
               {request.host}));
  }
  rows.command(QT_TRANSLATE_NOOP("Kavren", "Review request\u2026"), MenuAction::reviewApproval);
  rows.command(QT_TRANSLATE_NOOP("Kavren", "Don't Allow"), MenuAction::denyApproval);
  rows.separator();
}

// Adds one title row, chosen by the first matching branch: connected phone, failed MIDI start,
// Wi-Fi listening, not yet reported (wifiFailed still false), port held by a copy of this program,
// held by another named program, unknown cause. For example, listening false and failed false
// gives "Wi-Fi is starting…".
void phoneBlock(Rows& rows, const MenuInputs& in, const std::optional<std::string>& phone) {
  using namespace menu_icons;
  if (phone) {
    rows.info(green, Phrase(QT_TRANSLATE_NOOP("Kavren", "Phone: %1"), {*phone}));
  } else if (in.snapshot.startError) {
    // The bridge starts Wi-Fi and Bluetooth after the MIDI port, so neither runs now.
    rows.info(
        red, QT_TRANSLATE_NOOP("Kavren", "Phone: not connected"),
        Phrase(QT_TRANSLATE_NOOP("Kavren", "Wi-Fi and Bluetooth start once the MIDI port is up.")));
  } else if (in.snapshot.status.wifiListening) {
    // The phone is not connected but the listener runs, so the hint tells the user how to connect.
    rows.info(red, QT_TRANSLATE_NOOP("Kavren", "Phone: not connected"),
              Phrase(QT_TRANSLATE_NOOP(
                  "Kavren",
                  "Open Kavren on the phone \u203A Settings \u203A choose Wi-Fi (same network as "
                  "this computer).")));
    // A second hint under the same title; the port number comes from kWifiUdpPort, which the tests
    // expect as 21928.
    rows.hint(Phrase(
        QT_TRANSLATE_NOOP(
            "Kavren", "Phone doesn't find this computer? Let UDP port %1 through the firewall."),
        {std::to_string(kWifiUdpPort)}));
  } else if (!in.snapshot.status.wifiFailed) {
    // The listener reports from its own thread a moment after the start.
    rows.info(red, QT_TRANSLATE_NOOP("Kavren", "Phone: not connected"),
              Phrase(QT_TRANSLATE_NOOP("Kavren", "Wi-Fi is starting\u2026")));
  } else if (in.snapshot.status.wifiPortHolder &&
             isKavrenVuvo(*in.snapshot.status.wifiPortHolder)) {
    // Seen as "kavren-vuvo" it reads like this program itself: it is another copy of it (in
    // another login session, or started otherwise).
    rows.info(red, QT_TRANSLATE_NOOP("Kavren", "Phone: not connected"),
              Phrase(QT_TRANSLATE_NOOP(
                         "Kavren",
                         "Wi-Fi is off: another copy of Kavren Vuvo (another login or a service) "
                         "uses UDP port %1. Quit it: Wi-Fi comes on here by itself once the port "
                         "is free. Bluetooth still works."),
                     {std::to_string(kWifiUdpPort)}));
  } else if (in.snapshot.status.wifiPortHolder) {
    // The holder's process name is shown as reported, inside quotes.
    rows.info(
        red, QT_TRANSLATE_NOOP("Kavren", "Phone: not connected"),
        Phrase(QT_TRANSLATE_NOOP(
                   "Kavren",
                   "Wi-Fi is off: UDP port %1 is in use by \u201C%2\u201D. Quit that program: "
                   "Wi-Fi comes on by itself once the port is free. Bluetooth still works."),
               {std::to_string(kWifiUdpPort), *in.snapshot.status.wifiPortHolder}));
  } else {
    rows.info(red, QT_TRANSLATE_NOOP("Kavren", "Phone: not connected"),
              Phrase(QT_TRANSLATE_NOOP(
                         "Kavren",
                         "Wi-Fi is off: UDP port %1 couldn't be opened (another program may "
                         "hold it; the log says why). Bluetooth still works."),
                     {std::to_string(kWifiUdpPort)}));
  }
  // The address line needs a listening socket, so it appears only then, also under a connected
  // phone's green row.
  if (in.snapshot.status.wifiListening && !in.local.addresses.empty())
    rows.hint(addressLine(in.local.addresses));
}

// `answering` is checked first, so a Mixxx that sends MIDI shows green even without a phone. Mixxx
// not open is red while a phone waits on it, yellow otherwise.
void mixxxBlock(Rows& rows, const MenuInputs& in, const std::optional<std::string>& phone,
                bool answering) {
  using namespace menu_icons;
  if (answering) {
    rows.info(green, QT_TRANSLATE_NOOP("Kavren", "Mixxx: answering"));
  } else if (!in.local.mixxx) {
    rows.info(phone ? red : yellow, QT_TRANSLATE_NOOP("Kavren", "Mixxx: not open"),
              Phrase(QT_TRANSLATE_NOOP("Kavren", "Open Mixxx.")));
  } else if (in.local.mixxx->launched && *in.local.mixxx->launched < in.snapshot.startedAt) {
    rows.info(red, QT_TRANSLATE_NOOP("Kavren", "Mixxx was opened before Kavren Vuvo"),
              Phrase(QT_TRANSLATE_NOOP(
                  "Kavren", "Quit and reopen Mixxx so it sees the \u201CKavren Vuvo\u201D port.")));
  } else if (phone) {
    rows.info(red, QT_TRANSLATE_NOOP("Kavren", "Mixxx: not answering"),
              Phrase(QT_TRANSLATE_NOOP(
                  "Kavren",
                  "Mixxx \u203A Options \u203A Preferences \u203A Controllers \u203A "
                  "\u201CKavren Vuvo\u201D \u203A load \u201CKavren\u201D \u203A Enabled "
                  "\u203A Apply.")));
  } else {
    rows.info(yellow, QT_TRANSLATE_NOOP("Kavren", "Mixxx: open \u2014 waiting for the phone"));
  }
}

// A running installation wins over a stale error, and an error wins over the found check. The
// error text is shown verbatim, untranslated, as the hint.
void mappingBlock(Rows& rows, const MenuInputs& in) {
  using namespace menu_icons;
  if (in.snapshot.mappingInstalling) {
    rows.info(
        yellow, QT_TRANSLATE_NOOP("Kavren", "Mixxx mapping: installing\u2026"),
        Phrase(QT_TRANSLATE_NOOP("Kavren", "Copying the mapping into Mixxx's settings folder.")));
  } else if (in.snapshot.mapping.error) {
    rows.info(red, QT_TRANSLATE_NOOP("Kavren", "Mixxx mapping: not installed"),
              verbatim(*in.snapshot.mapping.error));
  } else if (in.snapshot.mapping.mixxxFound()) {
    rows.info(green, QT_TRANSLATE_NOOP("Kavren", "Mixxx mapping: installed"));
  } else {
    rows.info(
        yellow, QT_TRANSLATE_NOOP("Kavren", "Mixxx mapping: Mixxx not found"),
        Phrase(QT_TRANSLATE_NOOP(
            "Kavren", "Install Mixxx and open it once, then click \u201CInstall mapping\u201D.")));
  }
}

}  // namespace

// missing and denied return their own text; usable breaks to the general text after the switch, as
// does any value outside the named cases.
Phrase startFailureHint(SequencerAccess access) {
  switch (access) {
    case SequencerAccess::missing:
      return QT_TRANSLATE_NOOP(
          "Kavren",
          "Linux's MIDI sequencer isn't loaded. Run \u201Csudo modprobe snd-seq\u201D in a "
          "terminal: the port comes up by itself as soon as it is loaded.");
    case SequencerAccess::denied:
      return QT_TRANSLATE_NOOP(
          "Kavren",
          "You aren't allowed to use MIDI yet. Run \u201Csudo usermod -aG audio $USER\u201D "
          "in a terminal, log out and back in, then start Kavren Vuvo again.");
    case SequencerAccess::usable:
      break;
  }
  // Its wording matches an entry in terminalText's table, so a command line can turn the menu
  // instruction into a command.
  return QT_TRANSLATE_NOOP(
      "Kavren",
      "Linux's MIDI system refused the port. Choose \u201CTry the MIDI port again\u201D; "
      "if it fails again, the log says more.");
}

// Each table entry is replaced wherever it occurs. find is case-sensitive, hence both
// capitalizations. For example "then click “Install mapping again”." becomes "then run
// “kavren-vuvo reinstall”.".
std::string terminalText(const std::string& english) {
  static const std::pair<std::string_view, std::string_view> menuToCommand[] = {
      {"choose \u201CTry the MIDI port again\u201D", "run \u201Ckavren-vuvo retry\u201D"},
      {"Choose \u201CTry the MIDI port again\u201D", "Run \u201Ckavren-vuvo retry\u201D"},
      {"click \u201CInstall mapping again\u201D", "run \u201Ckavren-vuvo reinstall\u201D"},
      {"click \u201CInstall mapping\u201D", "run \u201Ckavren-vuvo reinstall\u201D"},
  };
  std::string text = english;
  for (const auto& [menu, command] : menuToCommand) {
    // The next search starts after the inserted command, so the replacement text is never searched
    // again.
    for (std::size_t at = text.find(menu); at != std::string::npos;
         at = text.find(menu, at + command.size()))
      text.replace(at, menu.size(), command);
  }
  return text;
}

Phrase addressLine(const std::vector<std::string>& addresses) {
  std::string shown;
  for (std::size_t i = 0; i < addresses.size() && i < kShownAddresses; ++i) {
    if (i > 0) shown += ", ";
    shown += addresses[i];
  }
  // The ellipsis marks that more addresses exist than are shown. An empty list gives an empty
  // string, but phoneBlock only calls this with addresses present.
  if (addresses.size() > kShownAddresses) shown += ", \u2026";
  return Phrase(QT_TRANSLATE_NOOP("Kavren", "This computer: %1 \u00B7 UDP port %2"),
                {shown, std::to_string(kWifiUdpPort)});
}

namespace {

// The state rows of the full status, worst first: red, then yellow, then green, each in the
// status's own order (MIDI port, phone, Mixxx, mapping).
std::vector<MenuRow> stateRowsWorstFirst(const std::vector<MenuRow>& status) {
  using namespace menu_icons;
  // Three passes over the status, one per colour, so reds come first and each colour keeps the
  // status order.
  std::vector<MenuRow> out;
  for (const char* icon : {red, yellow, green}) {
    for (const MenuRow& row : status) {
      // rfind(icon, 0) == 0 is a starts-with test. Only text rows qualify, so hints, commands, the
      // plain title (empty prefix) and the approval row (phone icon) are left out.
      if (row.kind == MenuRow::Kind::text && row.prefix.rfind(icon, 0) == 0) out.push_back(row);
    }
  }
  return out;
}

// The approval keeps its title and commands but drops its long hint. Then come the worst state
// rows, turned into commands, and finally the fixed commands.
std::vector<MenuRow> shortMenu(const MenuInputs& in, const std::vector<MenuRow>& status) {
  Rows rows;
  if (in.snapshot.request) {
    const auto& request = *in.snapshot.request;
    if (request.code) {
      rows.info(
          menu_icons::phone,
          Phrase(QT_TRANSLATE_NOOP("Kavren", "\u201C%1\u201D asks to control Mixxx \u00B7 code %2"),
                 {request.name, *request.code}));
    } else {
      rows.info(menu_icons::phone,
                Phrase(QT_TRANSLATE_NOOP("Kavren", "\u201C%1\u201D asks to control Mixxx"),
                       {request.name}));
    }
    rows.command(QT_TRANSLATE_NOOP("Kavren", "Review request\u2026"), MenuAction::reviewApproval);
    rows.command(QT_TRANSLATE_NOOP("Kavren", "Don't Allow"), MenuAction::denyApproval);
    rows.separator();
  }
  std::vector<MenuRow> state = stateRowsWorstFirst(status);
  // For example red phone, yellow Mixxx and green mapping keep only the phone and Mixxx rows.
  if (state.size() > kMenuStateRows) state.resize(kMenuStateRows);
  std::vector<MenuRow> out = rows.take();
  // The rows are copies taken from `status`, so changing their kind here leaves the status
  // window's text rows as they were.
  for (MenuRow& row : state) {
    // A click on the state opens the window that explains it.
    row.kind = MenuRow::Kind::command;
    row.action = MenuAction::showStatus;
    row.enabled = true;
    out.push_back(std::move(row));
  }
  Rows commands;
  // Retry is offered only while the MIDI port has failed.
  if (in.snapshot.startError)
    commands.command(QT_TRANSLATE_NOOP("Kavren", "Try the MIDI port again"), MenuAction::retryMidi);
  commands.command(QT_TRANSLATE_NOOP("Kavren", "Status and settings\u2026"),
                   MenuAction::showStatus);
  commands.separator();
  // Same shortcut as Close at the end of the full status.
  commands.command(QT_TRANSLATE_NOOP("Kavren", "Close"), MenuAction::close, false, "q");
  commands.command(QT_TRANSLATE_NOOP("Kavren", "Stop Kavren Vuvo"), MenuAction::quit);
  for (MenuRow& row : commands.take()) out.push_back(std::move(row));
  return out;
}

}  // namespace

MenuModel buildMenu(const MenuInputs& in) {
  using namespace menu_icons;
  // Computed once and passed to every block and to trayLook, so the rows and the icon agree on the
  // same values.
  const std::optional<std::string> phone = phoneLabel(in.snapshot.status);
  const bool answering = mixxxAnswering(in.snapshot.status, in.local.now);

  Rows rows;
  // The title is recorded before `stateStart`, so it never enters `state`.
  rows.plain(Phrase("  %1", {"Kavren Vuvo"}));
  rows.separator();
  const std::size_t stateStart = rows.size();
  if (in.snapshot.request) approvalBlock(rows, *in.snapshot.request);
  // The retry command inside this block is dropped from `state` by stateSince, but its title and
  // hints stay.
  if (in.snapshot.startError) {
    rows.info(red, QT_TRANSLATE_NOOP("Kavren", "MIDI port couldn't start"),
              startFailureHint(in.snapshot.sequencer));
    rows.hint(Phrase(QT_TRANSLATE_NOOP("Kavren", "Error: %1"), {*in.snapshot.startError}));
    rows.command(QT_TRANSLATE_NOOP("Kavren", "Try the MIDI port again"), MenuAction::retryMidi);
  }
  phoneBlock(rows, in, phone);
  mixxxBlock(rows, in, phone, answering);
  mappingBlock(rows, in);
  // Captured before the command section; afterwards only the keyring hint is added to it.
  std::vector<MenuRow> state = rows.stateSince(stateStart);
  rows.separator();
  // "Again" only once it was installed: before that, it is the first installation.
  const bool mappingInstalled = !in.snapshot.mapping.error && in.snapshot.mapping.mixxxFound();
  rows.command(mappingInstalled ? QT_TRANSLATE_NOOP("Kavren", "Install mapping again")
                                : QT_TRANSLATE_NOOP("Kavren", "Install mapping"),
               MenuAction::reinstall);
  rows.command(QT_TRANSLATE_NOOP("Kavren", "Show mapping files"), MenuAction::showMappingFiles);
  rows.command(QT_TRANSLATE_NOOP("Kavren", "Show log"), MenuAction::showLog);
  rows.command(QT_TRANSLATE_NOOP("Kavren", "Copy diagnostics"), MenuAction::copyDiagnostics);
  if (!in.snapshot.approvedPhones.empty()) {
    // One by one, then all at once.
    for (const std::string& name : in.snapshot.approvedPhones) {
      rows.command(Phrase(QT_TRANSLATE_NOOP("Kavren", "Forget \u201C%1\u201D"), {name}),
                   MenuAction::forgetPhone);
      // forgetPhone takes the phone's name from the row's argument.
      rows.last().argument = name;
    }
    rows.command(Phrase(QT_TRANSLATE_NOOP("Kavren", "Forget approved phones (%1)"),
                        {std::to_string(in.snapshot.approvedPhones.size())}),
                 MenuAction::forgetPhones);
    // Said only while there is a phone to keep, beside the phones it is about.
    if (in.snapshot.phonesKeptInFile) {
      // `at` is taken just before the hint, so only that one row is copied into `state`.
      const std::size_t at = rows.size();
      rows.hint(QT_TRANSLATE_NOOP(
          "Kavren", "Approved phones are kept in a private file (keyring not available)"));
      for (MenuRow& row : rows.stateSince(at)) state.push_back(std::move(row));
    }
  } else {
    // A plain row with no icon, so it enters neither `state` nor the short menu.
    rows.plain(QT_TRANSLATE_NOOP("Kavren", "No approved phones"));
  }
  // The tick follows loginEnabled.
  rows.command(QT_TRANSLATE_NOOP("Kavren", "Open at login"), MenuAction::toggleLogin,
               in.local.loginEnabled);
  rows.separator();
  rows.command(QT_TRANSLATE_NOOP("Kavren", "About Kavren Vuvo"), MenuAction::about);
  rows.command(QT_TRANSLATE_NOOP("Kavren", "Close"), MenuAction::close, false, "q");
  rows.command(QT_TRANSLATE_NOOP("Kavren", "Stop Kavren Vuvo"), MenuAction::quit);

  MenuModel model;
  model.look = trayLook(in, phone, answering);
  model.state = std::move(state);
  // The status must be taken before shortMenu, which reads model.status; the builder is not used
  // afterwards.
  model.status = rows.take();
  model.rows = shortMenu(in, model.status);
  return model;
}

}  // namespace kavren
