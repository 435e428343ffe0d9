#pragma once
// Inside of the record streams (mdf_stream.h): byte sources over data pieces, the record parser
// of a data group, cursors and the lookup of variable-length values.

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "input/mdf/mdf_data.h"
#include "input/mdf/mdf_internal.h"
#include "input/mdf/mdf_stream.h"

namespace mdf::detail {

// A forward byte cursor over a piece list, with seeking.
class ByteSource {
 public:
  ByteSource(const FileAccess& file, const std::vector<DataPiece>& pieces, DataBudget& budget,
             bool randomAccess = false)
      : reader_(file, pieces, budget, randomAccess) {}
  std::uint64_t pos() const { return pos_; }  // stream offset of the next byte
  std::uint64_t total() const { return reader_.total(); }
  // n contiguous bytes, consumed: in place when the slice holds them, else gathered into scratch.
  // Null at the end of the stream.
  const std::uint8_t* view(std::size_t n, std::vector<std::uint8_t>& scratch) {
    if (static_cast<std::size_t>(e_ - p_) >= n) {
      const std::uint8_t* at = p_;
      p_ += n;
      pos_ += n;
      return at;
    }
    scratch.resize(n);
    return take(scratch.data(), n) ? scratch.data() : nullptr;
  }
  bool take(std::uint8_t* dest, std::size_t n);
  bool skip(std::uint64_t n);
  void seek(std::uint64_t pos);
  const PieceReader& reader() const { return reader_; }
  void readInOrder() { reader_.readInOrder(); }
  // The bytes of the slice at hand not consumed yet.
  const std::uint8_t* held() const { return p_; }
  std::size_t heldSize() const { return static_cast<std::size_t>(e_ - p_); }

 private:
  bool fill();
  PieceReader reader_;
  const std::uint8_t* p_ = nullptr;
  const std::uint8_t* e_ = nullptr;
  std::uint64_t pos_ = 0;
};

class CursorImpl;
class StreamSet;

// The latest value of a variable-length value group met while parsing, kept to answer the
// record that refers to it (writers store a value just before the record that uses it).
struct VlsdTrack {
  const ChannelGroupImpl* cg = nullptr;
  std::uint64_t next = 0;  // value-stream offset of the group's next value
  bool have = false;
  std::uint64_t offset = 0;         // of the latest value
  std::vector<std::uint8_t> bytes;  // its first bytes (up to the value limit)
};

// The record parser of one data group: one shared pass feeding every cursor of the group, or a
// private pass of one cursor that left the shared one.
class DgStream {
 public:
  // budget: what the parse holds is charged to (the file's budget when null).
  DgStream(StreamSet& set, DataGroupImpl& dg, bool shared, DataBudget* budget = nullptr);
  void attach(CursorImpl* cursor);
  void track(const ChannelGroupImpl* vlsdGroup);
  VlsdTrack* trackOf(const ChannelGroupImpl* vlsdGroup);
  const std::vector<VlsdTrack>& tracks() const { return tracks_; }
  // Parses records until `want` is handed one (true) or the data ends. On the way the records of
  // the other cursors are queued for them, within the stream's queue budget.
  bool pump(CursorImpl* want);
  // The shared pass: parses records until `ahead` has accepted upTo records in all (its own ones
  // queued like those of the other cursors) or leaves the pass, while the next record lies whole
  // in the slice at hand (so that parsing ahead reads nothing and meets nothing to report, which
  // would then be reported earlier than by reading record by record).
  void pumpAhead(CursorImpl* ahead, std::uint64_t upTo);
  std::uint64_t position() const { return src_.pos(); }
  bool ended() const { return ended_; }
  // The shared pass: once no attached cursor reads any more, parse the rest for the end checks.
  void cursorFinished();
  // A private pass: start at a record boundary with the value tracks as they were there.
  void start(std::uint64_t pos, const std::vector<VlsdTrack>& tracks);
  // A scout: a private pass no cursor is attached to, that hands out the records of one group.
  void scoutFor(const ChannelGroupImpl* group) { scoutFor_ = group; }
  // The scout's next record of its group (valid until the next call), or null at the end of the
  // data. Throws MdfException at damage.
  const std::uint8_t* scoutNext();
  std::uint64_t queued = 0;      // bytes waiting in the queues of the attached cursors
  std::uint64_t queuedPeak = 0;  // most bytes ever waiting there at once
  DataGroupImpl& dg() { return dg_; }

