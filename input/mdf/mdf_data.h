#pragma once
// Record streams: the bytes of a data block chain, delivered piece by piece, and the splitting
// of a data group's stream into the records of its channel groups.

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "input/mdf/mdf_internal.h"

namespace mdf::detail {

struct ZStream;

// Bytes of transposed compressed blocks a file may hold at once (a transposed block can only be
// read whole); a block beyond it is reported as damaged instead of taking the memory.
constexpr std::uint64_t kTransposedBudget = 256ull << 20;

// Bytes of inflated pages the random-access readers of a file keep at once (beyond them the
// least recently used pages go).
constexpr std::uint64_t kPageBudget = 8ull << 20;

// Bytes of access points (a 32 KiB window each) one random-access reader keeps: on a stream too
// long for them at kAccessSpan apart, they lie further apart.
constexpr std::uint64_t kPointBudget = 4ull << 20;

// What the readers of one file hold together.
struct DataBudget {
  std::uint64_t transposedHeld = 0;
  std::uint64_t transposedLimit = kTransposedBudget;
  std::uint64_t pagesHeld = 0;
  std::uint64_t pageLimit = kPageBudget;
  std::uint64_t pointLimit = kPointBudget;  // per reader
  // Values kept by the value readers for a later lookup (RecordStream::kKeptValueBudget).
  std::uint64_t valuesHeld = 0;
  std::uint64_t valuesPeak = 0;
  std::uint64_t valueLimit = ~std::uint64_t{0};
};

// The bytes of a list of data pieces (a data group's record stream or a signal-data stream), one
// slice at a time: blocks held in memory as a whole, other plain blocks and deflate blocks in
// slices of at most kSliceBytes (smaller right after a jump), transposed blocks from a copy of
// the whole block. Memory stays bounded whatever the pieces claim.
//
// A seek back into one of the last two slices handed out serves them again without reading or
// inflating anything. A reader made for random access reads deflate blocks in pages of
// kPageBytes, keeps the pages within the file's page budget (least recently used go first), and
// keeps access points into the blocks (the inflater's state at a deflate block boundary: position
// and the 32 KiB window before it, about every kAccessSpan inflated bytes, or further apart when
// the budget of access points asks for it), so that a page that is no longer held is inflated
// again from at most that span before it.
class PieceReader {
 public:
  static constexpr std::size_t kSliceBytes = 64 * 1024;
  static constexpr std::size_t kFirstSlice = 4 * 1024;  // after a jump
  static constexpr std::uint64_t kAccessSpan = 1ull << 20;
  static constexpr std::uint64_t kPointBytes = 32 * 1024;  // the window of an access point
  static constexpr std::uint64_t kPageBytes = 64 * 1024;

  PieceReader(const FileAccess& file, const std::vector<DataPiece>& pieces, DataBudget& budget,
              bool randomAccess = false);
  ~PieceReader();
  PieceReader(const PieceReader&) = delete;
  PieceReader& operator=(const PieceReader&) = delete;

  // The next slice (valid until the next call but one); false at the end. Throws MdfException
  // (after logging) when a block is damaged.
  bool next(const std::uint8_t*& data, std::size_t& size);
  // The following slices start at stream offset pos (at most total()).
  void seek(std::uint64_t pos);
  std::uint64_t total() const { return total_; }
  // The n bytes at stream offset pos in place, when they lie in one plain piece that the file
  // holds in memory; else null. The reading position stays as it is.
  const std::uint8_t* viewAt(std::uint64_t pos, std::uint64_t n) const;
  // Access points held (random-access readers).
  std::size_t accessPoints() const;
  // A random-access reader whose reads come in offset order (each at or after the one before,
  // or back into bytes it just read): a seek back inside a compressed piece keeps the inflater,
  // and the reader holds no more than kInOrderPages pages (a pass in order never comes back to
  // older ones).
  static constexpr std::size_t kInOrderPages = 4;
  void readInOrder();
  // Bytes of inflated pages this reader holds.
  std::uint64_t pagesHeld() const { return pagesHeld_; }

 private:
  struct Slice {
    std::uint64_t start = 0;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
  };
  struct AccessPoint {
    std::uint64_t out = 0;  // inflated bytes of the block before it
    std::uint64_t in = 0;   // compressed bytes of the block before it (bits of the last one used)
    int bits = 0;
    std::vector<std::uint8_t> window;
  };
  bool produce(const std::uint8_t*& data, std::size_t& size);
  void leavePiece();
  void startInflate(std::uint64_t want);
  const std::vector<std::uint8_t>& pageAt(std::uint64_t index);
  void addPoint(std::uint64_t out);
  std::size_t inflateSome(std::uint8_t* dest, std::size_t cap);
  void loadTransposed();
  void dropPages();  // the oldest pages while over the file's budget or this reader's own

  const FileAccess& file_;
  const std::vector<DataPiece>& pieces_;
  DataBudget& budget_;
  bool random_;
  bool inOrder_ = false;
  std::uint64_t span_ = kAccessSpan;   // inflated bytes from one access point to the next
  std::vector<std::uint64_t> starts_;  // stream offset of each piece
  std::uint64_t total_ = 0;
  std::size_t piece_ = 0;   // current piece
  std::uint64_t done_ = 0;  // bytes of the current piece passed
  std::uint64_t skip_ = 0;  // bytes of the current piece to drop before the next slice
  std::size_t slice_ = kFirstSlice;
  std::vector<std::uint8_t> out_[2];  // slices read or inflated, used in turn
  int outNext_ = 0;
  Slice last_[2];   // the slices handed out last, older first
  Slice ready_[2];  // slices to hand out again after a seek back
  int readyAt_ = 0, readyCount_ = 0;
  std::unique_ptr<ZStream> z_;
  std::vector<std::uint8_t> in_;
  std::uint64_t inRead_ = 0;  // compressed bytes of the piece read so far
  std::uint64_t zOut_ = 0;    // bytes of the piece inflated so far (from the start or a point)
  bool zEnd_ = false;
  struct Page {
    std::vector<std::uint8_t> bytes;
    std::list<std::pair<std::size_t, std::uint64_t>>::iterator use;
  };
  std::map<std::pair<std::size_t, std::uint64_t>, Page> pages_;  // (piece, page) -> bytes
  std::list<std::pair<std::size_t, std::uint64_t>> lru_;         // least recently used first
  std::vector<std::uint8_t> scratch_;
  bool fromCache_ = false;                        // the last slice came from a page
  std::uint64_t pagesHeld_ = 0;                   // bytes of pages_ (of the budget)
  std::vector<std::vector<AccessPoint>> points_;  // per piece
  std::vector<std::uint8_t> whole_;               // a transposed piece, untransposed
  std::uint64_t held_ = 0;                        // transposed bytes of the budget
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
