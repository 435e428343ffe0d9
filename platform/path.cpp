#include "platform/path.h"

#include <unistd.h>

#include <cerrno>

#include "platform/file_system.h"
#include "platform/log.h"

namespace {

std::string_view view(const char* path, int64_t len) {
    if (!path || len <= 0) return {};
    return std::string_view(path, static_cast<size_t>(len));
}

}  // namespace

std::string_view pathBasename(const char* path, int64_t len) {
    std::string_view p = view(path, len);
    size_t slash = p.rfind('/');
    return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

std::string_view pathExtension(const char* path, int64_t len) {
    std::string_view base = pathBasename(path, len);
    size_t dot = base.rfind('.');
    return dot == std::string_view::npos ? base : base.substr(dot + 1);
}

std::string_view pathStem(const char* path, int64_t len) {
    std::string_view base = pathBasename(path, len);
    size_t t = pathExtension(path, len).size();
    if (t == 0) return base;
    if (base.size() < t + 1) return base.substr(0, 0);
    return base.substr(0, base.size() - t - 1);
}

std::string_view pathDirname(const char* path, int64_t len) {
    std::string_view p = view(path, len);
    size_t slash = p.rfind('/');
    return slash == std::string_view::npos ? p.substr(0, 0) : p.substr(0, slash + 1);
}

bool pathIsAbsolute(const char* path, int64_t len) { return path && len >= 1 && path[0] == '/'; }

void pathNormalize(std::string* path) {
    if (!path) return;
    // Backslashes become '/', then one left-to-right pass halves each run of '/'.
    std::string text;
    text.reserve(path->size());
    for (size_t i = 0; i < path->size(); ++i) {
        char c = (*path)[i] == '\\' ? '/' : (*path)[i];
        if (c == '/' && i + 1 < path->size() && ((*path)[i + 1] == '/' || (*path)[i + 1] == '\\')) {
            ++i;  // the pair becomes one '/'
        }
        text.push_back(c);
    }
    *path = std::move(text);

    if (!pathIsAbsolute(path->data(), static_cast<int64_t>(path->size()))) {
        std::string cwd;
        if (!pathGetCwd(&cwd)) return;
        FileSystem* fs = localFsCreate(cwd.data(), static_cast<int64_t>(cwd.size()));
        if (!fs) return;
        std::string full;
        fsFullPath(fs, path->data(), static_cast<int64_t>(path->size()), &full);
        *path = std::move(full);
        fsFree(fs);
    }

    FsStat st{};
    if (!localFsStat(nullptr, path->data(), static_cast<int64_t>(path->size()), &st)) {
        BC_LOG(5, "Could not stat path %s", path->c_str());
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
