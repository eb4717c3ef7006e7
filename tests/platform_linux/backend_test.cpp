// The GTK backend's services that need no display: key protection, the
// single-instance guard, the autostart entry and the per-user folders.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>

#include "config/permissions.h"
#include "platform/linux/shell/shell_internal.h"
#include "base/log.h"

namespace fs = std::filesystem;
using namespace kelvo::platform;
using namespace kelvo::platform::linux_backend;

namespace {

// A throwaway home with the XDG folders under it and no secret service.
class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelvo-backend-XXXXXX";
    home_ = mkdtemp(tmpl);
    for (const char* var : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"})
      unsetenv(var);
    setenv("HOME", home_.c_str(), 1);
    setenv("TMPDIR", home_.c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  }
  void TearDown() override { fs::remove_all(home_); }
  static mode_t mode_of(const fs::path& p) {
    struct stat st{};
    stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
  fs::path home_;
};

// ---------------------------------------------------------------------------
// Key protection

using Secrets = TempHome;

TEST_F(Secrets, RoundTripsUnderAFileKeyWithoutASecretService) {
  auto store = create_secret_store("com.kelvo.app");
  for (std::string plain : {std::string(), std::string("sk-ant-api03-abc"), std::string("clé → 鍵"),
                            std::string(10000, 'x'), std::string("nul\0inside", 10)}) {
    auto blob = store->protect(plain);
    ASSERT_TRUE(blob) << blob.error();
    EXPECT_EQ(blob->rfind("kelvo-protected:v1:file:", 0), 0u) << *blob;
    EXPECT_EQ(blob->find(plain.empty() ? "\x01" : plain), std::string::npos);
    auto back = store->unprotect(*blob);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, plain);
  }
  // A fresh nonce each time.
  EXPECT_NE(*store->protect("same"), *store->protect("same"));
}

TEST_F(Secrets, KeepsItsKeyInAPrivateFileThatALaterRunReads) {
  auto blob = create_secret_store("com.kelvo.app")->protect("persisted");
  ASSERT_TRUE(blob);
  fs::path dir = home_ / ".local/share/com.kelvo.app/secrets";
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "protection.key"), 0600u);
  EXPECT_EQ(fs::file_size(dir / "protection.key"), 32u);
  auto later = create_secret_store("com.kelvo.app")->unprotect(*blob);
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(*later, "persisted");
}

TEST_F(Secrets, RefusesEveryBlobThatIsNotExactlyWhatItWrote) {
  auto store = create_secret_store("com.kelvo.app");
  std::string blob = *store->protect("sk-live-123456");
  std::string payload = blob.substr(std::string("kelvo-protected:v1:file:").size());
  std::string flipped = blob;
  flipped[blob.size() - 6] = flipped[blob.size() - 6] == 'A' ? 'B' : 'A';
  struct Case {
    const char* what;
    std::string blob;
  } cases[] = {
      {"a changed byte", flipped},
      {"cut short", blob.substr(0, blob.size() - 4)},
      {"moved to the other backend", "kelvo-protected:v1:secret-service:" + payload},
      {"an unknown backend", "kelvo-protected:v1:tpm:" + payload},
      {"another version", "kelvo-protected:v2:file:" + payload},
      {"a plain key", "sk-live-123456"},
      {"empty", ""},
      {"not base64", "kelvo-protected:v1:file:!!!!"},
      {"too short for nonce and tag", "kelvo-protected:v1:file:AAAA"},
  };
  for (const auto& c : cases) EXPECT_FALSE(store->unprotect(c.blob)) << c.what;
}

TEST_F(Secrets, ABlobOfAnotherUserDoesNotOpen) {
  std::string blob = *create_secret_store("com.kelvo.app")->protect("mine");
  fs::path other = home_ / "other";
  fs::create_directories(other);
  setenv("XDG_DATA_HOME", other.c_str(), 1);
  EXPECT_FALSE(create_secret_store("com.kelvo.app")->unprotect(blob));
}