 private:
  struct Target {
    ChannelGroupImpl* cg = nullptr;
    bool vlsd = false;
    std::uint64_t size = 0;
    CursorImpl* cursor = nullptr;
    int track = -1;
    std::uint64_t seen = 0;
  };
  bool parseOne(CursorImpl* want);
  bool nextInSlice() const;
  void takeVlsd(Target& t, std::uint64_t start, std::uint64_t left);
  Target* lookup(std::uint64_t id);
  void tail(std::uint64_t start);
  void end(std::uint64_t pendingBytes, bool pendingZero);
  void drain();

  StreamSet& set_;
  DataGroupImpl& dg_;
  bool shared_;
  ByteSource src_;
  std::size_t idSize_;
  std::vector<Target> targets_;
  std::vector<int> small_;
  std::map<std::uint64_t, int> large_;
  std::vector<VlsdTrack> tracks_;
  std::vector<CursorImpl*> cursors_;
  std::vector<std::uint8_t> idScratch_, recScratch_;
  bool ended_ = false;
  const ChannelGroupImpl* scoutFor_ = nullptr;
  const std::uint8_t* scouted_ = nullptr;
};

// Reads values of a value stream (a signal-data stream, or the values of a variable-length value
// group of a data group) at the offsets records give, in any order. A signal-data stream is read
// where the offset says. The values of a value group lie between the other records of the data
// group: the reader parses its way forward and keeps marks (a value's offset and the position of
// its record) about every kMarkSpacing bytes of the data group's stream, so that a value behind
// the position, or ahead in ground parsed before, is reached from the nearest mark before it.
//
// Values are mostly referenced once each, and in a shuffled file in any order. So the values a
// lookup ahead passes on its way are kept (within the file's kept-value budget) until a lookup
// takes them: each value of the stream is then read once, in stream order, and a lookup behind
// the position costs no reading at all. They are kept as the very bytes of the value stream, in
// pages of kKeptPage bytes that each hold one run of it, so that a lookup costs no search; a page
// goes once the values kept in it were taken. Only values of ground never passed before, and no
// longer than the value limit, are kept; a value not kept (beyond the budget, or its page gone)
// is read from the stream as above. A signal-data stream that lies plain in a whole-file buffer
// is read in place and keeps nothing. Once the budget runs out and the kept values miss often,
// the cursor looks its values up a window of records at a time in offset order (see CursorImpl)
// and the reader keeps nothing any more.
class ValueReader {
 public:
  static constexpr std::uint64_t kMarkSpacing = 2048;
  static constexpr std::uint64_t kKeptPage = 64 * 1024;
  // Bytes of the file's budget a page of kept values takes.
  static constexpr std::uint64_t kKeptPageCharge = kKeptPage;
  static constexpr std::size_t kSlabPages = 32;

