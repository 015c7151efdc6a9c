/*
 * Test helper that owns a uniquely named temporary directory for the life of one object. Tests
 * build file paths inside it and write files there, and the destructor removes the whole tree.
 * Copying is deleted so that exactly one object removes a given directory.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace gyrotrim::test_support {

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "gyrotrim-test-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, which is why the pattern is held in a
    // mutable string.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    // Errors are ignored so that removal can never throw from a destructor.
    std::filesystem::remove_all(path_, ignored);
  }

  std::string file(std::string_view name) const { return (path_ / name).string(); }

  std::string write(std::string_view name, std::string_view contents) const {
    const std::string target = file(name);
    // Binary mode writes the contents byte for byte, keeping CR characters and other bytes that
    // tests depend on.
    std::ofstream out(target, std::ios::binary);
    out << contents;
    return target;
  }

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace gyrotrim::test_support
