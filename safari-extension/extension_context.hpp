#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

// The part of the browser's extension host that a request handler sees: the
// request's input items, each with a user-info map, and a completion that
// takes the reply items. On Linux the extension's own host program plays
// the browser's part.
namespace kuv::extension {

// The key under which an item's user-info map carries a script's message.
inline constexpr std::string_view kMessageKey = "message";

// An extension item. Its user-info map is a JSON value: a map with string
// keys is a JSON object, anything else counts as a map with a key that is
// not a string.
struct ExtensionItem {
  std::optional<nlohmann::json> userInfo;
};

// Something other than an extension item in the input list.
struct ForeignItem {};

using InputItem = std::variant<ExtensionItem, ForeignItem>;

class BusyTransfers;

// One request. Shared by the handler's operations that finish later, so it
// lives until the last of them is done with it.
class ExtensionContext {
 public:
  using Completion = std::function<void(std::vector<ExtensionItem>)>;
  // Blocks for at most the given time and tells whether the connection that
  // waits for the answer has gone meanwhile; the host supplies it when it
  // can watch that connection.
  using Watch = std::function<bool(std::chrono::milliseconds)>;

  ExtensionContext(std::vector<InputItem> inputItems, Completion completion, Watch watch = {})
      : inputItems_(std::move(inputItems)),
        completion_(std::move(completion)),
        watch_(std::move(watch)) {}

  [[nodiscard]] const std::vector<InputItem>& inputItems() const { return inputItems_; }

  // Completes the request with `items`. Only the first call reaches the
  // host; later ones are refused (false), so a request never gets two
  // answers.
  bool completeRequestReturningItems(std::vector<ExtensionItem> items) {
    if (completed_.exchange(true)) {
      return false;
    }
    completion_(std::move(items));
    return true;
  }

  [[nodiscard]] bool completed() const { return completed_.load(); }

  // Requested once nobody waits for the answer any more (the browser or its
  // port is gone): operations still running stop and leave nothing behind.
  [[nodiscard]] std::stop_token abandonment() const { return abandoned_.get_token(); }
  void abandon() { abandoned_.request_stop(); }

  // Pauses an operation that waits on this thread (for a lock, say) for at
  // most `timeout`; true when the request has been abandoned, so that the
  // operation stops waiting for what nobody wants any more.
  bool pauseUnlessAbandoned(std::chrono::milliseconds timeout) {
    if (abandoned_.stop_requested()) {
      return true;
    }
    if (watch_) {
      if (watch_(timeout)) {
        abandon();
      }
    } else {
      std::this_thread::sleep_for(timeout);
    }
    return abandoned_.stop_requested();
  }

  // The transfers that answered "busy" on the connection this request came
  // on (zip_transfer.hpp); null for a request that stands alone.
  [[nodiscard]] BusyTransfers* busyTransfers() const { return busyTransfers_; }
  void setBusyTransfers(BusyTransfers* transfers) { busyTransfers_ = transfers; }

 private:
  std::vector<InputItem> inputItems_;
  Completion completion_;
  Watch watch_;
  std::atomic<bool> completed_{false};
  std::stop_source abandoned_;
  BusyTransfers* busyTransfers_ = nullptr;
};

// A context that carries one message as the browser's host would put it.
[[nodiscard]] inline std::vector<InputItem> messageItems(nlohmann::json message) {
  nlohmann::json userInfo = nlohmann::json::object();
  userInfo[std::string(kMessageKey)] = std::move(message);
  // Built item by item: an initializer list would copy the message, which
  // may hold megabytes.
  std::vector<InputItem> items;
  items.emplace_back(ExtensionItem{std::move(userInfo)});
  return items;
}

// The record a request was completed with: what the single reply item's
// user-info map carries under the message key; null for any other shape.
[[nodiscard]] inline nlohmann::json replyRecord(std::vector<ExtensionItem> items) {
  if (items.size() != 1 || !items.front().userInfo || !items.front().userInfo->is_object()) {
    return nullptr;
  }
  auto& userInfo = *items.front().userInfo;
  const auto found = userInfo.find(kMessageKey);
  return found == userInfo.end() ? nlohmann::json() : std::move(*found);
}

}  // namespace kuv::extension