TEST_F(Secrets, ADamagedKeyFileIsAnErrorNotANewKey) {
  std::string blob = *create_secret_store("com.kelvo.app")->protect("x");
  fs::path key = home_ / ".local/share/com.kelvo.app/secrets/protection.key";
  std::ofstream(key, std::ios::trunc) << "short";
  auto store = create_secret_store("com.kelvo.app");
  EXPECT_FALSE(store->unprotect(blob));
  EXPECT_FALSE(store->protect("y"));
}

TEST_F(Secrets, AKeyFileOthersCanReachIsRefusedAndLeftAsItIs) {
  std::string blob = *create_secret_store("com.kelvo.app")->protect("x");
  fs::path key = home_ / ".local/share/com.kelvo.app/secrets/protection.key";
  auto bytes = [&] {
    std::ifstream in(key, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string before = bytes();
  for (mode_t mode : {0644, 0640, 0604, 0620, 0602}) {
    chmod(key.c_str(), mode);
    auto store = create_secret_store("com.kelvo.app");
    auto back = store->unprotect(blob);
    ASSERT_FALSE(back) << std::oct << mode;
    EXPECT_NE(back.error().find("can be read or changed by other users"), std::string::npos) << back.error();
    EXPECT_FALSE(store->protect("y")) << std::oct << mode;
    EXPECT_EQ(mode_of(key), mode);
    EXPECT_EQ(bytes(), before);
  }
  chmod(key.c_str(), 0400);  // closed to others: used, even if read-only
  EXPECT_TRUE(create_secret_store("com.kelvo.app")->unprotect(blob));
}

// ---------------------------------------------------------------------------
// Single-instance guard

using Guard = TempHome;

// Runs the default main context until `done` or two seconds have passed.
template <class Pred>
bool pump_until(Pred done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!done() && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE);
  return done();
}

TEST_F(Guard, ASecondStartHandsItsArgumentsAndFolderToTheFirst) {
  fs::path runtime = home_ / "run";
  fs::create_directory(runtime);
  chmod(runtime.c_str(), 0700);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  std::optional<std::pair<std::vector<std::string>, std::string>> got;
  SingleInstance first("com.kelvo.app");
  // Called on the guard's thread: handed to the main thread, as the shell does.
  auto r1 = first.acquire({"kelvo"}, "/one", [&](std::vector<std::string> a, std::string cwd) {
    post_to_main([&got, a = std::move(a), cwd = std::move(cwd)] { got.emplace(a, cwd); });
  });
  ASSERT_TRUE(r1) << r1.error();
  EXPECT_TRUE(*r1);
  EXPECT_EQ(first.socket_path(), (runtime / "com.kelvo.app.instance").string());

  SingleInstance second("com.kelvo.app");
  auto r2 = second.acquire({"kelvo", "--autostarted", "two words", ""}, "/some dir",
                           [](auto, auto) { ADD_FAILURE() << "the second start is not the first"; });
  ASSERT_TRUE(r2) << r2.error();
  EXPECT_FALSE(*r2);
  ASSERT_TRUE(pump_until([&] { return got.has_value(); }));
  EXPECT_EQ(got->first, (std::vector<std::string>{"kelvo", "--autostarted", "two words", ""}));
  EXPECT_EQ(got->second, "/some dir");

  // Another app id is another program.
  SingleInstance other("com.example.other");
  auto r3 = other.acquire({"x"}, "/", [](auto, auto) {});
  ASSERT_TRUE(r3);
  EXPECT_TRUE(*r3);
}

TEST_F(Guard, TakesOverASocketThatNobodyServes) {
  fs::path runtime = home_ / "run";
  fs::create_directory(runtime);
  chmod(runtime.c_str(), 0700);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  // What a crashed instance leaves behind: a bound socket file, no listener.
  std::string path = (runtime / "com.kelvo.app.instance").string();
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
  SingleInstance guard("com.kelvo.app");
  auto r = guard.acquire({"kelvo"}, "/", [](auto, auto) {});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);
}

