#pragma once
// What lasts beyond one run or one process: the secret store, launch at
// login, the single-instance guard and the per-user folders.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace kelvo::platform::linux_backend {

std::unique_ptr<SecretStore> create_secret_store(std::string app_id);

class Autostart {
 public:
  Autostart(std::string app_id, std::string name, std::vector<std::string> args);
  Status enable();
  Status disable();
  Result<bool> is_enabled();
  std::string entry_path() const;

 private:
  std::string app_id_;
  std::string name_;
  std::vector<std::string> args_;
};

// The single-instance guard. acquire() either makes this process the first
// (returns true; later starts reach on_second, on the guard's own listening
// thread) or hands argv and cwd to the running one (returns false).
class SingleInstance {
 public:
  using Notify = std::function<void(std::vector<std::string> args, std::string cwd)>;
  explicit SingleInstance(std::string app_id);
  ~SingleInstance();
  Result<bool> acquire(const std::vector<std::string>& args, const std::string& cwd,
                       Notify on_second);
  // The first place it listens once acquired; before, where a first start would.
  std::string socket_path() const;

 private:
  std::string app_id_;
  std::vector<int> listen_fds_;
  std::vector<std::string> paths_;
};

// The per-user data folder of the application: ${XDG_DATA_HOME:-~/.local/share}/<app_id>.
std::string data_directory(std::string_view app_id);
// The per-user cache folder of the application: ${XDG_CACHE_HOME:-~/.cache}/<app_id>.
std::string cache_directory(std::string_view app_id);
// Creates the folder (and missing parents) so that only this user can enter
// it, and closes one that is open to others. Fails for a folder of another
// user or something that is not a folder.
Status make_private_folder(const std::string& dir);
// $XDG_RUNTIME_DIR when it is a folder of this user that no one else can write to.
std::optional<std::string> private_runtime_directory();

}  // namespace kelvo::platform::linux_backend
