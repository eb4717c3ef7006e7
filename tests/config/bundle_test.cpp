/*
 * Tests the tool side of the asset table: Brotli compression and the window size of each stored
 * stream, the perfect hash that places keys in slots, and inline-script extraction with its CSP
 * digests. It also runs the generator program as a separate process. Generator tests write files
 * into per-process temporary folders, run the generator through the shell and compare outputs byte
 * for byte, with each other and with the compiled table at KELVO_ASSETS_CPP. Other tests run the
 * real web build, several at once or with every network setting pointed at a local listening
 * socket, and require the same table every time.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "asset_bundle.h"
#include "config/embedded_assets.h"
#include "test_files.h"

namespace kelvo::tools {
namespace {

namespace fs = std::filesystem;
using config::test::read_bytes;

// Window size of a Brotli stream, from its first bits (RFC 7932, 9.1).
int stream_window_bits(std::span<const std::uint8_t> s) {
  // The window field sits in the lowest bits, so the first two bytes are combined little-endian.
  const unsigned bits = s[0] | (s.size() > 1 ? s[1] << 8 : 0);
  // A first bit of 0 is the short form for a 16-bit window.
  if ((bits & 1) == 0) return 16;
  // Otherwise, three more bits n give 17 + n when non-zero. A 22-bit window is the low bit 1
  // followed by n = 5.
  if (const unsigned n = (bits >> 1) & 7; n != 0) return static_cast<int>(17 + n);
  // With n zero, the next three bits m give 8 + m, and m zero leaves 17.
  if (const unsigned m = (bits >> 4) & 7; m != 0) return static_cast<int>(8 + m);
  return 17;
}

TEST(AssetBundle, EveryRowIsOneStreamWithAFourMegabyteWindow) {
  for (const config::AssetEntry& row : config::EMBEDDED_ASSETS.rows.rows) {
    // 22 bits means a window of 2^22 = 4,194,304 bytes, the four megabytes of the test name.
    EXPECT_EQ(stream_window_bits(row.data), 22) << row.key;
  }
}

TEST(AssetBundle, CompressionRoundTrips) {
  // The empty string is included, so zero-length input must round-trip to zero bytes, not fail.
  for (std::string_view plain : {std::string_view(""), std::string_view("a"),
                                 std::string_view("<!doctype html>\n<html></html>\n")}) {
    const auto packed = brotli_compress(plain);
    const auto back = config::brotli_decompress(packed);
    ASSERT_TRUE(back) << plain;
    EXPECT_EQ(std::string(back->begin(), back->end()), plain);
  }
}

TEST(AssetBundle, PerfectHashPlacesEveryKeyInItsOwnSlot) {
  // The fixed seed gives the same random keys on every run.
  std::mt19937 rng(7);
  for (std::size_t n : {1u, 2u, 9u, 40u, 300u}) {
    std::vector<std::string> keys;
    std::set<std::string> unique;
    // Duplicates are dropped so each round really has n distinct keys.
    while (keys.size() < n) {
      std::string k = "/assets/" + std::to_string(rng()) + ".js";
      if (unique.insert(k).second) keys.push_back(k);
    }
    const PhfLayout layout = build_phf(keys);
    std::vector<config::PhfDisplacement> disps = layout.disps;
    std::set<std::size_t> slots;
    for (std::size_t i = 0; i < n; ++i) {
      // Recomputes each key's slot from the seed and displacements, as the runtime does, and it
      // must match where build_phf placed that key.
      const std::size_t slot = config::phf_slot(config::phf_hash(layout.seed, keys[i]), disps, n);
      EXPECT_EQ(slot, layout.slot_of[i]);
      slots.insert(slot);
    }
    // n distinct slots for n keys means no two keys share a slot.
    EXPECT_EQ(slots.size(), n) << n << " keys";
    // A second build from the same keys picks the same seed, so the layout is deterministic.
    EXPECT_EQ(build_phf(keys).seed, layout.seed);
  }
}

TEST(AssetBundle, InlineScriptsAreThoseWithoutSrc) {
  struct Case {
    std::string_view html;
    std::vector<std::string> scripts;
  };
  // Tag and attribute names match in any case, and data-src is not src. Other elements are
  // skipped, and script text comes back verbatim, newlines included.
  const Case cases[] = {
      {"<script type=\"module\" crossorigin src=\"/assets/index.js\"></script>", {}},
      {"<SCRIPT SRC='/a.js'></SCRIPT><script>let a = 1;</script>", {"let a = 1;"}},
      {"<script data-src=\"x\">go()</script>", {"go()"}},
      {"<style>b{}</style><script>\n1\n</script><script>2</script>", {"\n1\n", "2"}},
      {"<html><body></body></html>", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(inline_scripts(c.html), c.scripts) << c.html;

  // Digests carry the quotes and the sha256- prefix, so they can go into a policy unchanged.
  EXPECT_EQ(sha256_digest(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
}

// A folder under the system temp directory, suffixed with the process id so parallel test
// processes do not share it. It is cleared on creation, so a crashed run's leftovers do not carry
// over, and removed again in the destructor.
struct TempDir {
  fs::path path;
  explicit TempDir(const std::string& name)
      : path(fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
};

void write(const fs::path& p, std::string_view text) {
  // Creates parent folders first, so nested paths such as assets/a.js can be written directly.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

int run_generator(const fs::path& in, const fs::path& out) {
  // Each argument is wrapped in single quotes so a path with spaces reaches the generator as one
  // word. The raw std::system status is returned, and tests treat 0 as success.
  const std::string cmd = std::string("'") + KELVO_ASSET_GEN + "' '" + in.string() + "' '" +
                          out.string() + "'";
  return std::system(cmd.c_str());
}

TEST(AssetGenerator, SameFilesGiveByteIdenticalTablesWhateverTheirCreationOrder) {
  TempDir tmp("kelvo-assetgen");
  const std::vector<std::pair<std::string, std::string>> files = {
      {"index.html", "<script>boot()</script><script src=\"/assets/a.js\"></script>"},
      {"overlay.html", "<p>o</p>"},
      {"assets/a.js", "export const a = 1;\n"},
      {"assets/b.js", "export const b = 2;\n"},
      {"assets/a.css", "p{}"},
      {"logo.svg", "<svg/>"}};
  // The first tree is written in list order.
  for (std::size_t i = 0; i < files.size(); ++i) write(tmp.path / "one" / files[i].first, files[i].second);
  // The second tree is written in reverse, so only creation order differs between the two inputs.
  for (std::size_t i = files.size(); i-- > 0;) write(tmp.path / "two" / files[i].first, files[i].second);

  ASSERT_EQ(run_generator(tmp.path / "one", tmp.path / "one.cpp"), 0);
  ASSERT_EQ(run_generator(tmp.path / "two", tmp.path / "two.cpp"), 0);
  const std::string one = read_bytes(tmp.path / "one.cpp");
  EXPECT_FALSE(one.empty());
  EXPECT_EQ(one, read_bytes(tmp.path / "two.cpp"));

  // The inline script of index.html is digested for that page alone.
  const Bundle bundle = collect_bundle(tmp.path / "one");
  ASSERT_EQ(bundle.pages.size(), 2u);
  EXPECT_EQ(bundle.pages[0].key, "/index.html");
  EXPECT_EQ(bundle.pages[0].digests, std::vector<std::string>{sha256_digest("boot()")});
  EXPECT_TRUE(bundle.pages[1].digests.empty());
  // Global digests cover the two JavaScript files in path order. The style sheet, the svg and the
  // inline script are not among them.
  EXPECT_EQ(bundle.global_digests,
            (std::vector<std::string>{sha256_digest("export const a = 1;\n"),
                                      sha256_digest("export const b = 2;\n")}));
}

TEST(AssetGenerator, RebuildingFromTheWebBuildGivesTheCompiledTable) {
  TempDir tmp("kelvo-assetgen-real");
  // Two runs on the real build must agree with each other and with the table compiled into the
  // tests, so a stale generated file fails here.
  ASSERT_EQ(run_generator(KELVO_WEB_DIST_DIR, tmp.path / "a.cpp"), 0);
  ASSERT_EQ(run_generator(KELVO_WEB_DIST_DIR, tmp.path / "b.cpp"), 0);
  const std::string a = read_bytes(tmp.path / "a.cpp");
  EXPECT_EQ(a, read_bytes(tmp.path / "b.cpp"));
  EXPECT_EQ(a, read_bytes(KELVO_ASSETS_CPP));
}

// The web build exactly as the build runs it, into `out`; `env` goes first.
std::string web_build_command(const fs::path& out, const std::string& env = "") {
  // env sits directly before the build command, so its variable assignments apply to that command
  // only. --emptyOutDir clears the target first.
  return std::string("cd '") + KELVO_WEB_SRC_DIR + "' && " + env + KELVO_WEB_BUILD +
         " --outDir '" + out.string() + "' --emptyOutDir";
}

TEST(AssetGenerator, ASecondWebBuildGivesTheSameTable) {
  // Whatever the builder's shell says about the mode, the pages are the shipped ones.
  for (const std::string env : {"", "NODE_ENV=development ", "NODE_ENV=test "}) {
    SCOPED_TRACE(env);
    TempDir tmp("kelvo-webbuild");
    const std::string cmd = web_build_command(tmp.path / "dist", env);
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    ASSERT_EQ(run_generator(tmp.path / "dist", tmp.path / "again.cpp"), 0);
    EXPECT_EQ(read_bytes(tmp.path / "again.cpp"), read_bytes(KELVO_ASSETS_CPP));
  }
}

// Several build folders (and these tests) build the same pages at the same time.
TEST(AssetGenerator, WebBuildsRunningAtTheSameTimeAllSucceed) {
  TempDir tmp("kelvo-webbuild-together");
  const std::vector<std::string> dirs = {"one", "two", "three"};
  std::vector<std::pair<pid_t, std::string>> builds;
  for (const std::string& dir : dirs) {
    const std::string cmd = web_build_command(tmp.path / dir) + " >/dev/null 2>&1";
    // Each build runs in its own child through sh -c. The child exits with 127 only if execl
    // returns, that is, if the shell could not be started.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    builds.emplace_back(pid, cmd);
    // Starts are a quarter second apart, so the three builds overlap.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  for (const auto& [pid, cmd] : builds) {
    int status = 0;
    // Every child is reaped. A build passes only on a normal exit with status 0.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << cmd;
  }
  for (const std::string& dir : dirs) {
    // Each concurrent output must still generate exactly the compiled table.
    ASSERT_EQ(run_generator(tmp.path / dir, tmp.path / (dir + ".cpp")), 0) << dir;
    EXPECT_EQ(read_bytes(tmp.path / (dir + ".cpp")), read_bytes(KELVO_ASSETS_CPP)) << dir;
  }
}

// A listening socket on loopback that every registry and proxy setting points
// at: any request the web build makes lands in its backlog.
struct Trap {
  // -1 until the socket is created; the destructor closes it whenever it was opened, even if a
  // later step failed.
  int fd = -1;
  // Stays 0 unless bind, listen and getsockname all succeed, which the test checks before use.
  int port = 0;
  Trap() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 lets the kernel choose a free port, which getsockname then reads back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port = ntohs(a.sin_port);
  }
  ~Trap() {
    if (fd >= 0) ::close(fd);
  }
  // A listening socket polls readable once a connection waits in its backlog, so true means
  // something connected within wait_ms milliseconds.
  bool reached(int wait_ms) const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, wait_ms) > 0;
  }
};

TEST(AssetGenerator, TheWebBuildMakesNoNetworkRequest) {
  TempDir tmp("kelvo-webbuild-offline");
  Trap trap;
  ASSERT_GT(trap.port, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(trap.port) + "/";
  fs::create_directories(tmp.path / "home");
  // A fresh user with every tool's defaults (CI=false: not taken for a CI run).
  std::string env = "env -u NPM_CONFIG_USERCONFIG CI=false HOME='" + (tmp.path / "home").string() +
                    "' XDG_CONFIG_HOME='" + (tmp.path / "home").string() + "'";
  // env -u drops any user npm config path, and HOME and XDG_CONFIG_HOME point at an empty folder,
  // so no personal config can name another registry. Then every registry and proxy variable, in
  // both letter cases, is set to the trap's URL.
  for (const char* name : {"npm_config_registry", "npm_config_proxy", "npm_config_https_proxy",
                           "HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "ALL_PROXY"}) {
    env += std::string(" ") + name + "=" + url;
  }
  // The update notifier is switched on, so a version check, if one ran, would hit the trap too.
  env += " npm_config_update_notifier=true ";
  const std::string cmd = web_build_command(tmp.path / "dist", env);
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  EXPECT_TRUE(fs::exists(tmp.path / "dist" / "index.html"));
  // Waits one more second after the build for a late connection.
  EXPECT_FALSE(trap.reached(1000)) << cmd;
}

TEST(AssetGenerator, FailsOnAMissingOrEmptyFolder) {
  TempDir tmp("kelvo-assetgen-bad");
  fs::create_directories(tmp.path / "empty");
  // A missing folder and an empty one must both fail, and neither may leave an output file.
  EXPECT_NE(run_generator(tmp.path / "missing", tmp.path / "x.cpp"), 0);
  EXPECT_NE(run_generator(tmp.path / "empty", tmp.path / "y.cpp"), 0);
  EXPECT_FALSE(fs::exists(tmp.path / "x.cpp"));
  EXPECT_FALSE(fs::exists(tmp.path / "y.cpp"));
}

}  // namespace
}  // namespace kelvo::tools
