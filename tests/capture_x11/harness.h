#pragma once
// An X session of the tests' own (Xvfb and openbox), the fixture window
// process, an App made of the Linux input services with GTK's main loop in
// this process, and XTest input from outside.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes.h"
#include "platform/platform.h"

typedef struct _XDisplay Display;  // as Xlib declares it

namespace kelvo::x11test {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A child process, its standard output read line by line.
class Child {
 public:
  static std::unique_ptr<Child> spawn(const std::vector<std::string>& argv, bool read_stdout);
  ~Child();
  pid_t pid() const { return pid_; }
  // The first unread line starting with prefix (lines before it are dropped).
  bool wait_line(const std::string& prefix, std::chrono::milliseconds timeout,
                 std::string* line = nullptr);
  void stop();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
};

// Xvfb on a free display, then openbox; DISPLAY, HOME and the session bus are
// set for this process. Ended by pid.
class XSession {
 public:
  bool start(std::string* error);
  void stop();
  const std::string& display() const { return display_; }

 private:
  std::unique_ptr<Child> xvfb_, wm_;
  std::string display_;
  std::string home_;
};

// Pumps GTK's main loop until pred is true or the time is up.
bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout);
void pump_for(std::chrono::milliseconds duration);

// Runs fn on another thread while this (the main) thread runs the main loop.
template <class F>
auto off_main(F fn) -> decltype(fn()) {
  auto future = std::async(std::launch::async, std::move(fn));
  pump_until([&] { return future.wait_for(0s) == std::future_status::ready; }, 30s);
  return future.get();
}

struct Emitted {
  std::string event;
  Clock::time_point when;
};

// The application handle: the real Linux input services, a fake overlay
// that counts its shows, and events kept in a list.
class TestApp final : public platform::App {
 public:
  TestApp();  // on the main thread, after gtk_init
  std::shared_ptr<platform::Window> window(std::string_view label) override;
  Status emit(std::string_view event, std::string_view json_payload) override;
  platform::Clipboard& clipboard() override { return *clipboard_; }
  platform::HotkeyService& hotkeys() override { return *hotkeys_; }
  platform::Desktop& desktop() override { return *desktop_; }
  platform::SecretStore& secrets() override { return secrets_; }
  std::unique_ptr<platform::MouseHook> create_mouse_hook() override;
  Result<platform::RgbaImage> decode_png(const std::uint8_t*, std::size_t) override;
  Status build_tray(const platform::RgbaImage&, const std::vector<platform::MenuItem>&,
                    std::string_view, std::function<void(const std::string&)>) override;
  void run_on_main(std::function<void()> fn) override;
  void exit(int) override {}

  std::vector<Emitted> events();
  int overlay_shows();

 private:
  std::unique_ptr<platform::Clipboard> clipboard_;
  std::unique_ptr<platform::HotkeyService> hotkeys_;
  std::unique_ptr<platform::Desktop> desktop_;
  test::Journal journal_;
  test::FakeSecrets secrets_;
  std::shared_ptr<test::FakeWindow> overlay_;
  std::mutex mu_;
  std::vector<Emitted> events_;
};

// Input from "the user", through XTest on a connection of its own.
class XInput {
 public:
  XInput();
  ~XInput();
  void key(const char* keysym_name, bool down);
  void tap(const char* keysym_name);
  // A physical key, whatever the layout makes of it.
  void key_code(unsigned keycode, bool down);
  unsigned keycode_of(const char* keysym_name);
  // The keycode of a key by its XKB name ("AC08"), whatever the layout.
  unsigned keycode_named(const char* xkb_name);
  // Makes a layout group the active one, as a layout switch key does.
  void lock_group(unsigned group);
  unsigned active_group();
  // The core modifier and button state now (Lock, Mod2 for Num Lock...).
  unsigned modifier_state();
  void button(unsigned button, bool down);
  void move_to_window_centre(unsigned long window);
  // Grabs a key combination as another program would.
  bool grab(const char* keysym_name, unsigned modifiers);
  // An active pointer grab, as an open menu or a drag in another program holds.
  bool grab_pointer();
  void ungrab_pointer();
  void set_autorepeat(unsigned delay_ms, unsigned interval_ms);
  void autorepeat_off();
  // The pointer's button map: map[i] is the logical button of physical i+1.
  std::vector<unsigned char> pointer_map();
  bool set_pointer_map(const std::vector<unsigned char>& map);

 private:
  ::Display* dpy_;
};

// Runs a command (a shell line) on the session's display; its exit code.
int run_tool(const std::string& command);

// The fixture window process in one mode; waits until it has the focus.
// offers: "target=file" pairs it puts on the clipboard before it is ready.
// holds_selection: it holds the selection proper (PRIMARY), as GTK's fields do.
struct Fixture {
  std::unique_ptr<Child> child;
  unsigned long xid = 0;
  static std::unique_ptr<Fixture> start(platform::App& app, const std::string& mode,
                                        const std::string& text = "Hello selection",
                                        const std::vector<std::string>& offers = {},
                                        bool holds_selection = true);
};

}  // namespace kelvo::x11test