TEST_F(Guard, WithoutAUsableRuntimeFolderUsesAPrivateOneOfItsOwn) {
  fs::path open_to_all = home_ / "shared-run";
  fs::create_directory(open_to_all);
  chmod(open_to_all.c_str(), 0777);
  struct Case {
    const char* what;
    std::optional<std::string> runtime_dir;
  } cases[] = {
      {"unset", std::nullopt},
      {"relative", std::string("run")},
      {"missing", (home_ / "nowhere").string()},
      {"writable by others", open_to_all.string()},
  };
  for (const auto& c : cases) {
    if (c.runtime_dir) setenv("XDG_RUNTIME_DIR", c.runtime_dir->c_str(), 1);
    else unsetenv("XDG_RUNTIME_DIR");
    SingleInstance guard("com.kelvo.app");
    auto r = guard.acquire({"kelvo"}, "/", [](auto, auto) {});
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    EXPECT_TRUE(*r) << c.what;
    fs::path dir = fs::path(guard.socket_path()).parent_path();
    EXPECT_EQ(dir, home_ / ".cache/com.kelvo.app") << c.what;
    EXPECT_EQ(mode_of(dir), 0700u) << c.what;
    // Nothing under a name anyone could make first.
    EXPECT_FALSE(fs::exists(home_ / ("kelvo-" + std::to_string(getuid())))) << c.what;
  }
}

