#pragma once
// The one log facility: every thread may call it; a record is written whole.
#include <string>
#include <string_view>

namespace kelvo::log {

enum class Level { Error, Warn, Info };

// Records of Kelvo's own code carry this target.
inline constexpr std::string_view kTarget = "app_lib";

void write(Level level, std::string_view target, std::string_view message);

inline void error(std::string_view m) { write(Level::Error, kTarget, m); }
inline void warn(std::string_view m) { write(Level::Warn, kTarget, m); }
inline void info(std::string_view m) { write(Level::Info, kTarget, m); }

}  // namespace kelvo::log
