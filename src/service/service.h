// The running program's one owner: the bridge and its stores, the mapping installation, the
// approval requests that wait and their replies, the start error, and the snapshot every front
// end draws.
// The tray, the terminal and `kavren-vuvo COMMAND` are clients: they read snapshots and call
// the entry points below; none of them holds a request or a reply.
//
// Main queue only (the bridge tells it what happens there too). Without Qt, so that the tray and
// the headless run share every rule, and tests drive it in virtual time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/bridge.h"
#include "service/mapping_job.h"
#include "service/sound_devices.h"
#include "support/queue.h"
#include "wire/menu_model.h"

namespace kavren {

class Service final : public Bridge::Events {
 public:
  using LogFunction = std::function<void(std::string_view)>;

  // What every front end shows (wire/service_state.h), and how a request left the desk.
  using Snapshot = ServiceSnapshot;
  using Closed = RequestClosed;

  // A front end attached to the service. Every call comes on the main queue, after the
  // snapshot already says what changed.
  class FrontEnd {
   public:
    virtual ~FrontEnd() = default;
    virtual void changed(const Snapshot& snapshot) = 0;
    virtual void asked(const ApprovalRequest&) {}
    virtual void closed(const ApprovalRequest&, Closed) {}
    // A second start, a click on a notification's body: bring the window up. False where
    // there is no window.
    virtual bool show() { return false; }
    // "Review request…" clicked in the notification: bring up the open request with its code.
    // Where the front end has no review of its own, its window.
    virtual bool review() { return show(); }
    // Where this front end asks the user, as the "asks to connect" log line says it ("in the
    // tray menu", "in the terminal"); empty when it shows requests but cannot answer them.
    virtual std::string asksWhere() const = 0;
  };

  // Raises and closes the desktop notification of a request; null where there is no session
  // bus. Its answers come back through answer() with the request's id.
  class Notifier {
   public:
    virtual ~Notifier() = default;
    // False when no notification server took it.
    virtual bool showRequest(const ApprovalRequest& request) = 0;
    virtual void closeRequest() = 0;
    virtual void showApproved(const std::string& name) = 0;
  };

  struct Parts {
    Bridge::Platform platform;
    // Runs the mapping installation off the main queue.
    Queue& mappingQueue;
    MappingJob::Install installMapping;
    LogFunction log;
    // What the sequencer device says, for a start failure's hint.
    std::function<SequencerAccess()> sequencer;
    // Whether approved phones are kept in the private file (no keyring took them).
    std::function<bool()> phonesKeptInFile;
    // `kavren-vuvo approve` reaches the service: requests can be answered with no front end.
    // Set later with setControlSocket() when the socket comes up after the service.
    bool controlSocket = false;
    Notifier* notifier = nullptr;
    // Watched while the MIDI port is down: the port comes up by itself once the sequencer is
    // there. Null: only `retry` tries again.
    SoundDeviceWatch* soundDevices = nullptr;
    // Called on quit(), after the state is saved; ends the process's loop.
    std::function<void()> quit;
    bool desktopRun = false;
  };

  explicit Service(Parts parts);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Starts the bridge and the mapping installation. False when the MIDI port could not start
  // (the snapshot then holds the error, already logged); it then waits for the sound devices
  // to change and tries again by itself.
  bool start();

  // `kavren-vuvo approve` reaches the service (the control socket listens).
  void setControlSocket(bool listening);

  void attach(FrontEnd* frontEnd);
  void detach(FrontEnd* frontEnd);

  const Snapshot& snapshot() const { return snapshot_; }
  // Re-reads the bridge's status and tells front ends if anything changed.
  void refresh();

  // ---- Answers -------------------------------------------------------------------------------
  enum class Answer { allow, deny };
  // How the user vouched for the phone: they saw its code beside the question, typed the code it
  // shows (`kavren-vuvo approve CODE`), or said that it shows none (`approve --no-code`).
  struct Check {
    enum class Kind { shown, typed, noCode };
    Kind kind = Kind::shown;
    std::string code;
  };
  // What answer() did.
  enum class Outcome {
    allowed,
    refused,
    noRequest,      // none open, or not the one with this id (answered or replaced already)
    wrongCode,      // left open: the code typed is not the phone's; tries remain
    wrongCodeLast,  // refused: the code typed was wrong for the last time
    codeNeeded,     // left open: the phone shows a code, which must be typed
    noCodeToCheck,  // left open: the phone shows no code; allowing takes --no-code
    codeShared,     // left open: more than one waiting phone shows the code typed
  };
  // How long the devices are left to settle after a change before the port is tried again: a
  // module makes several devices at once, and udev sets their permissions just after.
  static constexpr double kDeviceSettleSeconds = 0.5;
  // Wrong codes accepted before the request is refused.
  static constexpr int maxCodeTries = 3;
  // `id` nothing: the shown request, whichever it is (the command line, which cannot see ids);
  // a typed code allows the one waiting request, shown or not, whose phone shows that code.
  // The first answer wins; later ones get noRequest. `answered`, when given, is set to the
  // request the answer was about.
  Outcome answer(std::optional<std::int64_t> id, Answer answer, const Check& check,
                 std::optional<ApprovalRequest>* answered = nullptr);
  // As above, from a front end that showed the code beside the question.
  Outcome answer(std::optional<std::int64_t> id, Answer answer);

  // ---- Commands ------------------------------------------------------------------------------
  // Forgets the phone approved under `name`; false when none is.
  bool forget(const std::string& name);
  // Forgets every approved phone; returns how many there were.
  std::size_t forgetAll();
  void retryMidi();
  void reinstallMapping();
  void setWelcomed();
  // Asks every front end to bring its window up; false when none can.
  bool show();
  // The same for the open request: its review, with the code to compare.
  bool review();
  void setVerbose(bool verbose);
  // Saves the bridge's state and ends the process's loop.
  void quit();
  void saveState();

  // ---- Bridge::Events ------------------------------------------------------------------------
  void onChange() override;
  void askApproval(ApprovalRequest request, Bridge::ApprovalReply reply) override;
  void withdrawApproval(std::int64_t id) override;

 private:
  // Quietly: a retry of the sound devices' watch, which logs a failure only when it differs.
  void startBridge(bool quietly = false);
  void waitForDevices();
  void devicesChanged();
  void close(std::int64_t id, Closed how);
  void showNext();
  void publish();
  void tellWhere();
  void readApprovedPhones();
  bool someoneAnswers() const;

  Parts parts_;
  std::vector<FrontEnd*> frontEnds_;
  Snapshot snapshot_;
  std::optional<Snapshot> published_;
  // Every request that waits, in the order asked, with its reply.
  struct Waiting {
    ApprovalRequest request;
    Bridge::ApprovalReply reply;
  };
  std::vector<Waiting> waiting_;
  // Wrong codes typed since the last right one, whichever request was shown.
  int wrongCodes_ = 0;
  // Where a request waits, as the "asks to connect" line says it: the front ends that answer,
  // and the command.
  std::string approvalWhere_;
  // The last host told that nobody could answer it: once per phone is enough.
  std::string lastUnanswered_;
  std::shared_ptr<MappingJob> mapping_;
  std::shared_ptr<Bridge> bridge_;
  // Mixxx's "answering" runs out by the clock: the snapshot is read again then.
  bool recheckPending_ = false;
  bool watchingDevices_ = false;
  bool devicesRetryPending_ = false;
  // The service's own tasks on its queues hold it weakly: one still queued when the service
  // goes (on its main queue) does nothing.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace kavren
