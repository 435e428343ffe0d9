/*
 * Peels compressed and encrypted containers off an input stream, one level per pass. Each pass
 * reads a header from the current stream and opens the container's content from it, with the
 * device's password for an encrypted one. The old stream is closed only after the new one has
 * opened. On any failure the function returns the file's result code at once, and *input still
 * holds the last stream that opened.
 */
#include "app/container_unwrap.h"

#include <string>

#include "app/input_result.h"
#include "input/container.h"
#include "platform/log.h"

namespace {

// Real files nest two levels at most (an encrypted container around a compressed one). The limit
// stops a crafted container whose content is itself again from looping for ever.
constexpr int kMaxLevels = 16;

}  // namespace

int containerUnwrap(Stream** input, const PasswordStore& passwords) {
  if (input == nullptr) return kInputFailed;
  ContainerHeader header{};
  for (int level = 0; containerReadHeader(*input, &header); ++level) {
    // Levels 0 to 15 are unwrapped; a header that is still found once 16 levels have been opened
    // fails the file.
    if (level == kMaxLevels) {
      BC_LOG(kLogError, "Too many nested containers");
      return kInputFailed;
    }
    Stream* opened = nullptr;
    if (header.kind == static_cast<std::uint8_t>(ContainerKind::Compressed)) {
      BC_LOG(kLogInfo, "Found compressed file");
      opened = containerOpenCompressed(*input, &header);
      if (opened == nullptr) {
        BC_LOG(kLogError, "Could not decompress file");
        return kInputNotDecompressible;
      }
    } else if (header.kind == static_cast<std::uint8_t>(ContainerKind::Encrypted)) {
      BC_LOG(kLogInfo, "Found encrypted file");
      const std::string* password = passwordLookup(passwords, header.serial);
      if (password == nullptr) {
        BC_LOG(kLogError, "No password found for device %08X",
               static_cast<unsigned>(header.serial));
        return kInputNotDecryptable;
      }
      opened = containerOpenEncrypted(*input, &header, password->data(), password->size());
      if (opened == nullptr) {
        BC_LOG(kLogError, "Could not decrypt file");
        return kInputNotDecryptable;
      }
    } else {
      // For an unknown kind, *input is left unchanged and is not closed.
      return kInputFailed;
    }
    (void)streamClose(*input);
    *input = opened;
  }
  return kInputOk;
}
