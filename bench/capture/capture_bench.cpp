// Median time from the hotkey's key press to the "trigger-shortcut" event,
// and median duration of a successful capture, with text and with an 8 MiB
// image on the clipboard (set aside and offered again), on a private X
// session.
#include <X11/Xlib.h>
#include <gtk/gtk.h>
#include <unistd.h>
#undef Status

#include <algorithm>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "harness.h"
#include "state/state.h"

using namespace kelvo;
using namespace kelvo::x11test;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void report(const char* what, const std::vector<double>& ms) {
  std::printf("%-40s median %8.2f ms  min %8.2f  max %8.2f  (n=%zu)\n", what, median(ms),
              *std::min_element(ms.begin(), ms.end()), *std::max_element(ms.begin(), ms.end()),
              ms.size());
}

std::size_t triggers(TestApp& app) {
  std::size_t n = 0;
  for (auto& e : app.events()) n += e.event == "trigger-shortcut";
  return n;
}

// One capture of the fixture's selection, timed; nullopt (said on stderr)
// when it did not capture the selection.
std::optional<double> timed_capture(TestApp& app) {
  const auto t0 = Clock::now();
  auto r = off_main([&] { return capture::capture_selection_blocking(app); });
  const auto t1 = Clock::now();
  if (!r || *r != "benchmark selection") {
    std::fprintf(stderr, "capture failed: %s\n", r ? r->c_str() : r.error().c_str());
    return std::nullopt;
  }
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  int hotkey_runs = 30, capture_runs = 15;
  if (argc > 1) hotkey_runs = capture_runs = std::max(1, std::atoi(argv[1]));
  XSession session;
  std::string error;
  if (!session.start(&error)) {
    std::fprintf(stderr, "cannot start the X session: %s\n", error.c_str());
    session.stop();
    return 1;
  }
  gtk_init(nullptr, nullptr);
  auto* app = new TestApp;  // kept to the end, like the real one
  StoredClipboard stored;
  register_stored_clipboard(&stored);
  int rc = 0;
  {
    auto fixture = Fixture::start(*app, "normal", "benchmark selection");
    // As the shell's setup does at start.
    auto shortcut = app->hotkeys().parse(DEFAULT_HOTKEY);
    const bool registered = shortcut && app->hotkeys().register_shortcut(*shortcut);
    if (!fixture || !registered) {
      std::fprintf(stderr, "setup failed\n");
      rc = 1;
    } else {
      XInput input;
      std::vector<double> hotkey_ms;
      for (int i = 0; i < hotkey_runs; ++i) {
        for (const char* k : {"Control_L", "Shift_L", "Alt_L"}) input.key(k, true);
        pump_for(10ms);
        const std::size_t before = triggers(*app);
        const auto t0 = Clock::now();
        input.key("k", true);
        if (!pump_until([&] { return triggers(*app) > before; }, 2s)) {
          std::fprintf(stderr, "no trigger\n");
          rc = 1;
          break;
        }
        const auto when = app->events().back().when;
        hotkey_ms.push_back(std::chrono::duration<double, std::milli>(when - t0).count());
        input.key("k", false);
        for (const char* k : {"Alt_L", "Shift_L", "Control_L"}) input.key(k, false);
        pump_for(60ms);  // the release poll notices the key went up
      }
      if (!hotkey_ms.empty()) report("hotkey press -> \"trigger-shortcut\"", hotkey_ms);

      std::vector<double> capture_ms;
      for (int i = 0; i < capture_runs && rc == 0; ++i) {
        SOURCE_WINDOW = fixture->xid;
        (void)app->clipboard().write_text("before");
        auto ms = timed_capture(*app);
        if (!ms) {
          rc = 1;
          break;
        }
        capture_ms.push_back(*ms);
        capture::restore_clipboard(*app);
        pump_for(20ms);
      }
      if (!capture_ms.empty()) report("successful capture (capture_selection)", capture_ms);
    }
  }
  if (rc == 0) {
    // An image viewer's copy: the capture reads it all, and dismissing the
    // overlay offers it again.
    char dir[] = "/tmp/kelvo-bench-XXXXXX";
    const std::string file = mkdtemp(dir) ? std::string(dir) + "/image.bin" : "";
    {
      std::string bytes(8u << 20, '\0');
      std::mt19937 gen(7);
      for (char& c : bytes) c = char(gen());
      std::ofstream(file, std::ios::binary) << bytes;
    }
    auto fixture = Fixture::start(*app, "normal", "benchmark selection", {"image/png=" + file});
    std::vector<double> capture_ms, restore_ms;
    for (int i = 0; fixture && i < capture_runs; ++i) {
      SOURCE_WINDOW = fixture->xid;
      auto ms = timed_capture(*app);
      if (!ms) {
        rc = 1;
        break;
      }
      const auto t1 = Clock::now();
      capture::restore_clipboard(*app);
      const auto t2 = Clock::now();
      capture_ms.push_back(*ms);
      restore_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
      pump_for(20ms);
    }
    if (!fixture) rc = 1;
    if (!capture_ms.empty()) report("capture with an 8 MiB image set aside", capture_ms);
    if (!restore_ms.empty()) report("restore_clipboard offering it again", restore_ms);
    std::system(("rm -rf '" + std::string(dir) + "'").c_str());
  }
  std::fflush(nullptr);
  session.stop();
  _exit(rc);
}
