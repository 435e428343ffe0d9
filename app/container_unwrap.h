#pragma once
// Unwrapping of compressed and encrypted containers around an input file.
//
// The input reader calls this once per file, after the read buffer and before the MDF reader:
//
//   if (int r = containerUnwrap(&input, reader->settings->passwords)) return endFile(reader, input,
//   path, length, r);
//
// While the current stream starts with a container header it is replaced by the container's
// decoded content, so containers may nest. Each level is closed as soon as the next one has been
// opened from it; *input is always the current stream (the last one opened successfully) and
// stays the caller's to close, whatever the answer.
//
// An encrypted container takes the password of its device: the header's serial written with
// "%08X" (eight upper-case hex digits), else the entry "default". Passwords are handed to the
// decryption as they are and never logged.
//
// Answers kInputOk when *input is ready for the MDF reader, otherwise the file's result
// (app/input_result.h):
//   kInputNotDecompressible: "Could not decompress file" (after the reason when the opening
//     gave one: checksum, content that is not an MDF file or a container, content above its
//     limit)
//   kInputNotDecryptable: "No password found for device %08X" or "Could not decrypt file"
//     (after the reason when the iteration count is above the limit of input/container.h)
//   kInputFailed: a container of another kind (no message of its own), or more than 16 nested
//     levels ("Too many nested containers")
// ("Found compressed file" and "Found encrypted file" are logged at kLogInfo for each level.)
// Memory running out while a container is opened is no fault of the file: std::bad_alloc passes to
// the caller, *input still the caller's to close.

#include "app/passwords.h"
#include "platform/stream.h"

int containerUnwrap(Stream** input, const PasswordStore& passwords);
