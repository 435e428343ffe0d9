#pragma once
// Result bits of one input path or file, as the input reader and the container unwrapping answer
// them. A folder answers the OR of its entries, a run the OR over its listed paths, and that OR
// is the program's exit code.

// Converted, or skipped (another extension, a repeated file, a folder walked already).
inline constexpr int kInputOk = 0;
// The path does not exist.
inline constexpr int kInputMissing = 1;
// An encrypted file without a password, or one that cannot be decrypted.
inline constexpr int kInputNotDecryptable = 2;
// A compressed file that cannot be decompressed.
inline constexpr int kInputNotDecompressible = 4;
// The file failed (open, buffer, container, MDF, header, records, stage, close), or the path
// cannot be read.
inline constexpr int kInputFailed = 8;
// Neither a regular file nor a folder.
inline constexpr int kInputNotFileOrFolder = 129;

// The run does not start (main), or stops at once because a listed input path cannot be
// queried (readerRun). Not a bit: it is answered alone.
inline constexpr int kRunAborted = 129;
