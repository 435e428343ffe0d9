// Operations on '/'-separated paths. The picking operations answer views into the caller's text
// and allocate nothing; components are split at every separator, empty ones kept.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The last '/'-component: "dir/a.mf4" -> "a.mf4", "dir/" -> "".
std::string_view pathBasename(const char* path, int64_t len);
// The last '.'-component of the basename: "x.tar.gz" -> "gz", "dir/mf4" -> "mf4", "a." -> "".
std::string_view pathExtension(const char* path, int64_t len);
// The basename without its last '.'-component: "a.tar.gz" -> "a.tar", "abc" -> "", "abc." -> "abc.".
std::string_view pathStem(const char* path, int64_t len);
// Through the last '/': "a/b/c" -> "a/b/", "a/b/" -> "a/b/", "a" -> "".
std::string_view pathDirname(const char* path, int64_t len);
// len >= 1 and the first character is '/'.
bool pathIsAbsolute(const char* path, int64_t len);

// Backslashes to '/', one left-to-right pass replacing "//" by "/", the working folder put before
// a relative path, then a '/' appended for a folder or removed for a regular file. "." and ".."
// are not resolved; a missing path is kept as it stands. A stat failure other than a missing
// path logs "Could not stat path %s" at level 5.
void pathNormalize(std::string* path);
// The working folder with a trailing '/'; false (and out empty) when it cannot be read or has
// 2048 characters or more.
bool pathGetCwd(std::string* out);

inline std::string_view pathBasename(std::string_view p) { return pathBasename(p.data(), static_cast<int64_t>(p.size())); }
inline std::string_view pathExtension(std::string_view p) { return pathExtension(p.data(), static_cast<int64_t>(p.size())); }
inline std::string_view pathStem(std::string_view p) { return pathStem(p.data(), static_cast<int64_t>(p.size())); }
inline std::string_view pathDirname(std::string_view p) { return pathDirname(p.data(), static_cast<int64_t>(p.size())); }
inline bool pathIsAbsolute(std::string_view p) { return pathIsAbsolute(p.data(), static_cast<int64_t>(p.size())); }