  ValueReader(StreamSet& set, const std::vector<DataPiece>& signalData);
  ValueReader(StreamSet& set, DataGroupImpl& dg, const ChannelGroupImpl* vlsdGroup);
  ~ValueReader();
  ValueReader(const ValueReader&) = delete;
  ValueReader& operator=(const ValueReader&) = delete;
  // The value at offset (its first bytes up to the limit); false when the offset or the value's
  // length lies outside the stream. Throws MdfException (logged) for damaged data.
  bool read(std::uint64_t offset, std::vector<std::uint8_t>& out);
  // A hint that the value at offset is read soon: where its bytes are held in memory (kept, or
  // in a whole-file buffer), the processor starts loading them.
  void prefetch(std::uint64_t offset) const;
  // Whether the lookups go back often: at least one in kBackwardShare of them (after the first
  // kBackwardShare) asked for an offset below the one asked for before.
  static constexpr std::uint64_t kBackwardShare = 32;
  bool backwardOften() const {
    return reads_ >= kBackwardShare && backward_ * kBackwardShare >= reads_;
  }
  // Whether the kept values miss often: the file's budget had no room to keep a value, and at
  // least one lookup in kBackwardShare read ground passed before again.
  bool missesOften() const {
    return budgetFull_ && reads_ >= kBackwardShare && rereads_ * kBackwardShare >= reads_;
  }
  // From now on nothing is kept, and what is kept goes (the lookups come in offset order).
  void keepNothing();
  std::size_t marks() const { return marks_.size(); }
  const PieceReader& pieces() const { return src_.reader(); }
  // Values kept for a later lookup, and the pages that hold them.
  std::size_t kept() const { return keptValues_; }
  std::size_t keptPages() const { return keptPages_; }

 private:
  struct Mark {
    std::uint64_t value;   // value-stream offset of a value
    std::uint64_t source;  // position of its record in the data group's stream
  };
  struct KeptPage {
    std::uint8_t* bytes = nullptr;     // kKeptPage bytes of the value stream (in a slab), or none
    std::uint64_t start = 0, end = 0;  // the run of stream offsets it holds
    std::uint32_t users = 0;           // values kept in the run and not taken
  };
  struct SlabFree {
    void operator()(std::uint8_t* p) const { std::free(p); }
  };
  std::uint8_t* newPage();
  bool take(std::uint8_t* dest, std::size_t n);
  bool skip(std::uint64_t n);
  bool nextValue();  // value-group mode: moves to the next value of the group
  void moveTo(std::uint64_t offset);
  bool passTo(std::uint64_t offset);  // forward to offset, keeping the whole values passed
  bool fitsKept(std::uint64_t start, std::uint32_t n);
  bool keepValue(std::uint64_t start, const std::uint8_t* length, std::uint32_t n);
  bool takeKept(std::uint64_t offset, std::vector<std::uint8_t>& out);
  void release(KeptPage& page);  // a value with bytes in the page was taken

  StreamSet& set_;
  ByteSource src_;
  DataGroupImpl* dg_ = nullptr;
  const ChannelGroupImpl* vlsd_ = nullptr;
  std::uint64_t pos_ = 0;   // value-stream offset
  std::uint64_t left_ = 0;  // bytes of the current value (length field included) not passed
  std::uint8_t head_[4] = {};
  std::size_t headLeft_ = 0;  // bytes of the length field still to hand out from head_
  bool atEnd_ = false;
  std::vector<Mark> marks_;  // ascending in both fields
  std::vector<std::uint8_t> scratch_;
  bool keeping_ = true;
  std::vector<KeptPage> keptPage_;  // by page of the value stream
  // Pages come from slabs of kSlabPages (a huge page of the processor where the system offers
  // them, so that filling them costs few page faults); a page let go is used again. The slabs
  // hold at most the most pages kept at once, rounded up to a slab.
  std::vector<std::unique_ptr<std::uint8_t, SlabFree>> slabs_;
  std::size_t slabUsed_ = kSlabPages;  // pages of the last slab handed out
  std::vector<std::uint8_t*> freePages_;
  std::size_t keptValues_ = 0;
  std::size_t keptPages_ = 0;
  std::uint64_t keptFrom_ = 0;  // values at and beyond this offset were never passed
  std::uint64_t reads_ = 0, backward_ = 0, lastRead_ = 0;  // lookups, those behind the last one
  std::uint64_t rereads_ = 0;  // lookups of ground passed before that the kept values missed
  bool budgetFull_ = false;    // a value was not kept for want of room in the budget
};

// Entries of bytes, first in first out, stored in chunks: adding never moves what is stored, and
// the entry just taken stays readable until the next add.
class ByteFifo {
 public:
  std::uint8_t* add(std::size_t n);  // room for an entry of n bytes
  const std::uint8_t* front() const { return chunks_.front().bytes.get() + chunks_.front().head; }
  void pop(std::size_t n);  // the oldest entry, n bytes long
  bool empty() const { return count_ == 0; }
  std::uint64_t size() const { return count_; }
  // Calls visit with each of the n oldest entries (at most size()), oldest first. An entry starts
  // with its length (a little-endian u32, itself included).
  template <typename Visit>
  void forEach(std::uint64_t n, Visit visit) const {
    for (const Chunk& c : chunks_) {
      for (std::size_t at = c.head; at < c.used && n > 0; --n) {
        visit(c.bytes.get() + at);
        at += le32(c.bytes.get() + at);
      }
      if (n == 0) return;
    }
  }

