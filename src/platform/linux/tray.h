#pragma once
// The tray icon and its menu, kept alive by the application object.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace kelvo::platform::linux_backend {

class Tray {
 public:
  Tray();
  ~Tray();
  // Main thread only. on_menu receives the id of the clicked item.
  Status build(const std::string& app_id, const RgbaImage& icon, const std::vector<MenuItem>& items,
               std::string_view tooltip, std::function<void(const std::string&)> on_menu);
  bool uses_indicator() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvo::platform::linux_backend
