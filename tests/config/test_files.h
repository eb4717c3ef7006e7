#pragma once
// Small helpers for reading the web build's output in tests.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kelvo::config::test {

inline std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string built(const std::string& key) {
  return read_bytes(std::filesystem::path(KELVO_WEB_DIST_DIR) / key.substr(1));
}

inline std::string as_text(const std::vector<std::uint8_t>& v) {
  return std::string(v.begin(), v.end());
}

}  // namespace kelvo::config::test