 private:
  struct Chunk {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size = 0;
    std::size_t used = 0;
    std::size_t head = 0;
  };
  std::deque<Chunk> chunks_;
  std::vector<Chunk> spare_;  // chunks emptied by pop, reused by add (the last one popped is
                              // only written again after the next add)
  std::uint64_t count_ = 0;
};

struct ValueSlot {
  bool pending = false;  // to be looked up by the cursor's value reader
  bool found = false;
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

// Sorts the keys of a window (offset << index bits | index) ascending.
void sortWindowKeys(std::vector<std::uint64_t>& keys);

// Where a value looked up for a window of records lies in the window's bytes.
struct WindowValue {
  std::uint32_t start = 0;
  std::uint32_t size = 0;
  std::uint8_t state = 0;  // kWindowUnread, kWindowFound or kWindowMissing
};
constexpr std::uint8_t kWindowUnread = 0, kWindowFound = 1, kWindowMissing = 2;

class CursorImpl {
 public:
  CursorImpl(StreamSet& set, ChannelGroupImpl& cg, DgStream* shared);
  ~CursorImpl();
  CursorImpl(const CursorImpl&) = delete;
  CursorImpl& operator=(const CursorImpl&) = delete;
  bool next();
  const std::uint8_t* record() const { return record_; }
  std::uint64_t index() const { return delivered_ - 1; }
  const ValueSlot& value(int k) const { return slots_[static_cast<std::size_t>(k)]; }
  int watch(const std::shared_ptr<ObserverData>& layout);
  ChannelGroupImpl& group() { return cg_; }
  std::uint64_t delivered() const { return delivered_; }
  std::uint64_t accepted() const { return accepted_; }
  std::uint64_t lost() const { return finished_ && delivered_ < limit_ ? limit_ - delivered_ : 0; }
  RecordCursor handle{this};

  // For the data group's parser.
  // Whether the cursor takes its group's next record from the shared pass (sharedPass) or from
  // its own.
  bool wants(bool sharedPass) const {
    return !finished_ && accepted_ < limit_ && !(sharedPass && detached_);
  }
  void takeDirect(const std::uint8_t* rec, DgStream& from);
  // Queues the record (that starts at stream position at) for a later Next, or, when it does not
  // fit into the queue budget, leaves the shared pass there.
  void enqueue(const std::uint8_t* rec, DgStream& from, std::uint64_t at);

