#pragma once
// Registers the real log facility on a file in a fresh temporary folder and
// reads back what it wrote, without the date and time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"

namespace kelvo::test {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelvo-shell-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LogCapture {
 public:
  LogCapture() { dir_ = dir.path() / "logs"; }
  ~LogCapture() { log::stop(); }
  Status start() { return log::start(dir_.string(), "Kelvo.log"); }
  // "[target][LEVEL] message" of each line.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(read_file(dir_ / "Kelvo.log"));
    for (std::string line; std::getline(in, line);)
      out.push_back(line.size() >= 22 ? line.substr(22) : line);
    return out;
  }
  TempDir dir;

 private:
  std::filesystem::path dir_;
};

}  // namespace kelvo::test
