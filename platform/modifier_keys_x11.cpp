#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "platform/modifier_keys.hpp"
#include "platform/shared_library.hpp"

namespace kuv::platform {
namespace {

// libX11 is opened only when a display is named. The native host starts once
// per browser message and most queries run without X, so the program does not
// pay for loading the X libraries at every start.
class X11Library {
 public:
  static std::shared_ptr<X11Library> open() {
    std::string unused;
    auto library = SharedLibrary::open("libX11.so.6", unused);
    if (!library) {
      return nullptr;
    }
    std::shared_ptr<X11Library> x11(new X11Library(std::move(*library)));
    if (!x11->resolve()) {
      return nullptr;
    }
    return x11;
  }
  X11Library(const X11Library&) = delete;
  X11Library& operator=(const X11Library&) = delete;

  decltype(&XOpenDisplay) openDisplay = nullptr;
  decltype(&XCloseDisplay) closeDisplay = nullptr;
  decltype(&XkbQueryExtension) queryExtension = nullptr;
  decltype(&XkbGetState) getState = nullptr;
  decltype(&XSetIOErrorHandler) setIOErrorHandler = nullptr;
  decltype(&XSetIOErrorExitHandler) setIOErrorExitHandler = nullptr;

 private:
  explicit X11Library(SharedLibrary library) : library_(std::move(library)) {}

  bool resolve() {
    return library_.resolve("XOpenDisplay", openDisplay) &&
           library_.resolve("XCloseDisplay", closeDisplay) &&
           library_.resolve("XkbQueryExtension", queryExtension) &&
           library_.resolve("XkbGetState", getState) &&
           library_.resolve("XSetIOErrorHandler", setIOErrorHandler) &&
           library_.resolve("XSetIOErrorExitHandler", setIOErrorExitHandler);
  }

  SharedLibrary library_;
};

// Shared between the caller and a query thread that the caller may abandon.
struct QueryBox {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<unsigned int> modifiers;
  bool finished = false;
};

// Xlib's default I/O error path exits the whole process; a query must never do
// that. The caller has given up on this thread by then: park it for good.
[[noreturn]] void parkForever() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::hours(24));
  }
}

void parkOnLostConnection(Display* /*display*/, void* /*data*/) {
  parkForever();
}

// The per-display exit handler can only be set once XOpenDisplay has
// returned; a server that dies while the connection is still being set up
// reaches Xlib's process-wide handler instead, so that one parks too. This
// process talks to X only through these queries.
int parkOnIOError(Display* /*display*/) {
  parkForever();
}

std::optional<unsigned int> queryXkbModifiers(const X11Library& x11,
                                              const std::string& displayName) {
  x11.setIOErrorHandler(parkOnIOError);
  Display* display = x11.openDisplay(displayName.c_str());
  if (display == nullptr) {
    return std::nullopt;
  }
  x11.setIOErrorExitHandler(display, parkOnLostConnection, nullptr);
  std::optional<unsigned int> result;
  int opcode = 0;
  int event = 0;
  int error = 0;
  int major = XkbMajorVersion;
  int minor = XkbMinorVersion;
  if (x11.queryExtension(display, &opcode, &event, &error, &major, &minor) != 0) {
    XkbStateRec state{};
    if (x11.getState(display, XkbUseCoreKbd, &state) == Success) {
      result = state.mods;
    }
  }
  x11.closeDisplay(display);
  return result;
}

class X11ModifierKeySource final : public ModifierKeySource {
 public:
  X11ModifierKeySource(std::string displayName, std::chrono::milliseconds deadline)
      : displayName_(std::move(displayName)), deadline_(deadline) {}

  std::uint64_t currentFlags() override {
    // A server that left an earlier query hanging is taken as still dead:
    // nothing is pressed, and no further thread is left waiting on it.
    if (stuck_) {
      const std::lock_guard lock(stuck_->mutex);
      if (!stuck_->finished) {
        return 0;
      }
    }
    stuck_.reset();
    const auto x11 = X11Library::open();
    if (!x11) {
      return 0;
    }
    auto box = std::make_shared<QueryBox>();
    // Detached on purpose: if the X server never answers, the thread is left
    // behind (holding the library open; it dies with the process) and the
    // caller goes on after the deadline.
    std::thread([box, x11, name = displayName_] {
      auto modifiers = queryXkbModifiers(*x11, name);
      const std::lock_guard lock(box->mutex);
      box->modifiers = modifiers;
      box->finished = true;
      box->done.notify_one();
    }).detach();
    std::unique_lock lock(box->mutex);
    if (!box->done.wait_for(lock, deadline_, [&] { return box->finished; })) {
      stuck_ = box;
      return 0;
    }
    return box->modifiers ? flagsFromXkbModifiers(*box->modifiers) : 0;
  }

 private:
  std::string displayName_;
  std::chrono::milliseconds deadline_;
  std::shared_ptr<QueryBox> stuck_;  // the query that outlived its deadline, while it runs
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