 private:
  struct Watched {
    std::shared_ptr<ObserverData> layout;
    const ChannelGroupImpl* vlsdGroup = nullptr;  // values in a value group of the data group
    std::unique_ptr<ValueReader> reader;
    std::vector<std::uint8_t> bytes;  // a value looked up by the reader
    // The values of the records of the window (see fillWindow), one after another, and where
    // each record's value lies; the lookups of the window, in offset order.
    std::vector<std::uint8_t> windowBytes;
    std::uint64_t windowTouched = 0;  // the most bytes windowBytes held (its memory in use)
    std::vector<WindowValue> window;
    std::vector<std::uint64_t> order;  // offset << kWindowIndexBits | record of the window
  };
  // Records pumped ahead of the reading at once into the cursor's own queue once its values are
  // looked up out of order, so that their values are asked for before they are read.
  static constexpr std::uint64_t kLookAhead = 32;
  // Records of a window: at most kWindowMost, and no window of fewer than kWindowLeast (the values
  // are then looked up one by one, and a later record tries again).
  static constexpr unsigned kWindowIndexBits = 22;
  static constexpr std::uint64_t kWindowMost = std::uint64_t{1} << kWindowIndexBits;
  static constexpr std::uint64_t kWindowOffsetEnd = std::uint64_t{1} << (64 - kWindowIndexBits);
  static constexpr std::uint64_t kWindowLeast = 256;
  static constexpr std::size_t kWindowPrefetch = 16;  // records ahead whose value is loaded early
  // Bytes of transposed blocks the scout may hold (beyond them the windows stop).
  static constexpr std::uint64_t kScoutTransposed = 32ull << 20;
  std::uint64_t offsetOf(const Watched& w, const std::uint8_t* rec) const;
  void finish();
  bool lookAhead();
  template <typename Visit>
  void forMissing(const std::uint8_t* entry, Visit visit);
  ValueReader& readerOf(Watched& w);
  void startWindows();
  bool fromWindow(std::size_t k);
  void fillWindow();
  std::uint64_t fillValues(Watched& w, std::uint64_t count, std::uint64_t windowRoom,
                           std::uint64_t& valueBytes);
  std::uint64_t windowHeld() const;
  void releaseWindow();

  StreamSet& set_;
  ChannelGroupImpl& cg_;
  DgStream* shared_;
  std::unique_ptr<DgStream> private_;
  std::uint64_t limit_;
  std::uint64_t delivered_ = 0;
  std::uint64_t accepted_ = 0;
  bool finished_ = false;
  bool detached_ = false;
  bool bodiless_ = false;
  std::uint64_t resumeAt_ = 0;
  std::vector<VlsdTrack> resumeTracks_;
  const std::uint8_t* record_ = nullptr;
  std::vector<Watched> watched_;
  std::vector<ValueSlot> slots_;
  // Records waiting: [record bytes][per watched value: found byte, u32 size, bytes] each.
  ByteFifo queue_;
  std::vector<const VlsdTrack*> found_;
  bool ahead_ = false;  // some value was looked up: the records are pumped ahead
  bool collecting_ = false;
  std::vector<const std::uint8_t*> aheadEntries_;  // queue entries added while pumping ahead

  // Values that the kept values miss often (a large stream referenced in random order) are looked
  // up a window of records at a time, in the order of their offsets, so that each window reads
  // the value stream once forward. A scout (a private pass that parses no further than the window)
  // finds the offsets of the records ahead; windowStart_ and windowEnd_ are the indices of the
  // window's records. What the windows hold is charged to the file's kept-value budget.
  bool windowed_ = false;
  bool windowsStopped_ = false;  // the scout or a lookup met damage: values one by one again
  bool windowCut_ = false;       // another cursor wants room: the window ends at this record
  std::uint64_t windowStart_ = 0, windowEnd_ = 0;
  std::uint64_t windowCharge_ = 0;
  std::uint64_t bytesPerRecord_ = 0;  // value bytes of a record expected in the next window
  std::uint64_t lookups_ = 0, lookupBytes_ = 0;  // values looked up one by one, and their bytes
  DataBudget scoutBudget_;
  std::unique_ptr<DgStream> scout_;
  std::uint64_t scoutIndex_ = 0;  // index of the record the scout hands out next
  std::uint64_t carried_ = 0;     // records found by the scout beyond the last window's end
};

class StreamSet {
 public:
  StreamSet(const MdfReader& reader, std::size_t valueLimit, std::uint64_t queueBudget)
      : reader(reader), file(reader.Access()), valueLimit(valueLimit), queueBudget(queueBudget) {}
  const MdfReader& reader;
  const FileAccess& file;
  std::size_t valueLimit;
  std::uint64_t queueBudget;
  DataBudget budget;
  bool damaged = false;
  std::map<const DataGroupImpl*, std::unique_ptr<DgStream>> streams;
  std::vector<std::unique_ptr<CursorImpl>> cursors;
};

}  // namespace mdf::detail
