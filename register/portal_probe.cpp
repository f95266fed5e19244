/*
 * Asks the session bus for the WebExtensions portal's version property and waits for the answer
 * under the caller's time limit. The call is asynchronous and the probe turns the bus itself:
 * sd_bus_process runs onReply, which fills the Pending on the probe's stack and so ends the loop.
 * An error reply ends it too, with the error's text as the detail.
 */
#include "register/portal_probe.hpp"

#include <systemd/sd-bus.h>

#include <cstdint>
#include <memory>

namespace kuv::registration {

namespace {

using Clock = std::chrono::steady_clock;

struct BusClose {
  // No flush: a flush waits without a bound for a peer that stopped reading.
  void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
struct SlotUnref {
  void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};

struct Pending {
  bool done = false;
  PortalAnswer answer;
};

int onReply(sd_bus_message* reply, void* userdata, sd_bus_error* /*unused*/) {
  auto* pending = static_cast<Pending*>(userdata);
  // Set before the reply is examined, so every way out of this function ends the waiting loop.
  pending->done = true;
  if (const sd_bus_error* error = sd_bus_message_get_error(reply); error != nullptr) {
    pending->answer.detail = error->message != nullptr ? error->message : error->name;
    return 0;
  }
  std::uint32_t version = 0;
  // The property arrives as a variant; reading fails unless it holds an unsigned 32-bit number.
  if (sd_bus_message_read(reply, "v", "u", &version) < 0) {
    pending->answer.detail = "its answer could not be read";
    return 0;
  }
  pending->answer.answers = true;
  pending->answer.detail = "version " + std::to_string(version);
  return 0;
}

}  // namespace

PortalAnswer probeWebExtensionsPortal(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  sd_bus* raw = nullptr;
  if (sd_bus_open_user(&raw) < 0) {
    return {false, "there is no session bus"};
  }
  const std::unique_ptr<sd_bus, BusClose> bus(raw);
  // Declared before the slot and so destroyed after it: the slot ties the callback to this object.
  Pending pending;
  sd_bus_slot* rawSlot = nullptr;
  if (sd_bus_call_method_async(bus.get(), &rawSlot, "org.freedesktop.portal.Desktop",
                               "/org/freedesktop/portal/desktop", "org.freedesktop.DBus.Properties",
                               "Get", onReply, &pending, "ss",
                               "org.freedesktop.portal.WebExtensions", "version") < 0) {
    return {false, "the session bus cannot be asked"};
  }
  const std::unique_ptr<sd_bus_slot, SlotUnref> slot(rawSlot);
  // Connecting, authenticating and the answer all happen here, under one deadline.
  while (!pending.done) {
    const int r = sd_bus_process(bus.get(), nullptr);
    if (r < 0) {
      return {false, "the session bus connection failed"};
    }
    // Something was handled and more may be ready, so it processes again before it waits.
    if (r > 0) {
      continue;
    }
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      return {false, "no answer within the deadline"};
    }
    // Running out of time is no error here: the loop comes round, processes once more and then
    // finds the deadline passed.
    if (sd_bus_wait(bus.get(),
                    static_cast<std::uint64_t>(
                        std::chrono::duration_cast<std::chrono::microseconds>(left).count())) < 0) {
      return {false, "the session bus connection failed"};
    }
  }
  return pending.answer;
}

}  // namespace kuv::registration
