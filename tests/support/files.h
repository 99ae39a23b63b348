// A test's own temporary directory, and whole files in and out of it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace test_support
{

// A directory of its own under the system's temporary directory, removed with its contents.
class TempDir
{
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::filesystem::path &path() const { return path_; }
    std::string file(const std::string &name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

void write_file(const std::string &path, const std::vector<uint8_t> &bytes);
// The whole file; empty when it cannot be read.
std::string read_file(const std::string &path);
std::vector<uint8_t> read_bytes(const std::string &path);

}  // namespace test_support
