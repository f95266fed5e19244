#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/modifier_keys.hpp"

namespace kuv::platform {
namespace {

// Shared between the caller and a query thread that the caller may abandon.
struct QueryBox {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<unsigned int> modifiers;
  bool finished = false;
};

// Xlib's default I/O error path exits the whole process; a query must never do
// that. This thread has been given up on by then: park it for good instead.
void parkForever(Display* /*display*/, void* /*data*/) {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::hours(24));
  }
}

std::optional<unsigned int> queryXkbModifiers(const std::string& displayName) {
  Display* display = XOpenDisplay(displayName.c_str());
  if (display == nullptr) {
    return std::nullopt;
  }
  XSetIOErrorExitHandler(display, parkForever, nullptr);
  std::optional<unsigned int> result;
  int opcode = 0;
  int event = 0;
  int error = 0;
  int major = XkbMajorVersion;
  int minor = XkbMinorVersion;
  if (XkbQueryExtension(display, &opcode, &event, &error, &major, &minor) != 0) {
    XkbStateRec state{};
    if (XkbGetState(display, XkbUseCoreKbd, &state) == Success) {
      result = state.mods;
    }
  }
  XCloseDisplay(display);
  return result;
}

class X11ModifierKeySource final : public ModifierKeySource {
 public:
  X11ModifierKeySource(std::string displayName, std::chrono::milliseconds deadline)
      : displayName_(std::move(displayName)), deadline_(deadline) {}

  std::uint64_t currentFlags() override {
    auto box = std::make_shared<QueryBox>();
    // Detached on purpose: if the X server never answers, the thread is left
    // behind (it dies with the process) and the caller goes on after the deadline.
    std::thread([box, name = displayName_] {
      auto modifiers = queryXkbModifiers(name);
      const std::lock_guard lock(box->mutex);
      box->modifiers = modifiers;
      box->finished = true;
      box->done.notify_one();
    }).detach();
    std::unique_lock lock(box->mutex);
    if (!box->done.wait_for(lock, deadline_, [&] { return box->finished; })) {
      return 0;
    }
    return box->modifiers ? flagsFromXkbModifiers(*box->modifiers) : 0;
  }

 private:
  std::string displayName_;
  std::chrono::milliseconds deadline_;
};

class NoModifierKeySource final : public ModifierKeySource {
 public:
  std::uint64_t currentFlags() override { return 0; }
};

}  // namespace

std::uint64_t flagsFromXkbModifiers(unsigned int xkbModifiers) {
  std::uint64_t flags = 0;
  if ((xkbModifiers & ShiftMask) != 0) {
    flags |= kModifierShift;
  }
  if ((xkbModifiers & ControlMask) != 0) {
    flags |= kModifierControl;
  }
  if ((xkbModifiers & Mod1Mask) != 0) {
    flags |= kModifierAlternate;
  }
  if ((xkbModifiers & Mod4Mask) != 0) {
    flags |= kModifierCommand;
  }
  return flags;
}

std::unique_ptr<ModifierKeySource> makeDesktopModifierKeySource(
    std::chrono::milliseconds deadline) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    return std::make_unique<NoModifierKeySource>();
  }
  return std::make_unique<X11ModifierKeySource>(display, deadline);
}

}  // namespace kuv::platform
