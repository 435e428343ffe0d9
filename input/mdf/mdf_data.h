#pragma once
// Record streams: the bytes of a data block chain, delivered piece by piece, and the splitting
// of a data group's stream into the records of its channel groups.

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "input/mdf/mdf_internal.h"

namespace mdf::detail {

// Calls sink with the stream's bytes in order: plain blocks and deflate blocks in slices,
// transposed blocks whole after undoing the transposition.
void forEachChunk(const FileAccess& file, const std::vector<DataPiece>& pieces,
                  const std::function<void(const std::uint8_t*, std::size_t)>& sink);

// Inflates one compressed piece whole and undoes its transposition.
std::vector<std::uint8_t> inflatePiece(const FileAccess& file, const DataPiece& piece);

class RecordSplitter {
 public:
  // store: copy records into the stores of groups that have observers; otherwise only count.
  RecordSplitter(DataGroupImpl& dg, bool store);
  void feed(const std::uint8_t* p, std::size_t n);
  std::vector<std::uint64_t> finishCounting();  // records seen per channel group
  void finishStoring();
  // A data group without record ids whose one channel group is stored: the next whole records
  // of the stream may be read straight into the store instead of passing through feed. Answers
  // where they go and how many bytes of whole records fit there now (0: use feed).
  std::uint64_t directRoom(std::uint8_t*& dest) const;
  // The bytes put at dest (whole records, at most the room) are counted as delivered.
  void directStored(std::uint64_t n);
  // Record size of such a group (0 for any other data group).
  std::uint64_t recordSizeWithoutId() const { return direct_ ? targets_[0].recordSize : 0; }
  // Bytes still missing from a record begun in an earlier feed (0: none).
  std::uint64_t missing() const {
    return direct_ && !pending_.empty() ? targets_[0].recordSize - pending_.size() : 0;
  }

 private:
  struct Target {
    ChannelGroupImpl* cg = nullptr;
    SampleStore* store = nullptr;
    std::uint64_t recordSize = 0;
    std::uint64_t limit = 0;
    std::uint64_t seen = 0;
    bool vlsd = false;
  };
  // Total length of the record starting at p (len bytes known); may be a lower bound when len
  // is short. Sets current_.
  std::uint64_t recordLength(const std::uint8_t* p, std::size_t len);
  void deliver(const std::uint8_t* p, std::uint64_t len);
  Target* lookup(std::uint64_t id);

  DataGroupImpl& dg_;
  bool store_;
  std::size_t idSize_;
  std::vector<Target> targets_;
  std::vector<int> small_;  // record id -> target index, for ids below 256
  std::unordered_map<std::uint64_t, int> large_;  // the others (a list scan per record is quadratic)
  Target* current_ = nullptr;
  std::vector<std::uint8_t> pending_;
  bool skip_ = false;  // records of zero bytes: nothing to split
  bool direct_ = false;  // see directRoom
};

}  // namespace mdf::detail
