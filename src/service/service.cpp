/*
 * Keeps the service's state in one snapshot and tells attached front ends about it. refresh reads
 * the bridge's status, the mapping job and the approved phones, and publish passes the snapshot on
 * only when it differs from the last one sent. Approval requests wait in a list: showNext picks
 * the one shown, close removes one and tells front ends, and answer checks typed codes and calls
 * the stored reply. Timers and the sound-device watch hold a weak pointer to alive_, so their
 * callbacks skip a destroyed service.
 */
#include "service/service.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "wire/status_summary.h"

namespace kavren {

namespace {

// Wraps a name in typographic double quotes for log lines.
std::string curly(const std::string& name) {
  return "\u201C" + name + "\u201D";
}

}  // namespace

Service::Service(Parts parts) : parts_(std::move(parts)) {
  mapping_ = std::make_shared<MappingJob>(parts_.platform.mainQueue, parts_.mappingQueue,
                                          parts_.installMapping, parts_.log);
  bridge_ = Bridge::create(parts_.platform, this, parts_.log);
  snapshot_.startedAt = parts_.platform.clock.now();
  snapshot_.desktopRun = parts_.desktopRun;
  const auto welcomed = parts_.platform.settings.value("welcomed");
  // A missing or non-boolean "welcomed" setting counts as not welcomed.
  snapshot_.welcomed = welcomed && welcomed->is_boolean() && welcomed->get<bool>();
}

Service::~Service() {
  // Only stopped if waitForDevices started the watch and no later successful start stopped it.
  if (watchingDevices_) parts_.soundDevices->stop();
}

bool Service::start() {
  // tellWhere runs first so approvalWhere_ is ready for any request. refresh runs last so one
  // publish carries the start error and the mapping state. Returns false when the MIDI port could
  // not start.
  tellWhere();
  startBridge();
  reinstallMapping();
  refresh();
  return !snapshot_.startError;
}

void Service::setControlSocket(bool listening) {
  parts_.controlSocket = listening;
  tellWhere();
}

void Service::attach(FrontEnd* frontEnd) {
  // A second attach of the same front end is ignored, so it never hears events twice.
  if (std::find(frontEnds_.begin(), frontEnds_.end(), frontEnd) != frontEnds_.end()) return;
  frontEnds_.push_back(frontEnd);
  tellWhere();
  // Sent even though nothing changed since the last publish, since this front end has heard
  // nothing yet.
  frontEnd->changed(snapshot_);
  if (snapshot_.request) frontEnd->asked(*snapshot_.request);
}

void Service::detach(FrontEnd* frontEnd) {
  std::erase(frontEnds_, frontEnd);
  tellWhere();
}

// With a tray attached and the socket listening this gives "in the tray menu or with “kavren-vuvo
// approve”". Two trays add the phrase once, and empty answers such as a watch's add nothing.
void Service::tellWhere() {
  std::string where;
  for (FrontEnd* frontEnd : frontEnds_) {
    const std::string here = frontEnd->asksWhere();
    if (here.empty() || where.find(here) != std::string::npos) continue;
    where += where.empty() ? here : " or " + here;
  }
  if (parts_.controlSocket) {
    const std::string command = "with \u201Ckavren-vuvo approve\u201D";
    where += where.empty() ? command : " or " + command;
  }
  approvalWhere_ = std::move(where);
}

void Service::refresh() {
  snapshot_.status = bridge_->status();
  snapshot_.mappingInstalling = mapping_->installing();
  snapshot_.mapping = mapping_->outcome();
  // An unset phonesKeptInFile reads as false.
  snapshot_.phonesKeptInFile = parts_.phonesKeptInFile && parts_.phonesKeptInFile();
  readApprovedPhones();
  publish();
}

void Service::readApprovedPhones() {
  std::vector<std::string> names;
  for (const auto& [key, name] : bridge_->wifi().approvedPhones()) names.push_back(name);
  // Sorted, so the list's order does not depend on the order approvedPhones returns and publish
  // sees no change from order alone.
  std::sort(names.begin(), names.end());
  snapshot_.approvedPhones = std::move(names);
}

void Service::publish() {
  // Front ends hear of a change once; a status read that changed nothing tells nobody.
  if (published_ != snapshot_) {
    published_ = snapshot_;
    // Loops over a copy, so a front end that attaches or detaches from within changed() does not
    // disturb the loop.
    for (FrontEnd* frontEnd : std::vector(frontEnds_)) frontEnd->changed(snapshot_);
  }
  // "Mixxx answering" runs out by the clock, with no event of its own: look again then, once.
  if (recheckPending_) return;
  const Time now = parts_.platform.clock.now();
  if (!mixxxAnswering(snapshot_.status, now)) return;
  const double after =
      std::max(0.0, kMixxxAnsweringSeconds - secondsBetween(*snapshot_.status.lastFromMixxx, now));
  recheckPending_ = true;
  parts_.platform.mainQueue.asyncAfter(after + 0.05, [this, alive = std::weak_ptr<int>(alive_)] {
    if (!alive.lock()) return;
    recheckPending_ = false;
    refresh();
  });
}

bool Service::someoneAnswers() const {
  // Someone can answer when the socket listens, a notifier exists, or an attached front end has a
  // non-empty asksWhere.
  if (parts_.controlSocket || parts_.notifier) return true;
  return std::any_of(frontEnds_.begin(), frontEnds_.end(),
                     [](const FrontEnd* frontEnd) { return !frontEnd->asksWhere().empty(); });
}

// ---- Requests ----------------------------------------------------------------------------------

void Service::askApproval(ApprovalRequest request, Bridge::ApprovalReply reply) {
  if (!someoneAnswers()) {
    // Nobody refused, so the phone is not locked out; it asks again at every ping, and one
    // notice per phone is enough.
    if (request.host != lastUnanswered_) {
      parts_.log("Phone " + curly(request.name) + " (" + request.host +
                 ") asks to control Mixxx; nobody can answer: no terminal, no desktop and no "
                 "\u201Ckavren-vuvo approve\u201D. Start Kavren Vuvo again to approve it.");
    }
    lastUnanswered_ = request.host;
    // Answered at once, without entering the waiting list.
    reply(ApprovalAnswer::unanswerable);
    return;
  }
  parts_.log("Wi-Fi: \"" + request.name + "\" (" + request.host + ") asks to connect" +
             (request.code ? ", code " + *request.code : "") + " \u2014 waiting for approval " +
             approvalWhere_);
  // Kept with its reply until close or answer removes it; showNext decides whether it is the one
  // shown.
  waiting_.push_back(Waiting{std::move(request), std::move(reply)});
  showNext();
}

// Front ends hear of a withdrawal only if the request was shown, since close tells them of unshown
// ones only when they were allowed or refused.
void Service::withdrawApproval(std::int64_t id) {
  // Its reply is never called.
  close(id, Closed::withdrawn);
}

// Shows the first waiting request with a code, else the first without; tells front ends when
// that is another request than before.
void Service::showNext() {
  const Waiting* next = nullptr;
  for (const Waiting& w : waiting_)
    if (w.request.code) {
      next = &w;
      break;
    }
  if (!next && !waiting_.empty()) next = &waiting_.front();
  // Counts the waiting requests besides the shown one: three waiting give 2.
  snapshot_.moreRequests = waiting_.size() - (next ? 1 : 0);
  // When the same request is already shown, only the count may have changed, and publish passes
  // that on.
  if (!next || (snapshot_.request && snapshot_.request->id == next->request.id)) {
    publish();
    return;
  }
  const ApprovalRequest shown = next->request;
  if (snapshot_.request) {
    // A request with a code goes before the one shown, which waits on behind it.
    const ApprovalRequest previous = *snapshot_.request;
    snapshot_.request.reset();
    // The replaced request's desktop notice is closed before front ends hear it was replaced.
    if (snapshot_.requestNotified) parts_.notifier->closeRequest();
    snapshot_.requestNotified = false;
    for (FrontEnd* frontEnd : std::vector(frontEnds_)) frontEnd->closed(previous, Closed::replaced);
  }
  snapshot_.request = shown;
  // Records whether the notifier showed it, so closeRequest is called only for a notice that
  // exists.
  snapshot_.requestNotified = parts_.notifier && parts_.notifier->showRequest(shown);
  publish();
  // Front ends get the snapshot with the new request before asked().
  for (FrontEnd* frontEnd : std::vector(frontEnds_)) frontEnd->asked(shown);
}

// Takes request `id` off the list. Front ends hear how it ended when they showed it, or when
// the user answered it (a typed code answers requests that are not shown).
void Service::close(std::int64_t id, Closed how) {
  auto it = std::find_if(waiting_.begin(), waiting_.end(),
                         [id](const Waiting& w) { return w.request.id == id; });
  if (it == waiting_.end()) return;
  const ApprovalRequest request = it->request;
  waiting_.erase(it);
  // The wrong-code count restarts only when no request is left waiting.
  if (waiting_.empty()) wrongCodes_ = 0;
  const bool shown = snapshot_.request && snapshot_.request->id == id;
  if (shown) {
    snapshot_.request.reset();
    if (snapshot_.requestNotified) parts_.notifier->closeRequest();
    snapshot_.requestNotified = false;
    // Set for this publish; showNext below recomputes it and may show the next request.
    snapshot_.moreRequests = waiting_.size();
    publish();
  }
  // Requests never shown are announced only when the user answered them.
  if (shown || how == Closed::allowed || how == Closed::refused)
    for (FrontEnd* frontEnd : std::vector(frontEnds_)) frontEnd->closed(request, how);
  showNext();
}

Service::Outcome Service::answer(std::optional<std::int64_t> id, Answer what) {
  return answer(id, what, Check{});
}

Service::Outcome Service::answer(std::optional<std::int64_t> id, Answer answer, const Check& check,
                                 std::optional<ApprovalRequest>* answered) {
  const auto byId = [this](std::int64_t wanted) -> Waiting* {
    for (Waiting& w : waiting_)
      if (w.request.id == wanted) return &w;
    return nullptr;
  };
  // Without an id the shown request is answered; with none shown there is nothing to answer.
  Waiting* target = id ? byId(*id) : snapshot_.request ? byId(snapshot_.request->id) : nullptr;
  if (!target) return Outcome::noRequest;
  // Only an allow with a typed code checks a code; a refusal never does.
  const bool typed = answer == Answer::allow && check.kind == Check::Kind::typed;
  // The same time whatever digit differs.
  const auto sameCode = [&check](const ApprovalRequest& request) {
    // Different lengths or a missing code never match, and CRYPTO_memcmp is reached only with
    // equal sizes.
    return request.code && check.code.size() == request.code->size() &&
           CRYPTO_memcmp(check.code.data(), request.code->data(), check.code.size()) == 0;
  };
  Outcome outcome = Outcome::refused;
  // Without an id, a typed code is checked against every waiting request that has a code, not only
  // the shown one.
  if (typed && !id) {
    // The code picks the request it belongs to: a phone that asks beside others can never
    // have its turn taken by another one's request.
    std::vector<Waiting*> coded, matching;
    for (Waiting& w : waiting_) {
      if (!w.request.code) continue;
      coded.push_back(&w);
      if (sameCode(w.request)) matching.push_back(&w);
    }
    // Two phones with the same code cannot be told apart, so neither is allowed.
    if (matching.size() > 1) return Outcome::codeShared;
    if (matching.size() == 1) target = matching.front();
    // With no coded request waiting, the shown one is kept as the target so `answered` can name
    // it.
    if (coded.empty()) target = byId(snapshot_.request->id);
    if (answered) *answered = target->request;
    if (coded.empty()) return Outcome::noCodeToCheck;
    if (matching.empty()) {
      ++wrongCodes_;
      parts_.log("Wi-Fi: a wrong code was typed for " +
                 (coded.size() == 1 ? curly(coded.front()->request.name)
                                    : std::to_string(coded.size()) + " phones asking") +
                 " (" + std::to_string(wrongCodes_) + " of " + std::to_string(maxCodeTries) + ")");
      // Below maxCodeTries the request stays waiting. With maxCodeTries at 3, the third wrong code
      // refuses.
      if (wrongCodes_ < maxCodeTries) return Outcome::wrongCode;
      // The request shown is refused, as with one phone asking.
      outcome = Outcome::wrongCodeLast;
    } else {
      outcome = Outcome::allowed;
    }
  } else {
    if (answered) *answered = target->request;
    const ApprovalRequest& request = target->request;
    // A refusal skips every check and ends as refused.
    if (answer == Answer::allow) {
      switch (check.kind) {
        // shown allows without comparing codes; noCode allows only a request that has none.
        case Check::Kind::shown:
          outcome = Outcome::allowed;
          break;
        case Check::Kind::noCode:
          if (request.code) return Outcome::codeNeeded;
          outcome = Outcome::allowed;
          break;
        case Check::Kind::typed: {
          if (!request.code) return Outcome::noCodeToCheck;
          if (sameCode(request)) {
            outcome = Outcome::allowed;
            break;
          }
          ++wrongCodes_;
          parts_.log("Wi-Fi: a wrong code was typed for " + curly(request.name) + " (" +
                     std::to_string(wrongCodes_) + " of " + std::to_string(maxCodeTries) + ")");
          if (wrongCodes_ < maxCodeTries) return Outcome::wrongCode;
          outcome = Outcome::wrongCodeLast;
          break;
        }
      }
    }
  }
  const bool allow = outcome == Outcome::allowed;
  // The count restarts after a correct typed code or after the last try. A refusal or an unchecked
  // allow leaves it as it was.
  if (allow && typed) wrongCodes_ = 0;
  if (outcome == Outcome::wrongCodeLast) wrongCodes_ = 0;
  const ApprovalRequest request = target->request;
  // Moved out before close erases the entry that holds it.
  auto reply = std::move(target->reply);
  // close comes first, so the snapshot and front ends drop the request before the reply is called.
  close(request.id, allow ? Closed::allowed : Closed::refused);
  reply(allow);
  if (allow && parts_.notifier) parts_.notifier->showApproved(request.name);
  // The bridge stores the approval on its own queue and says so (onChange): the list of phones
  // is read again then.
  refresh();
  return outcome;
}

// ---- Commands ----------------------------------------------------------------------------------

bool Service::forget(const std::string& name) {
  const bool forgotten = bridge_->wifi().forgetApprovedPhone(name);
  refresh();
  return forgotten;
}

std::size_t Service::forgetAll() {
  // Counted before forgetting, so the caller learns how many were removed.
  const std::size_t count = bridge_->wifi().approvedPhones().size();
  bridge_->wifi().forgetApprovedPhones();
  refresh();
  return count;
}

void Service::retryMidi() {
  // Only retried after a failed start; a running bridge is left alone.
  if (!snapshot_.startError) return;
  startBridge();
  refresh();
}

void Service::startBridge(bool quietly) {
  try {
    bridge_->start();
    snapshot_.startError.reset();
    // Once the port is up, the watch that waited for the sequencer is no longer needed.
    if (watchingDevices_) {
      watchingDevices_ = false;
      parts_.soundDevices->stop();
    }
  } catch (const Bridge::StartError& error) {
    const SequencerAccess before = snapshot_.sequencer;
    const bool same = snapshot_.startError == error.what();
    snapshot_.startError = error.what();
    if (parts_.sequencer) snapshot_.sequencer = parts_.sequencer();
    // A quiet retry logs only when the error text or the sequencer access changed, so a
    // device-triggered retry that fails the same way stays silent.
    if (quietly && same && before == snapshot_.sequencer) return;
    parts_.log(std::string("ERROR ") + error.what());
    parts_.log("MIDI port couldn't start. " +
               terminalText(startFailureHint(snapshot_.sequencer).english()));
    waitForDevices();
  }
}

void Service::waitForDevices() {
  if (watchingDevices_ || !parts_.soundDevices) return;
  // The watch calls from its own thread: the retry runs here, on the main queue.
  Queue& mainQueue = parts_.platform.mainQueue;
  // Stays false if the watch could not start, and then nothing is logged.
  watchingDevices_ =
      parts_.soundDevices->start([&mainQueue, this, alive = std::weak_ptr<int>(alive_)] {
        mainQueue.async([this, alive] {
          if (alive.lock()) devicesChanged();
        });
      });
  if (watchingDevices_) {
    parts_.log("Waiting for the MIDI sequencer: the port comes up by itself as soon as it can.");
  }
}

void Service::devicesChanged() {
  // A burst of device events leads to one retry after kDeviceSettleSeconds, and to none once the
  // bridge runs.
  if (!snapshot_.startError || devicesRetryPending_) return;
  devicesRetryPending_ = true;
  parts_.platform.mainQueue.asyncAfter(kDeviceSettleSeconds,
                                       [this, alive = std::weak_ptr<int>(alive_)] {
                                         if (!alive.lock()) return;
                                         devicesRetryPending_ = false;
                                         // Checked again, since retryMidi may have started the
                                         // bridge meanwhile.
                                         if (!snapshot_.startError) return;
                                         startBridge(/*quietly=*/true);
                                         refresh();
                                       });
}

void Service::reinstallMapping() {
  // refresh runs now to publish the installing state and again when the result arrives. A start
  // dropped while running never calls its `done`.
  mapping_->start([this] { refresh(); });
  refresh();
}

void Service::setWelcomed() {
  // Written to settings once; later calls do nothing.
  if (snapshot_.welcomed) return;
  snapshot_.welcomed = true;
  parts_.platform.settings.setValue("welcomed", true);
  publish();
}

bool Service::show() {
  bool shown = false;
  // The call comes before `|| shown`, so every front end is asked even after one has shown.
  for (FrontEnd* frontEnd : std::vector(frontEnds_)) shown = frontEnd->show() || shown;
  return shown;
}

bool Service::review() {
  // With no request shown there is nothing to review, so the front ends are shown instead.
  if (!snapshot_.request) return show();
  bool shown = false;
  for (FrontEnd* frontEnd : std::vector(frontEnds_)) shown = frontEnd->review() || shown;
  return shown;
}

void Service::setVerbose(bool verbose) {
  bridge_->verbose = verbose;
}

void Service::saveState() {
  bridge_->wifi().saveState();
}

void Service::quit() {
  // State is saved before the loop is told to end.
  saveState();
  if (parts_.quit) parts_.quit();
}

void Service::onChange() {
  refresh();
}

}  // namespace kavren
