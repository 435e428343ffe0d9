// Operations on '/'-separated paths. The picking operations answer views into the caller's text
// and allocate nothing; components are split at every separator, empty ones kept.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The last '/'-component: "dir/a.mf4" -> "a.mf4", "dir/" -> "".
std::string_view pathBasename(std::string_view path);
// The last '.'-component of the basename: "x.tar.gz" -> "gz", "dir/mf4" -> "mf4", "a." -> "".
std::string_view pathExtension(std::string_view path);
// The basename without its last '.'-component: "a.tar.gz" -> "a.tar", "abc" -> "", "abc." ->
// "abc.". No caller in the program; kept as library API.
std::string_view pathStem(std::string_view path);
// Through the last '/': "a/b/c" -> "a/b/", "a/b/" -> "a/b/", "a" -> "".
std::string_view pathDirname(std::string_view path);
// Not empty and the first character is '/'.
bool pathIsAbsolute(std::string_view path);

// Backslashes to '/', one left-to-right pass replacing "//" by "/", the working folder put before
// a relative path, then a '/' appended for a folder or removed for a regular file. "." and ".."
// are not resolved; a missing path is kept as it stands. A stat failure other than a missing
// path logs "Could not stat path %s" at kLogError.
void pathNormalize(std::string* path);
// The working folder with a trailing '/'; false (and out empty) when it cannot be read or has
// 2048 characters or more.
bool pathGetCwd(std::string* out);
