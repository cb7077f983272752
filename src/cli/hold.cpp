#include "cli/hold.h"

#include <chrono>
#include <utility>

#include "ipc/client.h"
#include "ipc/line.h"
#include "ipc/wire.h"

namespace cli {
namespace {

ipc::Outcome to_wire(const WrapOutcome& outcome) {
  switch (outcome.kind) {
    case WrapOutcome::Kind::Interrupted:
      return ipc::Outcome::interrupted();
    case WrapOutcome::Kind::Signaled:
      return ipc::Outcome::signaled(outcome.signal_name);
    case WrapOutcome::Kind::Exited:
      break;
  }
  return ipc::Outcome::exited(outcome.code);
}

class ChannelHold final : public Hold {
 public:
  ChannelHold(ipc::ConnectionPtr connection, std::unique_ptr<ipc::LineReader> reader)
      : connection_(std::move(connection)), reader_(std::move(reader)) {}

  bool wait_for_release() override {
    // The reader that took the reply: a release that came in the same read is still in its buffer.
    auto event = ipc::read_hold_event(*reader_);
    return event.ok() && event->has_value() && (*event)->kind == ipc::HoldEvent::Kind::Release;
  }

  void report(const WrapOutcome& outcome) override { ipc::send_hold_report(connection_, to_wire(outcome)); }

 private:
  ipc::ConnectionPtr connection_;
  std::unique_ptr<ipc::LineReader> reader_;
};

}  // namespace

Registration register_hold(const std::string& label, const std::string& cwd, std::uint32_t pid) {
  auto connection = ipc::connect();
  if (!connection) return {};
  auto envelope = ipc::wrap_request(ipc::Request::Hold{label, cwd, pid});
  if (!envelope) return {};
  if (!ipc::write_envelope(**connection, *envelope)) return {};
  // A hung application must not keep the command from starting for ever.
  if (!(*connection)->set_read_timeout(hold_reply_timeout)) return {};
  auto reader = std::make_unique<ipc::LineReader>(*connection);
  auto response = ipc::read_response(*reader);
  if (!response) return {nullptr, response.error().kind == ipc::IoError::Kind::TimedOut, false, {}};
  if (!response->has_value()) return {};
  if (!(*response)->ok) {
    Registration refused;
    refused.refused = true;
    refused.refusal = (*response)->error.value_or(std::string());
    return refused;
  }
  // From here on the connection waits as long as the command runs.
  if (!(*connection)->set_read_timeout(std::nullopt)) return {};
  return {std::make_shared<ChannelHold>(std::move(*connection), std::move(reader)), false, false, {}};
}

}  // namespace cli
