// Small pieces for the tests that start programs of their own.
#pragma once

#include <string>
#include <vector>

namespace test_support
{

// The full path of `program` in a directory of PATH (/usr/bin:/bin where PATH is unset; an
// empty entry is the current directory), or "" where no executable of that name is found.
std::string find_on_path(const std::string &program);

// The strings as the null-terminated array of pointers that exec and posix_spawn take; it
// points into `strings`, which must outlive it.
std::vector<char *> c_strings(std::vector<std::string> &strings);

}  // namespace test_support
