/*
 * Finds programs on the PATH and lays strings out as the pointer arrays for starting them.
 */
#include "support/process.h"

#include <cstdlib>
#include <sstream>
#include <unistd.h>

namespace test_support
{

std::string find_on_path(const std::string &program)
{
    const char *path = std::getenv("PATH");
    std::stringstream directories(path != nullptr ? path : "/usr/bin:/bin");
    std::string directory;
    while (std::getline(directories, directory, ':')) {
        std::string candidate = (directory.empty() ? "." : directory) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

std::vector<char *> c_strings(std::vector<std::string> &strings)
{
    std::vector<char *> result;
    for (std::string &s : strings) {
        // The loop variable is a reference, so the pointer is into the caller's string; a copy
        // would be gone after this pass.
        result.push_back(s.data());
    }
    result.push_back(nullptr);
    return result;
}

}  // namespace test_support