// The runtime folder a start sees may not be the one the running instance
// saw: the second start still finds it.
TEST_F(Guard, FindsTheRunningInstanceWhateverRuntimeFolderEachStartSees) {
  const fs::path runtime = home_ / "run";
  struct Case {
    const char* what;
    bool first_has_it;   // the folder exists when the first starts
    bool second_has_it;  // and when the second starts
  } cases[] = {
      {"made while the first runs", false, true},
      {"gone for the second start", true, false},
      {"there for both", true, true},
  };
  for (const auto& c : cases) {
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    fs::remove_all(runtime);
    if (c.first_has_it) {
      fs::create_directory(runtime);
      chmod(runtime.c_str(), 0700);
    }
    std::atomic<int> handed = 0;  // counted on the guard's thread
    SingleInstance first("com.kelvo.app");
    auto r1 = first.acquire({"kelvo"}, "/", [&](auto, auto) { ++handed; });
    ASSERT_TRUE(r1) << c.what << ": " << r1.error();
    ASSERT_TRUE(*r1) << c.what;
    if (c.second_has_it) {
      fs::create_directory(runtime);
      chmod(runtime.c_str(), 0700);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
    SingleInstance second("com.kelvo.app");
    auto r2 = second.acquire({"kelvo"}, "/", [](auto, auto) { ADD_FAILURE() << "a second instance"; });
    ASSERT_TRUE(r2) << c.what << ": " << r2.error();
    EXPECT_FALSE(*r2) << c.what << ": the second start became another instance";
    EXPECT_TRUE(pump_until([&] { return handed == 1; })) << c.what;
  }
}

// ---------------------------------------------------------------------------
// Launch at login

using LaunchAtLogin = TempHome;

TEST_F(LaunchAtLogin, EntryStartsThisExecutableWithItsArguments) {
  Autostart entry("com.kelvo.app", "Kelvo", {"--autostarted"});
  EXPECT_EQ(entry.entry_path(), (home_ / ".config/autostart/com.kelvo.app.desktop").string());
  EXPECT_FALSE(*entry.is_enabled());
  ASSERT_TRUE(entry.enable());
  EXPECT_TRUE(*entry.is_enabled());
  std::ifstream in(entry.entry_path());
  std::stringstream text;
  text << in.rdbuf();
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  EXPECT_NE(text.str().find("\nExec=" + exe + " --autostarted\n"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("[Desktop Entry]\nType=Application\n"), std::string::npos);
  ASSERT_TRUE(entry.enable());  // twice is still one entry
  ASSERT_TRUE(entry.disable());
  EXPECT_FALSE(*entry.is_enabled());
  EXPECT_FALSE(fs::exists(entry.entry_path()));
  EXPECT_TRUE(entry.disable());  // nothing to remove is no error
}

TEST_F(LaunchAtLogin, AnEntryTheDesktopHidesCountsAsOff) {
  Autostart entry("com.kelvo.app", "Kelvo", {"--autostarted"});
  fs::create_directories(fs::path(entry.entry_path()).parent_path());
  std::ofstream(entry.entry_path()) << "[Desktop Entry]\nType=Application\nExec=kelvo\nHidden=true\n";
  EXPECT_FALSE(*entry.is_enabled());
}

TEST_F(LaunchAtLogin, FollowsXdgConfigHome) {
  setenv("XDG_CONFIG_HOME", (home_ / "cfg").c_str(), 1);
  Autostart entry("com.kelvo.app", "Kelvo", {});
  ASSERT_TRUE(entry.enable());
  EXPECT_TRUE(fs::exists(home_ / "cfg/autostart/com.kelvo.app.desktop"));
}

// ---------------------------------------------------------------------------
// PNG decoding

std::vector<std::uint8_t> encode_png(int width, int height, bool alpha, const std::vector<guint8>& px) {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, width, height);
  int channels = alpha ? 4 : 3, stride = gdk_pixbuf_get_rowstride(pb);
  guint8* dst = gdk_pixbuf_get_pixels(pb);
  for (int y = 0; y < height; ++y)
    std::copy_n(px.begin() + y * width * channels, width * channels, dst + y * stride);
  gchar* buf = nullptr;
  gsize len = 0;
  gdk_pixbuf_save_to_buffer(pb, &buf, &len, "png", nullptr, nullptr);
  std::vector<std::uint8_t> out(buf, buf + len);
  g_free(buf);
  g_object_unref(pb);
  return out;
}

TEST(DecodePng, GivesTopDownRgbaRowsWithAlphaAddedWhereThereIsNone) {
  auto rgba = encode_png(2, 2, true, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  auto img = decode_png_bytes(rgba.data(), rgba.size());
  ASSERT_TRUE(img) << img.error();
  EXPECT_EQ(img->width, 2u);
  EXPECT_EQ(img->height, 2u);
  EXPECT_EQ(img->rgba, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));

  auto rgb = encode_png(3, 1, false, {10, 20, 30, 40, 50, 60, 70, 80, 90});
  auto opaque = decode_png_bytes(rgb.data(), rgb.size());
  ASSERT_TRUE(opaque) << opaque.error();
  EXPECT_EQ(opaque->rgba, (std::vector<std::uint8_t>{10, 20, 30, 255, 40, 50, 60, 255, 70, 80, 90, 255}));
}

TEST(DecodePng, RefusesWhatIsNotACompletePng) {
  auto good = encode_png(1, 1, true, {1, 2, 3, 4});
  std::vector<std::uint8_t> cut(good.begin(), good.begin() + good.size() / 2);
  std::vector<std::uint8_t> junk = {'n', 'o', 't', ' ', 'p', 'n', 'g'};
  EXPECT_FALSE(decode_png_bytes(cut.data(), cut.size()));
  EXPECT_FALSE(decode_png_bytes(junk.data(), junk.size()));
  EXPECT_FALSE(decode_png_bytes(nullptr, 0));
}

// ---------------------------------------------------------------------------
// The app scheme

using Scheme = TempHome;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST_F(Scheme, AnswersWithAPolicyAlwaysAndLogsWhatItCannotFind) {
  ASSERT_TRUE(kelvo::log::start((home_ / "logs").string(), "Kelvo.log"));
  ShellConfig config;
  config.serve = [](std::string_view path) -> std::optional<ServedFile> {
    if (path == "/gone") return std::nullopt;
    return ServedFile{{'x'}, "text/javascript", "default-src 'self'; script-src 'self';"};
  };
  struct Case {
    const char* uri;
    const char* path;
    int status;
    const char* policy;
  } cases[] = {
      {"kelvo://app/assets/a.js", "/assets/a.js", 200, "default-src 'self'; script-src 'self';"},
      {"kelvo://app/gone?k=sk-secret", "/gone", 404, kNotFoundPolicy},
      // Another host of the scheme is no file of the app's.
      {"kelvo://other/assets/a.js", "/assets/a.js", 404, kNotFoundPolicy},
  };
  for (const auto& c : cases) {
    SchemeReply r = answer_scheme_request(config, c.uri, c.path);
    EXPECT_EQ(r.status, c.status) << c.uri;
    EXPECT_EQ(r.content_security_policy, c.policy) << c.uri;
  }
  kelvo::log::stop();
  std::string log = read_text(home_ / "logs/Kelvo.log");
  EXPECT_NE(log.find("][shell][WARN] Asset not found: /gone\n"), std::string::npos) << log;
  EXPECT_NE(log.find("][shell][WARN] Asset not found: /assets/a.js\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("sk-secret"), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
}

// ---------------------------------------------------------------------------
// Shell operations

TEST(ShellOperations, EveryGrantedKeyIsCarriedOutAndNothingElse) {
  auto manifests = kelvo::config::permission_manifests();
  std::string error;
  auto table = kelvo::config::resolve_permissions(kelvo::config::page_capability(), manifests, &error);
  ASSERT_TRUE(table) << error;
  auto keys = shell_operation_keys();
  std::set<std::string> carried(keys.begin(), keys.end());
  EXPECT_EQ(carried.size(), keys.size()) << "a key listed twice";
  for (const auto& [key, grants] : table->allowed) EXPECT_TRUE(carried.count(key)) << key;
  for (const auto& key : keys) EXPECT_TRUE(table->allowed.count(key)) << key << " is not granted";
}

// ---------------------------------------------------------------------------
// The toolkit's own warnings

using ToolkitLog = TempHome;

TEST_F(ToolkitLog, WarningsBecomeWarnLinesOnceTheLogRuns) {
  route_toolkit_logs();
  testing::internal::CaptureStderr();
  g_log("Gtk", G_LOG_LEVEL_WARNING, "before the log %d", 1);
  ASSERT_TRUE(kelvo::log::start((home_ / "logs").string(), "Kelvo.log"));
  g_log("Gdk", G_LOG_LEVEL_CRITICAL, "gdk_thing: assertion 'x' failed");
  g_log("Gtk", G_LOG_LEVEL_WARNING, "two\nlines");
  g_log("Gtk", G_LOG_LEVEL_MESSAGE, "a plain message");
  g_log("Gtk", G_LOG_LEVEL_DEBUG, "a debug line");
  kelvo::log::stop();
  std::string err = testing::internal::GetCapturedStderr();
  std::string log = read_text(home_ / "logs/Kelvo.log");
  EXPECT_NE(log.find("][Gdk][WARN] gdk_thing: assertion 'x' failed\n"), std::string::npos) << log;
  EXPECT_NE(log.find("][Gtk][WARN] two lines\n"), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  // What the log does not take, GLib writes as before.
  EXPECT_NE(err.find("before the log 1"), std::string::npos) << err;
  EXPECT_NE(err.find("a plain message"), std::string::npos) << err;
  EXPECT_EQ(err.find("assertion"), std::string::npos) << err;
  EXPECT_EQ(err.find("debug"), std::string::npos) << err;
}

// ---------------------------------------------------------------------------
// Per-user folders

using Folders = TempHome;

TEST_F(Folders, LogFolderFollowsTheBaseDirectoryRules) {
  struct Case {
    const char* xdg_data_home;  // null: unset
    std::string expected;
  } cases[] = {
      {nullptr, home_.string() + "/.local/share/com.kelvo.app/logs"},
      {"/data", "/data/com.kelvo.app/logs"},
      {"", home_.string() + "/.local/share/com.kelvo.app/logs"},
      {"relative/dir", home_.string() + "/.local/share/com.kelvo.app/logs"},
  };
  for (const auto& c : cases) {
    if (c.xdg_data_home) setenv("XDG_DATA_HOME", c.xdg_data_home, 1);
    else unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(log_directory("com.kelvo.app"), c.expected) << (c.xdg_data_home ? c.xdg_data_home : "unset");
  }
}

}  // namespace
