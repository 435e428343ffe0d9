#pragma once
// Record streams: the bytes of a data block chain, delivered piece by piece, and the splitting
// of a data group's stream into the records of its channel groups.

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "input/mdf/mdf_internal.h"

namespace mdf::detail {

struct ZStream;

// Bytes of transposed compressed blocks a file may hold at once (a transposed block can only be
// read whole); a block beyond it is reported as damaged instead of taking the memory.
constexpr std::uint64_t kTransposedBudget = 256ull << 20;

// What the readers of one file hold together.
struct DataBudget {
  std::uint64_t transposedHeld = 0;
};

// The bytes of a list of data pieces (a data group's record stream or a signal-data stream), one
// slice at a time: plain blocks and deflate blocks in slices of at most kSliceBytes, transposed
// blocks from a copy of the whole block. Memory stays bounded whatever the pieces claim.
class PieceReader {
 public:
  static constexpr std::size_t kSliceBytes = 64 * 1024;

  PieceReader(const FileAccess& file, const std::vector<DataPiece>& pieces, DataBudget& budget);
  ~PieceReader();
  PieceReader(const PieceReader&) = delete;
  PieceReader& operator=(const PieceReader&) = delete;

  // The next slice (valid until the next call); false at the end. Throws MdfException (after
  // logging) when a block is damaged.
  bool next(const std::uint8_t*& data, std::size_t& size);
  // The following slices start at stream offset pos (at most total()).
  void seek(std::uint64_t pos);
  std::uint64_t total() const { return total_; }

 private:
  void leavePiece();
  std::size_t inflateSome(std::uint8_t* dest, std::size_t cap);
  void loadTransposed();

  const FileAccess& file_;
  const std::vector<DataPiece>& pieces_;
  DataBudget& budget_;
  std::vector<std::uint64_t> starts_;  // stream offset of each piece
  std::uint64_t total_ = 0;
  std::size_t piece_ = 0;   // current piece
  std::uint64_t done_ = 0;  // bytes of the current piece passed
  std::uint64_t skip_ = 0;  // bytes of the current piece to drop before the next slice
  std::vector<std::uint8_t> out_;
  std::unique_ptr<ZStream> z_;
  std::vector<std::uint8_t> in_;
  std::uint64_t inRead_ = 0;  // compressed bytes of the piece read so far
  bool zEnd_ = false;
  std::vector<std::uint8_t> whole_;  // a transposed piece, untransposed
  std::uint64_t held_ = 0;           // of the budget
};

// Calls sink with the stream's bytes in order, slice by slice.
void forEachChunk(const FileAccess& file, const std::vector<DataPiece>& pieces,
                  const std::function<void(const std::uint8_t*, std::size_t)>& sink);

class RecordSplitter {
 public:
  // store: copy records into the stores of groups that have observers; otherwise only count.
  RecordSplitter(DataGroupImpl& dg, bool store);
  void feed(const std::uint8_t* p, std::size_t n);
  std::vector<std::uint64_t> finishCounting();  // records seen per channel group
  // Bytes still missing from the record begun last (0: none); a lower bound while its record id
  // or length field is incomplete.
  std::uint64_t pendingNeed() {
    return pending_.empty() ? 0 : recordLength(pending_.data(), pending_.size()) - pending_.size();
  }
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
  std::unordered_map<std::uint64_t, int>
      large_;  // the others (a list scan per record is quadratic)
  Target* current_ = nullptr;
  std::vector<std::uint8_t> pending_;
  bool skip_ = false;    // records of zero bytes: nothing to split
  bool direct_ = false;  // see directRoom
};

}  // namespace mdf::detail
