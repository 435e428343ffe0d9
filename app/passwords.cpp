#include "app/passwords.h"

#include <re2/re2.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "platform/file_system.h"
#include "platform/log.h"
#include "platform/stream.h"

namespace {

// One entry: quoted name, colon, quoted password (shortest text to the next quote, not past the
// end of its line), optional comma, white space anywhere between.
// Larger files are treated like unreadable ones (a folder, for one, reports a huge size).
constexpr int64_t kMaxFileSize = 64 << 20;

constexpr const char kEntryPattern[] = R"re(\s*"(default|[a-fA-F\d]*)"\s*:\s*"(.*?)"\s*,?\s*)re";

void wipe(std::string* s) {
  volatile char* p = s->data();
  for (size_t i = 0; i < s->size(); ++i) p[i] = 0;
  s->clear();
}

// Zeroes a read buffer that held the passwords file before it is freed.
struct WipedBuffer {
  std::unique_ptr<char[]> data;
  size_t size = 0;
  ~WipedBuffer() {
    volatile char* p = data.get();
    for (size_t i = 0; i < size; ++i) p[i] = 0;
  }
};

}  // namespace

bool passwordsParse(PasswordStore* store, std::string_view text) {
  RE2::Options options;
  options.set_log_errors(false);
  // Byte semantics: a password is a run of bytes, whatever its encoding, so '.' must also
  // match bytes that do not form UTF-8.
  options.set_encoding(RE2::Options::EncodingLatin1);
  RE2 pattern(kEntryPattern, options);
  if (!pattern.ok()) {
    BC_LOG(kLogError, "Could not parse password file");
    return false;
  }
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece name;
  re2::StringPiece password;
  while (RE2::FindAndConsume(&input, pattern, &name, &password)) {
    std::string key(name.data(), name.size());
    auto [it, inserted] = store->try_emplace(key, password.data(), password.size());
    if (!inserted)
      BC_LOG(kLogWarning, "Failed to insert key for \"%s\" in password storage",
             logEscape(key).c_str());
  }
  return true;
}

PasswordsLoadResult passwordsLoad(PasswordStore* store, const std::string& path, bool fromOption) {
  // Opening a pipe would wait for a writer, and a device may never end: only a regular file
  // (or a missing one) gets that far.
  FsStat st{};
  if (localFsStat(nullptr, path, &st) && st.kind != FsEntryKind::File &&
      st.kind != FsEntryKind::NotFound) {
    BC_LOG(kLogError, "Password file at %s is not a regular file", logEscape(path).c_str());
    if (fromOption) return PasswordsLoadResult::OpenFailed;
    BC_LOG(kLogInfo, "%ld password(s) loaded", static_cast<long>(store->size()));
    return PasswordsLoadResult::Loaded;
  }
  StreamPtr stream(fileStreamCreate(path.c_str(), FileStreamMode::Read));
  if (!stream) {
    if (fromOption) {
      BC_LOG(kLogError, "Failed to open password file at %s", logEscape(path).c_str());
      return PasswordsLoadResult::OpenFailed;
    }
  } else {
    int64_t size = streamSize(stream.get());
    WipedBuffer text;
    if (size > 0 && size <= kMaxFileSize) {
      text.data.reset(new (std::nothrow) char[static_cast<size_t>(size)]);
      if (text.data) text.size = static_cast<size_t>(size);
    }
    if (size == 0 || (text.data && streamRead(stream.get(), text.data.get(), text.size) == size)) {
      if (!passwordsParse(store, std::string_view(text.data.get(), text.size)))
        return PasswordsLoadResult::ParseFailed;
    } else if (fromOption) {
      // The file named by option must be used whole, like a file that opens.
      if (size > kMaxFileSize) {
        BC_LOG(kLogError, "Password file at %s is larger than %lld bytes", logEscape(path).c_str(),
               static_cast<long long>(kMaxFileSize));
      } else {
        BC_LOG(kLogError, "Could not read password file at %s", logEscape(path).c_str());
      }
      return PasswordsLoadResult::OpenFailed;
    }
  }
  BC_LOG(kLogInfo, "%ld password(s) loaded", static_cast<long>(store->size()));
  return PasswordsLoadResult::Loaded;
}

const std::string* passwordFind(const PasswordStore& store, std::string_view name) {
  auto it = store.find(std::string(name));
  return it == store.end() ? nullptr : &it->second;
}

const std::string* passwordLookup(const PasswordStore& store, std::uint32_t serial) {
  char key[9];
  std::snprintf(key, sizeof key, "%08X", static_cast<unsigned>(serial));
  const std::string* found = passwordFind(store, key);
  return found ? found : passwordFind(store, "default");
}

void passwordStoreClear(PasswordStore* store) {
  if (store == nullptr) return;
  for (auto& [name, password] : *store) wipe(&password);
  store->clear();
}
