// Where the web process loads its frame guard from: a private folder of this
// run, in the first place that lets a library be mapped as code (/tmp is
// often mounted noexec). The folder stays locked while the run lasts, so a
// later start can tell a folder that a killed run left behind (removed) from
// one in use.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include <cerrno>
#include <cstring>

#include "platform/linux/shell/app_gtk.h"

namespace kelvo::platform::linux_backend {

extern const std::uint8_t kFrameGuardModule[];
extern const std::size_t kFrameGuardModule_size;

namespace {
constexpr const char* kFolderPrefix = "kelvo-web-";
// A folder being filled; renamed to its final name once locked.
constexpr const char* kNewFolderPrefix = "kelvo-new-";
constexpr const char* kModule = "libkelvo-frame-guard.so";

std::string reason() { return std::strerror(errno); }

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= std::size_t(n);
  }
  return true;
}

// Removes the folders of ended runs under `base`: a folder of ours whose lock
// nobody holds. Only the module is taken out; a folder holding anything else
// is left as it is.
void clear_stale(const std::string& base) {
  DIR* dir = opendir(base.c_str());
  if (!dir) return;
  while (dirent* e = readdir(dir)) {
    if (std::strncmp(e->d_name, kFolderPrefix, std::strlen(kFolderPrefix)) != 0) continue;
    std::string path = base + "/" + e->d_name;
    struct stat st{};
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) continue;
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      unlinkat(fd, kModule, 0);
      rmdir(path.c_str());
    }
    close(fd);
  }
  closedir(dir);
}

// A folder of this run under `base` holding the module, locked; or why not.
Result<FrameGuardFolder> place_in(const std::string& base, bool create) {
  using R = Result<FrameGuardFolder>;
  if (create && g_mkdir_with_parents(base.c_str(), 0700) != 0) return R::fail(base + ": " + reason());
  std::string made = base + "/" + kNewFolderPrefix + "XXXXXX";
  if (!mkdtemp(made.data())) return R::fail(base + ": " + reason());
  FrameGuardFolder folder;
  folder.lock_fd = open(made.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  auto fail = [&](const std::string& why) {
    if (folder.lock_fd >= 0) close(folder.lock_fd);
    unlink((made + "/" + kModule).c_str());
    rmdir(made.c_str());
    return R::fail(base + ": " + why);
  };
  if (folder.lock_fd < 0 || flock(folder.lock_fd, LOCK_EX) != 0) return fail(reason());
  int fd = open((made + "/" + kModule).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(reason());
  bool written = write_all(fd, kFrameGuardModule, kFrameGuardModule_size);
  std::string why = written ? "" : reason();
  // The loader maps the module as code: a folder that forbids it is no place.
  if (written) {
    void* code = mmap(nullptr, kFrameGuardModule_size, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0);
    if (code == MAP_FAILED) {
      why = "cannot map a library as code there (" + reason() + ")";
      written = false;
    } else {
      munmap(code, kFrameGuardModule_size);
    }
  }
  close(fd);
  if (!written) return fail(why);
  folder.path = base + "/" + kFolderPrefix + made.substr(made.size() - 6);
  if (rename(made.c_str(), folder.path.c_str()) != 0) return fail(reason());
  return folder;
}
}  // namespace

Result<FrameGuardFolder> place_frame_guard(const std::string& app_id) {
  // [folder, made when missing]
  std::vector<std::pair<std::string, bool>> bases;
  if (auto run = private_runtime_directory()) bases.emplace_back(*run, false);
  bases.emplace_back(cache_directory(app_id), true);
  bases.emplace_back(g_get_tmp_dir(), false);
  // Also where this run does not place its own: earlier runs may have.
  for (const auto& [base, create] : bases) clear_stale(base);
  std::string why;
  for (const auto& [base, create] : bases) {
    auto placed = place_in(base, create);
    if (placed) return placed;
    why += (why.empty() ? "" : "; ") + placed.error();
  }
  return Result<FrameGuardFolder>::fail(why);
}

void remove_frame_guard(FrameGuardFolder& folder) {
  if (folder.path.empty()) return;
  unlink((folder.path + "/" + kModule).c_str());
  rmdir(folder.path.c_str());
  close(folder.lock_fd);
  folder = {};
}

}  // namespace kelvo::platform::linux_backend
