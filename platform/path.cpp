/*
 * Picks parts of '/'-separated paths as views of the caller's text by searching for the last '/'
 * and '.'. It also rewrites a path into an absolute, slash-fixed form whose trailing '/' matches
 * what stat reports. pathNormalize calls pathGetCwd for relative input, and pathGetCwd normalizes
 * its own result; that result is absolute, so the calls nest only once.
 */
#include "platform/path.h"

#include <unistd.h>

#include <cerrno>

#include "platform/file_system.h"
#include "platform/log.h"

std::string_view pathBasename(std::string_view path) {
  const std::string_view p = path;
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

std::string_view pathExtension(std::string_view path) {
  std::string_view base = pathBasename(path);
  size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? base : base.substr(dot + 1);
}

std::string_view pathStem(std::string_view path) {
  std::string_view base = pathBasename(path);
  size_t t = pathExtension(path).size();
  if (t == 0) return base;
  // With no dot the extension is the whole basename, so "abc" gives t = 3, fewer than 4
  // characters, and an empty stem.
  if (base.size() < t + 1) return base.substr(0, 0);
  return base.substr(0, base.size() - t - 1);
}

std::string_view pathDirname(std::string_view path) {
  const std::string_view p = path;
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p.substr(0, 0) : p.substr(0, slash + 1);
}

bool pathIsAbsolute(std::string_view path) {
  return !path.empty() && path[0] == '/';
}

void pathNormalize(std::string* path) {
  if (!path) return;
  // Backslashes become '/', then one left-to-right pass halves each run of '/'.
  std::string text;
  text.reserve(path->size());
  for (size_t i = 0; i < path->size(); ++i) {
    char c = (*path)[i] == '\\' ? '/' : (*path)[i];
    // Example: "a///b" drops the second slash of the first pair and keeps the third, giving
    // "a//b".
    if (c == '/' && i + 1 < path->size() && ((*path)[i + 1] == '/' || (*path)[i + 1] == '\\')) {
      ++i;  // the pair becomes one '/'
    }
    text.push_back(c);
  }
  *path = std::move(text);

  if (!pathIsAbsolute(*path)) {
    std::string cwd;
    if (!pathGetCwd(&cwd)) return;
    const FileSystemPtr fs(localFsCreate(cwd));
    if (!fs) return;
    std::string full;
    fsFullPath(fs.get(), *path, &full);
    *path = std::move(full);
  }

  FsStat st{};
  // When stat fails the path keeps the absolute, slash-fixed form reached so far.
  if (!localFsStat(nullptr, *path, &st)) {
    BC_LOG(kLogError, "Could not stat path %s", logEscape(*path).c_str());
    return;
  }
  if (st.kind == FsEntryKind::Directory) {
    if (path->empty() || path->back() != '/') path->push_back('/');
  } else if (st.kind == FsEntryKind::File) {
    if (!path->empty() && path->back() == '/') path->pop_back();
  }
}

bool pathGetCwd(std::string* out) {
  if (!out) return false;
  out->clear();
  // The buffer is at least 2048 bytes; getcwd fails when the folder name does not fit, and strlen
  // then trims the string to the name.
  size_t size = out->capacity() > 2048 ? out->capacity() : 2048;
  out->resize(size);
  if (!getcwd(out->data(), size)) {
    out->clear();
    return false;
  }
  out->resize(std::char_traits<char>::length(out->data()));
  if (out->empty() || out->back() != '/') out->push_back('/');
  pathNormalize(out);
  return true;
}
