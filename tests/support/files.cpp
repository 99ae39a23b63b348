/*
 * Makes and removes a test's scratch directory and moves whole files through memory as raw bytes;
 * failing to create or write throws, while an unreadable file comes back empty.
 */
#include "support/files.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace test_support
{

TempDir::TempDir()
{
    std::string pattern =
        (std::filesystem::temp_directory_path() / "bliptune-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern then holds the real path.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    }
    path_ = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    // The error_code overload does not throw on a failed removal; an exception leaving a
    // destructor would end the test program.
    std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char *>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    if (!file) {
        throw std::runtime_error("cannot write " + path);
    }
}

std::string read_file(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> read_bytes(const std::string &path)
{
    std::string text = read_file(path);
    return {text.begin(), text.end()};
}

}  // namespace test_support
