/*
 * Turns each control-socket subscription that names "tray" or "watch" into a Remote, a
 * Service::FrontEnd that encodes every event as a wire line and sends it under the subscription's
 * id. Subscriptions open and close on the socket's thread, and the work is moved onto the main
 * queue, where remotes_ and send_ are used. Each Remote refers to the owner's send_, so setSend
 * and detachAll change what every existing Remote sends through.
 */
#include "service/remote_front_ends.h"

#include "wire/service_wire.h"

namespace kavren {

class RemoteFrontEnds::Remote final : public Service::FrontEnd {
 public:
  Remote(std::uint64_t id, std::string who, const Send& send)
      : id_(id), who_(std::move(who)), send_(send) {}

  void changed(const Service::Snapshot& snapshot) override { tell(wire::SnapshotEvent{snapshot}); }
  void asked(const ApprovalRequest& request) override { tell(wire::AskedEvent{request}); }
  void closed(const ApprovalRequest& request, Service::Closed how) override {
    tell(wire::ClosedEvent{request, how});
  }
  bool show() override {
    tell(wire::ShowEvent{});
    // Only a tray counts as having shown something; a watch gets the event, but the service is
    // told nothing was shown.
    return who_ == "tray";
  }
  bool review() override {
    tell(wire::ShowEvent{.review = true});
    return who_ == "tray";
  }
  // An empty answer means this front end cannot approve. The service uses the answer to phrase
  // where to approve and whether anyone can answer at all.
  std::string asksWhere() const override { return who_ == "tray" ? "in the tray menu" : ""; }

 private:
  void tell(const wire::Event& event) {
    // Before setSend, or after detachAll, send_ is empty and the event is dropped.
    if (send_) send_(id_, wire::encode(event));
  }
  std::uint64_t id_;
  std::string who_;
  // RemoteFrontEnds owns both this Remote and the referenced function.
  const Send& send_;
};

RemoteFrontEnds::RemoteFrontEnds(Service& service, Queue& mainQueue,
                                 std::function<void(std::string_view)> log)
    : service_(service), mainQueue_(mainQueue), log_(std::move(log)) {}

RemoteFrontEnds::~RemoteFrontEnds() = default;

ControlServer::Subscriptions RemoteFrontEnds::subscriptions() {
  return {
      .opened =
          [this](std::uint64_t id, const std::vector<std::string>& words) {
            // Only front ends this service knows how to serve.
            const std::string who = words.size() == 2 ? words[1] : "";
            if (who != "tray" && who != "watch") return false;
            // Accepted here on the socket thread and opened later on the main queue.
            mainQueue_.async([this, id, who] { open(id, who); });
            return true;
          },
      .closed = [this](std::uint64_t id) { mainQueue_.async([this, id] { close(id); }); },
  };
}

void RemoteFrontEnds::setSend(Send send) {
  // Written on the main queue, where the Remotes read it; sync returns only after the write.
  mainQueue_.sync([&] { send_ = std::move(send); });
}

void RemoteFrontEnds::open(std::uint64_t id, std::string who) {
  if (log_ && who == "tray") log_("Tray attached");
  auto remote = std::make_unique<Remote>(id, std::move(who), send_);
  Remote* raw = remote.get();
  remotes_[id] = std::move(remote);
  // attach sends the current snapshot and any shown request right away, so the new front end
  // starts in step.
  service_.attach(raw);
}

void RemoteFrontEnds::close(std::uint64_t id) {
  const auto it = remotes_.find(id);
  if (it == remotes_.end()) return;
  // Detached before the Remote is erased, so the service never keeps a pointer to a destroyed
  // Remote.
  service_.detach(it->second.get());
  // Only a tray has a non-empty asksWhere, so this logs the tray leaving, matching the log in
  // open.
  if (log_ && !it->second->asksWhere().empty()) log_("Tray detached");
  remotes_.erase(it);
}

void RemoteFrontEnds::detachAll() {
  for (auto& [id, remote] : remotes_) service_.detach(remote.get());
  remotes_.clear();
  // Cleared after the Remotes are gone; until the next setSend, events are dropped.
  send_ = nullptr;
}

}  // namespace kavren
