#pragma once
// The input being converted as the output store sees it: its key and identity, the rows it wrote
// (per file), the files it closed and its losses. The output writer owns it and starts it anew for
// each input; the file router and the device folder keep a pointer to it.

#include <cstdint>
#include <string>
#include <vector>

#include "app/store/record.h"

struct OutputPathRecord;

// The input being converted, or one that ended and waits for its commit.
struct WriterInput {
  InputKey key;
  InputIdentity identity;
  std::int64_t openedNs = 0;
  std::string inputPath;                // as the reader names it (messages)
  std::string fullPath;                 // as the system names it
  std::vector<CommitSegment> segments;  // its rows, per file (relative to its device folder)
};

// The input being converted (counted by seq), the records of files it closed and its losses.
struct CurrentInput {
  WriterInput current;
  std::uint64_t seq = 0;
  std::vector<OutputPathRecord*> closedRecords;
  // Rows that did not reach their file, and failures that lost no counted row (a file or folder
  // that could not be synced or closed).
  std::uint64_t lostRows = 0;
  bool failed = false;
  // The input is not converted: another run converted it, or its path names another file now
  // (decided when its device folder is locked).
  bool skip = false;
  bool checked = false;  // the check above was made for the input
};
