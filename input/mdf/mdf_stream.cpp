// Record streams: the records of channel groups read slice by slice, shared passes over the data
// of a data group, and the lookup of variable-length values.

#include "input/mdf/mdf_stream.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "input/mdf/mdf_decode.h"
#include "input/mdf/mdf_stream_internal.h"

namespace mdf {

using namespace detail;

namespace detail {

namespace {

// Longest record a cursor reads (a record is held whole while it is the current one).
constexpr std::uint64_t kMaxRecord = 64ull << 20;

const std::uint8_t kNoBytes[8] = {};

// A little-endian field of a record (the offset of a variable-length value).
std::uint64_t fieldLe(const std::uint8_t* rec, std::uint32_t byteOffset, std::uint32_t byteCount,
                      std::uint8_t bitOffset, std::uint32_t bitCount) {
  const std::uint8_t* p = rec + byteOffset;
  std::uint64_t low = 0;
  const std::uint32_t n = std::min<std::uint32_t>(byteCount, 8);
  for (std::uint32_t i = 0; i < n; ++i) low |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  const std::uint64_t top = byteCount > 8 ? p[8] : 0;
  std::uint64_t v = bitOffset ? (low >> bitOffset) | (top << (64 - bitOffset)) : low;
  if (bitCount < 64) v &= (std::uint64_t{1} << bitCount) - 1;
  return v;
}

std::uint64_t idOf(const std::uint8_t* p, std::size_t size) {
  std::uint64_t id = 0;
  for (std::size_t i = 0; i < size; ++i) id |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return id;
}

void store32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

// In place into buckets by the keys' top bits (the offsets of a random order fill them about
// evenly), then each bucket on its own while it lies in the cache: cheaper than one sort over
// keys that spread far beyond the cache.
void sortWindowKeys(std::vector<std::uint64_t>& keys) {
  constexpr unsigned kBucketBits = 12;
  constexpr std::size_t kBuckets = std::size_t{1} << kBucketBits;
  if (keys.size() < 4 * kBuckets) {
    std::sort(keys.begin(), keys.end());
    return;
  }
  const std::uint64_t most = *std::max_element(keys.begin(), keys.end());
  const unsigned width = 64 - static_cast<unsigned>(__builtin_clzll(most | 1));
  const unsigned shift = width > kBucketBits ? width - kBucketBits : 0;
  std::vector<std::size_t> start(kBuckets + 1, 0);
  for (const std::uint64_t k : keys) ++start[static_cast<std::size_t>(k >> shift) + 1];
  for (std::size_t b = 0; b < kBuckets; ++b) start[b + 1] += start[b];
  std::vector<std::size_t> next(start.begin(), start.end() - 1);
  // Each key moves once: the one in the way goes on to its own bucket.
  for (std::size_t b = 0; b < kBuckets; ++b) {
    while (next[b] < start[b + 1]) {
      std::uint64_t v = keys[next[b]];
      for (std::size_t to = static_cast<std::size_t>(v >> shift); to != b;
           to = static_cast<std::size_t>(v >> shift))
        std::swap(v, keys[next[to]++]);
      keys[next[b]++] = v;
    }
  }
  for (std::size_t b = 0; b < kBuckets; ++b)
    std::sort(keys.begin() + static_cast<std::ptrdiff_t>(start[b]),
              keys.begin() + static_cast<std::ptrdiff_t>(start[b + 1]));
}

// ---- byte source ---------------------------------------------------------------------------

bool ByteSource::fill() {
  while (p_ == e_) {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    if (!reader_.next(data, size)) return false;
    p_ = data;
    e_ = data + size;
  }
  return true;
}

bool ByteSource::take(std::uint8_t* dest, std::size_t n) {
  while (n > 0) {
    if (!fill()) return false;
    const std::size_t k = std::min(n, static_cast<std::size_t>(e_ - p_));
    std::memcpy(dest, p_, k);
    p_ += k;
    pos_ += k;
    dest += k;
    n -= k;
  }
  return true;
}

bool ByteSource::skip(std::uint64_t n) {
  const std::size_t k =
      static_cast<std::size_t>(std::min<std::uint64_t>(n, static_cast<std::uint64_t>(e_ - p_)));
  p_ += k;
  pos_ += k;
  n -= k;
  if (n == 0) return true;
  const bool inside = n <= total() - std::min(total(), pos_);
  seek(inside ? pos_ + n : total());
  return inside;
}

void ByteSource::seek(std::uint64_t pos) {
  reader_.seek(pos);
  pos_ = pos;
  p_ = e_ = nullptr;
}

// ---- data group parser ---------------------------------------------------------------------

DgStream::DgStream(StreamSet& set, DataGroupImpl& dg, bool shared, DataBudget* budget)
    : set_(set),
      dg_(dg),
      shared_(shared),
      src_(set.file, dg.pieces, budget != nullptr ? *budget : set.budget),
      idSize_(dg.recordIdSize) {
  small_.assign(256, -1);
  for (auto& cg : dg.groups) {
    Target t;
    t.cg = cg.get();
    t.vlsd = cg->isVlsd();
    t.size = t.vlsd ? 0 : cg->recordSize();
    const int index = static_cast<int>(targets_.size());
    if (cg->recordId < 256) {
      small_[static_cast<std::size_t>(cg->recordId)] = index;
    } else {
      large_.emplace(cg->recordId, index);
    }
    targets_.push_back(t);
  }
}

void DgStream::attach(CursorImpl* cursor) {
  for (Target& t : targets_)
    if (t.cg == &cursor->group()) t.cursor = cursor;
  cursors_.push_back(cursor);
}

void DgStream::track(const ChannelGroupImpl* vlsdGroup) {
  if (trackOf(vlsdGroup) != nullptr) return;
  for (Target& t : targets_) {
    if (t.cg != vlsdGroup) continue;
    t.track = static_cast<int>(tracks_.size());
    VlsdTrack track;
    track.cg = vlsdGroup;
    tracks_.push_back(std::move(track));
  }
}

VlsdTrack* DgStream::trackOf(const ChannelGroupImpl* vlsdGroup) {
  for (VlsdTrack& t : tracks_)
    if (t.cg == vlsdGroup) return &t;
  return nullptr;
}

void DgStream::start(std::uint64_t pos, const std::vector<VlsdTrack>& tracks) {
  src_.seek(pos);
  for (VlsdTrack& mine : tracks_) {
    for (const VlsdTrack& from : tracks) {
      if (from.cg == mine.cg) mine = from;
    }
  }
}

DgStream::Target* DgStream::lookup(std::uint64_t id) {
  if (id < 256) {
    const int i = small_[static_cast<std::size_t>(id)];
    if (i >= 0) return &targets_[static_cast<std::size_t>(i)];
  } else {
    auto it = large_.find(id);
    if (it != large_.end()) return &targets_[static_cast<std::size_t>(it->second)];
  }
  fail("data group at " + hexPos(dg_.pos) + ": unknown record id " + std::to_string(id));
}

bool DgStream::pump(CursorImpl* want) {
  try {
    while (!ended_) {
      if (parseOne(want)) return true;
    }
  } catch (const MdfException&) {  // logged where it was found
    ended_ = true;
    set_.damaged = true;
  }
  return false;
}

void DgStream::pumpAhead(CursorImpl* ahead, std::uint64_t upTo) {
  try {
    while (!ended_ && ahead->accepted() < upTo && ahead->wants(true) && nextInSlice())
      parseOne(nullptr);
  } catch (const MdfException&) {  // logged where it was found
    ended_ = true;
    set_.damaged = true;
  }
}

// Whether the next record (a known record id, and all its bytes) lies in the slice at hand.
bool DgStream::nextInSlice() const {
  const std::size_t held = src_.heldSize();
  const std::uint8_t* p = src_.held();
  if (held == 0 || held < idSize_) return false;
  const Target* t = nullptr;
  if (idSize_ > 0) {
    const std::uint64_t id = idOf(p, idSize_);
    if (id < 256) {
      const int i = small_[static_cast<std::size_t>(id)];
      if (i >= 0) t = &targets_[static_cast<std::size_t>(i)];
    } else {
      auto it = large_.find(id);
      if (it != large_.end()) t = &targets_[static_cast<std::size_t>(it->second)];
    }
  } else if (!targets_.empty()) {
    t = &targets_[0];
  }
  if (t == nullptr) return false;
  if (!t->vlsd) return idSize_ + t->size <= held;
  return idSize_ + 4u <= held &&
         idSize_ + 4u + static_cast<std::uint64_t>(le32(p + idSize_)) <= held;
}

const std::uint8_t* DgStream::scoutNext() {
  scouted_ = nullptr;
  while (!ended_ && scouted_ == nullptr) parseOne(nullptr);
  return scouted_;
}

void DgStream::drain() {
  try {
    while (!ended_) parseOne(nullptr);
  } catch (const MdfException&) {
    ended_ = true;
    set_.damaged = true;
  }
}

void DgStream::cursorFinished() {
  if (!shared_ || ended_) return;
  for (const CursorImpl* c : cursors_)
    if (c->wants(true)) return;
  drain();
}

// One record: handed to `want` (true), queued for another cursor, or passed over.
bool DgStream::parseOne(CursorImpl* want) {
  const std::uint64_t start = src_.pos();
  const std::uint64_t total = src_.total();
  if (start >= total) {
    end(0, true);
    return false;
  }
  const std::uint64_t left = total - start;
  Target* t = &targets_[0];
  if (idSize_ > 0) {
    if (left < idSize_) {
      tail(start);
      return false;
    }
    const std::uint8_t* p = src_.view(idSize_, idScratch_);
    if (p == nullptr) fail("data group at " + hexPos(dg_.pos) + " ends before its blocks say");
    t = lookup(idOf(p, idSize_));
  } else if (targets_.empty()) {
    fail("data group at " + hexPos(dg_.pos) + " holds data but no channel group");
  }
  if (t->vlsd) {
    takeVlsd(*t, start, left);
    return false;
  }
  if (idSize_ + t->size > left) {
    tail(start);
    return false;
  }
  ++t->seen;
  CursorImpl* c = t->cursor;
  if (c != nullptr && c->wants(shared_)) {
    const std::uint8_t* rec =
        t->size > 0 ? src_.view(static_cast<std::size_t>(t->size), recScratch_) : kNoBytes;
    if (rec == nullptr) fail("data group at " + hexPos(dg_.pos) + " ends before its blocks say");
    if (c == want) {
      c->takeDirect(rec, *this);
      return true;
    }
    c->enqueue(rec, *this, start);
    return false;
  }
  if (t->cg == scoutFor_) {
    scouted_ = t->size > 0 ? src_.view(static_cast<std::size_t>(t->size), recScratch_) : kNoBytes;
    if (scouted_ == nullptr)
      fail("data group at " + hexPos(dg_.pos) + " ends before its blocks say");
    return true;
  }
  if (!src_.skip(t->size)) fail("data group at " + hexPos(dg_.pos) + " ends before its blocks say");
  return false;
}

// One value of a variable-length value group, left bytes from start on: kept for its track
// (cut at the value limit) or passed over; a value cut off by the end of the data is the tail.
void DgStream::takeVlsd(Target& t, std::uint64_t start, std::uint64_t left) {
  if (left < idSize_ + 4u) {
    tail(start);
    return;
  }
  const std::uint8_t* lp = src_.view(4, idScratch_);
  if (lp == nullptr) fail("data group at " + hexPos(dg_.pos) + " ends before its blocks say");
  const std::uint32_t length = le32(lp);
  if (idSize_ + 4u + static_cast<std::uint64_t>(length) > left) {
    tail(start);
    return;
  }
  if (t.track >= 0) {
    VlsdTrack& v = tracks_[static_cast<std::size_t>(t.track)];
    const std::size_t keep =
        static_cast<std::size_t>(std::min<std::uint64_t>(length, set_.valueLimit));
    v.bytes.resize(keep);
    if (!src_.take(v.bytes.data(), keep) || !src_.skip(length - keep))
      fail("data group at " + hexPos(dg_.pos) + " ends before its blocks say");
    v.have = true;
    v.offset = v.next;
    v.next += 4u + static_cast<std::uint64_t>(length);
  } else if (!src_.skip(length)) {
    fail("data group at " + hexPos(dg_.pos) + " ends before its blocks say");
  }
  ++t.seen;
}

// The data ends inside the record starting at start.
void DgStream::tail(std::uint64_t start) {
  const std::uint64_t pending = src_.total() - start;
  bool zero = true;
  if (shared_ && idSize_ > 0) {  // only zero fill after records with ids is not worth a word
    src_.seek(start);
    std::uint8_t buf[4096];
    for (std::uint64_t done = 0; done < pending && zero;) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, pending - done));
      if (!src_.take(buf, n)) break;
      zero = std::all_of(buf, buf + n, [](std::uint8_t b) { return b == 0; });
      done += n;
    }
  }
  end(pending, zero);
}

void DgStream::end(std::uint64_t pendingBytes, bool pendingZero) {
  ended_ = true;
  if (!shared_) return;
  // The checks of a whole pass over the data, as reading it into observers makes them.
  if (pendingBytes > 0 && (!pendingZero || idSize_ == 0))
    warn("data group at " + hexPos(dg_.pos) + " ends inside a record (" +
         std::to_string(pendingBytes) + " bytes left)");
  for (const Target& t : targets_) {
    if (t.vlsd) continue;
    const std::uint64_t limit = t.cg->cycleCount;
    if (t.seen > limit)
      warn("channel group " + t.cg->name + ": " + std::to_string(t.seen - limit) +
           " records beyond its record count are ignored");
    else if (t.seen < limit)
      warn("channel group " + t.cg->name + ": only " + std::to_string(t.seen) + " of " +
           std::to_string(limit) + " records present");
  }
}

// ---- value lookup --------------------------------------------------------------------------

ValueReader::ValueReader(StreamSet& set, const std::vector<DataPiece>& signalData)
    : set_(set), src_(set.file, signalData, set.budget, true) {
  keeping_ = std::any_of(signalData.begin(), signalData.end(), [&](const DataPiece& p) {
    return p.zipped || set.file.view(p.pos, p.length) == nullptr;
  });
}

ValueReader::ValueReader(StreamSet& set, DataGroupImpl& dg, const ChannelGroupImpl* vlsdGroup)
    : set_(set), src_(set.file, dg.pieces, set.budget, true), dg_(&dg), vlsd_(vlsdGroup) {}

// Value-group mode: to the last mark at or before offset when the offset lies behind, or when
// that mark lies ahead of the position (the ground between was parsed before).
void ValueReader::moveTo(std::uint64_t offset) {
  auto it = std::upper_bound(marks_.begin(), marks_.end(), offset,
                             [](std::uint64_t v, const Mark& m) { return v < m.value; });
  Mark to{0, 0};
  if (it != marks_.begin()) {
    to = *(it - 1);
    if (offset >= pos_ && to.value <= pos_) return;
  } else if (offset >= pos_) {
    return;
  }
  src_.seek(to.source);
  pos_ = to.value;
  left_ = 0;
  headLeft_ = 0;
  atEnd_ = false;
}

bool ValueReader::nextValue() {
  const std::size_t idSize = dg_->recordIdSize;
  while (!atEnd_) {
    const std::uint64_t start = src_.pos();
    const std::uint64_t total = src_.total();
    const std::uint64_t left = total - std::min(total, start);
    if (left < idSize || idSize == 0) break;
    const std::uint8_t* p = src_.view(idSize, scratch_);
    if (p == nullptr) break;
    const std::uint64_t id = idOf(p, idSize);
    const ChannelGroupImpl* cg = nullptr;
    for (const auto& g : dg_->groups)
      if (g->recordId == id) cg = g.get();
    if (cg == nullptr)
      fail("data group at " + hexPos(dg_->pos) + ": unknown record id " + std::to_string(id));
    bool ok = true;
    if (cg->isVlsd()) {
      std::uint8_t lb[4];
      if (left < idSize + 4u || !src_.take(lb, 4)) break;
      const std::uint32_t length = le32(lb);
      if (idSize + 4u + static_cast<std::uint64_t>(length) > left) break;
      if (cg == vlsd_) {
        if (marks_.empty() ||
            (pos_ > marks_.back().value && start >= marks_.back().source + kMarkSpacing))
          marks_.push_back(Mark{pos_, start});
        std::memcpy(head_, lb, 4);
        headLeft_ = 4;
        left_ = length;
        return true;
      }
      ok = src_.skip(length);
    } else {
      if (idSize + cg->recordSize() > left) break;
      ok = src_.skip(cg->recordSize());
    }
    if (!ok) break;
  }
  atEnd_ = true;
  return false;
}

bool ValueReader::take(std::uint8_t* dest, std::size_t n) {
  if (vlsd_ == nullptr) {
    if (!src_.take(dest, n)) return false;
    pos_ += n;
    return true;
  }
  while (n > 0) {
    if (headLeft_ > 0) {
      const std::size_t k = std::min(n, headLeft_);
      std::memcpy(dest, head_ + 4 - headLeft_, k);
      headLeft_ -= k;
      dest += k;
      n -= k;
      pos_ += k;
    } else if (left_ > 0) {
      const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, left_));
      if (!src_.take(dest, k)) return false;
      left_ -= k;
      dest += k;
      n -= k;
      pos_ += k;
    } else if (!nextValue()) {
      return false;
    }
  }
  return true;
}

bool ValueReader::skip(std::uint64_t n) {
  if (vlsd_ == nullptr) {
    if (!src_.skip(n)) return false;
    pos_ += n;
    return true;
  }
  while (n > 0) {
    if (headLeft_ > 0) {
      const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, headLeft_));
      headLeft_ -= k;
      n -= k;
      pos_ += k;
    } else if (left_ > 0) {
      const std::uint64_t k = std::min(n, left_);
      if (!src_.skip(k)) return false;
      left_ -= k;
      n -= k;
      pos_ += k;
    } else if (!nextValue()) {
      return false;
    }
  }
  return true;
}

ValueReader::~ValueReader() {
  set_.budget.valuesHeld -= keptPages_ * kKeptPageCharge;
}

// Whether the value at start with n bytes would be kept: no longer than the value limit, and the
// pages it needs beyond those held fit into the file's budget.
bool ValueReader::fitsKept(std::uint64_t start, std::uint32_t n) {
  if (n > set_.valueLimit) return false;
  const DataBudget& budget = set_.budget;
  const std::uint64_t first = start / kKeptPage, last = (start + 3 + n) / kKeptPage;
  if (keptPage_.size() <= last) keptPage_.resize(static_cast<std::size_t>(last + 1));
  std::uint64_t missing = 0;
  for (std::uint64_t p = first; p <= last; ++p)
    if (!keptPage_[static_cast<std::size_t>(p)].bytes) ++missing;
  const bool fits = missing * kKeptPageCharge <=
                    budget.valueLimit - std::min(budget.valueLimit, budget.valuesHeld);
  if (!fits) budgetFull_ = true;
  return fits;
}

// Keeps the value at start (its length field given, its n bytes next in the stream) in the pages
// of its bytes, when the file's budget has room for the pages it needs; the bytes are passed
// either way. False when the stream ends inside the value.
bool ValueReader::keepValue(std::uint64_t start, const std::uint8_t* length, std::uint32_t n) {
  DataBudget& budget = set_.budget;
  const std::uint64_t end = start + 4 + n;
  const std::uint64_t first = start / kKeptPage, last = (end - 1) / kKeptPage;
  if (!fitsKept(start, n)) return skip(n);
  for (std::uint64_t p = first; p <= last; ++p) {
    KeptPage& page = keptPage_[static_cast<std::size_t>(p)];
    if (!page.bytes) {
      page.bytes = newPage();
      ++keptPages_;
      budget.valuesHeld += kKeptPageCharge;
      budget.valuesPeak = std::max(budget.valuesPeak, budget.valuesHeld);
    }
  }
  // The length field, then the bytes, each piece into its page.
  std::uint64_t at = start;
  const auto put = [&](const std::uint8_t* from, std::uint64_t count) {
    while (count > 0) {
      KeptPage& page = keptPage_[static_cast<std::size_t>(at / kKeptPage)];
      const std::uint64_t in = at % kKeptPage;
      const std::size_t k = static_cast<std::size_t>(std::min(count, kKeptPage - in));
      if (from != nullptr) {
        std::memcpy(page.bytes + in, from, k);
        from += k;
      } else if (!take(page.bytes + in, k)) {
        return false;
      }
      at += k;
      count -= k;
    }
    return true;
  };
  if (!put(length, 4) || !put(nullptr, n)) {
    for (std::uint64_t p = first; p <= last; ++p) {  // pages taken for this value only
      KeptPage& page = keptPage_[static_cast<std::size_t>(p)];
      if (page.users == 0) release(page);
    }
    return false;
  }
  // Each page holds one run of the stream's bytes; a gap (a value not kept) starts a new run, and
  // the values of the run before are then read from the stream again.
  for (std::uint64_t p = first; p <= last; ++p) {
    KeptPage& page = keptPage_[static_cast<std::size_t>(p)];
    const std::uint64_t from = std::max(start, p * kKeptPage);
    if (page.users == 0 || page.end != from) {
      page.start = from;
      page.users = 0;
    }
    page.end = std::min(end, (p + 1) * kKeptPage);
    ++page.users;
  }
  ++keptValues_;
  return true;
}

void ValueReader::keepNothing() {
  set_.budget.valuesHeld -= keptPages_ * kKeptPageCharge;
  keptPages_ = 0;
  keptValues_ = 0;
  std::vector<KeptPage>().swap(keptPage_);
  freePages_.clear();
  slabs_.clear();
  slabUsed_ = kSlabPages;
  keeping_ = false;
  src_.readInOrder();
}

std::uint8_t* ValueReader::newPage() {
  if (!freePages_.empty()) {
    std::uint8_t* page = freePages_.back();
    freePages_.pop_back();
    return page;
  }
  if (slabUsed_ == kSlabPages) {
    constexpr std::size_t kSlab = kSlabPages * kKeptPage;
    void* slab = std::aligned_alloc(kSlab, kSlab);
    if (slab == nullptr) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    madvise(slab, kSlab, MADV_HUGEPAGE);
#endif
    slabs_.emplace_back(static_cast<std::uint8_t*>(slab));
    slabUsed_ = 0;
  }
  return slabs_.back().get() + kKeptPage * slabUsed_++;
}

void ValueReader::release(KeptPage& page) {
  if (page.users > 0 && --page.users > 0) return;
  if (!page.bytes) return;
  freePages_.push_back(page.bytes);
  page.bytes = nullptr;
  page.start = page.end = 0;
  --keptPages_;
  set_.budget.valuesHeld -= kKeptPageCharge;
}

// The value at offset from the kept pages, when their runs hold all of its bytes: the very bytes
// the stream holds there, whether or not a value was kept as starting at offset.
bool ValueReader::takeKept(std::uint64_t offset, std::vector<std::uint8_t>& out) {
  const auto held = [&](std::uint64_t from, std::uint64_t to) {  // [from, to) in the runs
    for (std::uint64_t p = from / kKeptPage; from < to; ++p) {
      if (p >= keptPage_.size()) return false;
      const KeptPage& page = keptPage_[static_cast<std::size_t>(p)];
      if (!page.bytes || page.start > from || page.end < std::min(to, (p + 1) * kKeptPage))
        return false;
      from = (p + 1) * kKeptPage;
    }
    return true;
  };
  const auto get = [&](std::uint64_t at, std::uint8_t* to, std::uint64_t count) {
    while (count > 0) {
      const KeptPage& p = keptPage_[static_cast<std::size_t>(at / kKeptPage)];
      const std::uint64_t in = at % kKeptPage;
      const std::size_t k = static_cast<std::size_t>(std::min(count, kKeptPage - in));
      std::memcpy(to, p.bytes + in, k);
      to += k;
      at += k;
      count -= k;
    }
  };
  if (offset > ~std::uint64_t{0} - 4 || !held(offset, offset + 4)) return false;
  std::uint8_t lb[4];
  get(offset, lb, 4);
  const std::uint32_t n = le32(lb);
  if (n > set_.valueLimit || !held(offset + 4, offset + 4 + n)) return false;
  const std::uint64_t from = offset + 4;
  if (n == 0) {
    out.clear();
  } else if (from / kKeptPage == (from + n - 1) / kKeptPage) {  // in one page: copied at once
    const std::uint8_t* at =
        keptPage_[static_cast<std::size_t>(from / kKeptPage)].bytes + from % kKeptPage;
    out.assign(at, at + n);
  } else {
    out.resize(n);
    get(from, out.data(), n);
  }
  if (keptValues_ > 0) --keptValues_;
  for (std::uint64_t p = offset / kKeptPage; p <= (offset + 3 + n) / kKeptPage; ++p)
    release(keptPage_[static_cast<std::size_t>(p)]);
  return true;
}

// Forward from pos_ to offset (pos_ at most offset). Whole values that start in ground never passed
// before and end at or before offset are kept, while the file's budget allows.
bool ValueReader::passTo(std::uint64_t offset) {
  while (pos_ < offset) {
    if (pos_ < keptFrom_ || !keeping_) {
      // Ground passed before (its values were kept then, or not at all), or nothing is kept.
      if (!skip((keeping_ ? std::min(offset, keptFrom_) : offset) - pos_)) return false;
      continue;
    }
    // Inside a value of a value group (the frontier was left inside one): to its end.
    const bool inside = vlsd_ != nullptr && (headLeft_ > 0 ? headLeft_ < 4 : left_ > 0);
    if (inside || offset - pos_ < 4) {
      const std::uint64_t n =
          inside ? std::min<std::uint64_t>(offset - pos_, headLeft_ + left_) : offset - pos_;
      if (!skip(n)) return false;
      keptFrom_ = pos_;
      continue;
    }
    const std::uint64_t start = pos_;
    std::uint8_t lb[4];
    if (!take(lb, 4)) return false;
    const std::uint32_t length = le32(lb);
    if (length > offset - pos_) {  // runs past the offset: the offset is no value's start
      if (!skip(offset - pos_)) return false;
    } else if (!keepValue(start, lb, length)) {
      return false;
    }
    keptFrom_ = pos_;
  }
  return true;
}

void ValueReader::prefetch(std::uint64_t offset) const {
  if (offset < keptFrom_ && keptPages_ > 0) {
    const std::uint64_t p = offset / kKeptPage;
    if (p < keptPage_.size() && keptPage_[static_cast<std::size_t>(p)].bytes) {
      // The length field and the line after it (most values end there).
      const std::uint64_t in = offset % kKeptPage;
      const std::uint8_t* at = keptPage_[static_cast<std::size_t>(p)].bytes + in;
      __builtin_prefetch(at);
      if (in + 64 < kKeptPage) __builtin_prefetch(at + 64);
    }
  } else if (vlsd_ == nullptr && !keeping_) {
    if (const std::uint8_t* at = src_.reader().viewAt(offset, 4)) __builtin_prefetch(at);
  }
}

bool ValueReader::read(std::uint64_t offset, std::vector<std::uint8_t>& out) {
  out.clear();
  if (offset < lastRead_) ++backward_;
  lastRead_ = offset;
  ++reads_;
  if (offset < keptFrom_ && keptPages_ > 0 && takeKept(offset, out)) return true;
  if (offset < keptFrom_ && keeping_) ++rereads_;
  if (vlsd_ == nullptr) {
    if (offset > src_.total()) return false;
    // A plain stream in memory: the value in place when one piece holds it whole.
    const PieceReader& pieces = src_.reader();
    if (const std::uint8_t* lb = keeping_ ? nullptr : pieces.viewAt(offset, 4)) {
      const std::uint32_t length = le32(lb);
      if (const std::uint8_t* v = pieces.viewAt(offset + 4, length)) {
        out.assign(v, v + std::min<std::uint64_t>(length, set_.valueLimit));
        return true;
      }
    }
    // Beyond the ground passed: from its end, keeping the values on the way; else straight there.
    const std::uint64_t from = keeping_ ? std::min(offset, keptFrom_) : offset;
    if (pos_ != from || src_.pos() != from) src_.seek(from);
    pos_ = from;
  } else {
    moveTo(offset);
  }
  if (!passTo(offset)) return false;
  // A value in ground never passed that goes on the run of values kept in its page.
  bool extends = false;
  if (keeping_ && pos_ >= keptFrom_ && offset / kKeptPage < keptPage_.size()) {
    const KeptPage& page = keptPage_[static_cast<std::size_t>(offset / kKeptPage)];
    extends = page.users > 0 && page.end == offset;
  }
  std::uint8_t lb[4];
  if (!take(lb, 4)) return false;
  const std::uint32_t length = le32(lb);
  if (extends && fitsKept(offset, length)) {
    // Kept like the values passed on the way, so that the run goes on (a gap would lose the
    // values kept before it in the page), and taken at once.
    if (!keepValue(offset, lb, length)) return false;
    keptFrom_ = pos_;
    return takeKept(offset, out);
  }
  const std::size_t keep =
      static_cast<std::size_t>(std::min<std::uint64_t>(length, set_.valueLimit));
  out.resize(keep);
  if (!take(out.data(), keep)) return false;
  if (!skip(length - keep)) return false;
  keptFrom_ = std::max(keptFrom_, pos_);
  return true;
}

// ---- queue ---------------------------------------------------------------------------------

std::uint8_t* ByteFifo::add(std::size_t n) {
  if (chunks_.empty() || chunks_.back().size - chunks_.back().used < n) {
    Chunk c;
    if (!spare_.empty() && spare_.back().size >= n) {
      c = std::move(spare_.back());
      spare_.pop_back();
      c.used = c.head = 0;
    } else {
      c.size = std::max<std::size_t>(n, 64 * 1024);
      c.bytes.reset(new std::uint8_t[c.size]);
    }
    chunks_.push_back(std::move(c));
  }
  Chunk& tail = chunks_.back();
  std::uint8_t* p = tail.bytes.get() + tail.used;
  tail.used += n;
  ++count_;
  return p;
}

void ByteFifo::pop(std::size_t n) {
  Chunk& c = chunks_.front();
  c.head += n;
  --count_;
  if (c.head < c.used) return;
  if (chunks_.size() > 1) {
    // Reused from the front of the spares last: its last entry stays readable until the next add.
    spare_.insert(spare_.begin(), std::move(c));
    chunks_.pop_front();
  } else {
    c.head = c.used = 0;  // the next add writes over it; nothing is read after that
  }
}

// ---- cursor --------------------------------------------------------------------------------

CursorImpl::CursorImpl(StreamSet& set, ChannelGroupImpl& cg, DgStream* shared)
    : set_(set), cg_(cg), shared_(shared), limit_(cg.cycleCount) {
  bodiless_ = shared == nullptr;
  scoutBudget_.transposedLimit = kScoutTransposed;
}

CursorImpl::~CursorImpl() {
  releaseWindow();
}

int CursorImpl::watch(const std::shared_ptr<ObserverData>& layout) {
  Watched w;
  w.layout = layout;
  w.vlsdGroup = layout->cn->vlsdGroup;
  if (w.vlsdGroup != nullptr && shared_ != nullptr) shared_->track(w.vlsdGroup);
  watched_.push_back(std::move(w));
  slots_.emplace_back();
  return static_cast<int>(watched_.size() - 1);
}

std::uint64_t CursorImpl::offsetOf(const Watched& w, const std::uint8_t* rec) const {
  const ObserverData& d = *w.layout;
  return fieldLe(rec, d.byteOffset, d.byteCount, d.bitOffset, d.bitCount);
}

void CursorImpl::takeDirect(const std::uint8_t* rec, DgStream& from) {
  record_ = rec;
  for (std::size_t k = 0; k < watched_.size(); ++k) {
    const Watched& w = watched_[k];
    ValueSlot& s = slots_[k];
    s = ValueSlot{true, false, nullptr, 0};
    if (w.vlsdGroup == nullptr) continue;
    const VlsdTrack* v = from.trackOf(w.vlsdGroup);
    if (v != nullptr && v->have && v->offset == offsetOf(w, rec))
      s = ValueSlot{false, true, v->bytes.data(), v->bytes.size()};
  }
  ++accepted_;
}

void CursorImpl::enqueue(const std::uint8_t* rec, DgStream& from, std::uint64_t at) {
  const std::size_t size = static_cast<std::size_t>(cg_.recordSize());
  std::uint64_t entry = 4 + static_cast<std::uint64_t>(size);
  found_.assign(watched_.size(), nullptr);
  for (std::size_t k = 0; k < watched_.size(); ++k) {
    const Watched& w = watched_[k];
    entry += 5;
    if (w.vlsdGroup == nullptr) continue;
    const VlsdTrack* v = from.trackOf(w.vlsdGroup);
    if (v != nullptr && v->have && v->offset == offsetOf(w, rec)) {
      found_[k] = v;
      entry += v->bytes.size();
    }
  }
  if (entry > set_.queueBudget - std::min(set_.queueBudget, from.queued)) {
    // The queues are full: this cursor leaves the shared pass and later reads its records from
    // here on by itself (after those already queued).
    detached_ = true;
    resumeAt_ = at;
    resumeTracks_ = from.tracks();
    return;
  }
  std::uint8_t* p = queue_.add(static_cast<std::size_t>(entry));
  if (collecting_) aheadEntries_.push_back(p);
  store32(p, static_cast<std::uint32_t>(entry));
  if (size > 0) std::memcpy(p + 4, rec, size);
  p += 4 + size;
  for (std::size_t k = 0; k < watched_.size(); ++k) {
    const std::uint32_t n =
        found_[k] != nullptr ? static_cast<std::uint32_t>(found_[k]->bytes.size()) : 0;
    p[0] = found_[k] != nullptr ? 1 : 0;
    store32(p + 1, n);
    if (n > 0) std::memcpy(p + 5, found_[k]->bytes.data(), n);
    p += 5 + n;
  }
  from.queued += entry;
  from.queuedPeak = std::max(from.queuedPeak, from.queued);
  ++accepted_;
}

// The shared pass pumped ahead into the cursor's own queue (the queue is empty), and the values
// those records look up asked for. False when nothing was queued: the pass ended, or the
// cursor left it.
bool CursorImpl::lookAhead() {
  collecting_ = true;
  aheadEntries_.clear();
  shared_->pumpAhead(this, accepted_ + kLookAhead);
  collecting_ = false;
  for (const std::uint8_t* at : aheadEntries_) {
    forMissing(at, [&](Watched& w, const std::uint8_t* rec) {
      if (w.reader) w.reader->prefetch(offsetOf(w, rec));
    });
  }
  return !queue_.empty();
}

// Calls visit(watched, record) for each watched value the queue entry (see queue_) lacks: those
// the parse did not find, looked up when the record is delivered.
template <typename Visit>
void CursorImpl::forMissing(const std::uint8_t* entry, Visit visit) {
  const std::uint8_t* rec = entry + 4;
  const std::uint8_t* p = rec + cg_.recordSize();
  for (Watched& w : watched_) {
    if (p[0] == 0) visit(w, rec);
    p += 5 + le32(p + 1);
  }
}

ValueReader& CursorImpl::readerOf(Watched& w) {
  if (!w.reader) {
    if (w.vlsdGroup != nullptr) {
      w.reader = std::make_unique<ValueReader>(set_, *cg_.dg, w.vlsdGroup);
    } else {
      w.reader = std::make_unique<ValueReader>(set_, w.layout->cn->sdPieces);
    }
    if (windowed_) w.reader->keepNothing();
  }
  return *w.reader;
}

void CursorImpl::startWindows() {
  windowed_ = true;
  // The first window expects values as long as those looked up so far.
  bytesPerRecord_ = std::max<std::uint64_t>(1, lookupBytes_ * watched_.size() / lookups_);
  for (Watched& w : watched_)
    if (w.reader) w.reader->keepNothing();
  // The current record's values are looked up one by one; the first window follows it.
  windowStart_ = windowEnd_ = delivered_ + 1;
}

// The value of watched k for the current record from the window, when the window looked it up;
// a new window first when the record lies beyond the last one.
bool CursorImpl::fromWindow(std::size_t k) {
  const std::uint64_t d = delivered_;
  if (windowCut_ && d < windowEnd_) {
    // Another cursor found no room for a window: this one ends after the current record, and
    // the next takes no more than its share.
    windowCut_ = false;
    windowEnd_ = d + 1;
    scout_.reset();
    carried_ = 0;
  }
  if (d >= windowEnd_ && !windowsStopped_) fillWindow();
  if (d < windowStart_ || d >= windowEnd_) return false;
  const Watched& w = watched_[k];
  if (w.window.size() <= d - windowStart_) return false;
  const std::size_t i = static_cast<std::size_t>(d - windowStart_);
  // The values lie in offset order: the one of a record further on is loaded while this one's
  // record is used.
  if (i + kWindowPrefetch < w.window.size())
    __builtin_prefetch(w.windowBytes.data() + w.window[i + kWindowPrefetch].start);
  const WindowValue& v = w.window[i];
  if (v.state == kWindowUnread) return false;
  slots_[k] = ValueSlot{false, v.state == kWindowFound, w.windowBytes.data() + v.start, v.size};
  return true;
}

std::uint64_t CursorImpl::windowHeld() const {
  std::uint64_t n = 0;
  for (const Watched& w : watched_)
    n += w.windowTouched + w.window.capacity() * sizeof(WindowValue) +
         w.order.capacity() * sizeof(w.order[0]);
  return n;
}

void CursorImpl::releaseWindow() {
  for (Watched& w : watched_) {
    std::vector<std::uint8_t>().swap(w.windowBytes);
    w.windowTouched = 0;
    std::vector<WindowValue>().swap(w.window);
    std::vector<std::uint64_t>().swap(w.order);
  }
  set_.budget.valuesHeld -= windowCharge_;
  windowCharge_ = 0;
}

// A window from the current record on: the scout parses the records ahead and notes their
// offsets, then each watched value's lookups are made in offset order.
void CursorImpl::fillWindow() {
  const std::uint64_t d = delivered_;
  DataBudget& budget = set_.budget;
  // The room of the budget, what this window held so far counted as free, and no more than an
  // even share among the cursors reading windows.
  const std::uint64_t others = budget.valuesHeld - windowCharge_;
  std::uint64_t sharing = 0;
  for (const auto& c : set_.cursors)
    sharing += c->windowed_ && !c->windowsStopped_ && !c->finished_;
  const std::uint64_t share = budget.valueLimit / std::max<std::uint64_t>(sharing, 1);
  const std::uint64_t room =
      std::min(share, budget.valueLimit - std::min(budget.valueLimit, others));
  const std::uint64_t perRecord = watched_.size() * (sizeof(WindowValue) + sizeof(std::uint64_t)) +
                                  (bytesPerRecord_ > 0 ? bytesPerRecord_ + bytesPerRecord_ / 4
                                                       : watched_.size() * set_.valueLimit);
  const std::uint64_t fit = std::min(kWindowMost, room / std::max<std::uint64_t>(perRecord, 1));
  // The scout goes on from the last window (with the records it found beyond that window's end,
  // whose offsets are carried over). Or a new window starts after the current record: with the
  // records parsed already, which wait in the queue (their offsets are in their entries), then
  // those a new scout finds from where the parse that delivers the records goes on.
  const bool goesOn = scout_ && scoutIndex_ == d + carried_ && fit >= carried_;
  if (!goesOn) carried_ = 0;
  const std::uint64_t first = goesOn ? d : d + 1;
  const std::uint64_t count = std::min(fit, limit_ - std::min(limit_, first));
  const std::uint64_t queued = goesOn ? 0 : std::min(count, queue_.size());
  const bool ended = !detached_ ? shared_->ended() : private_ && private_->ended();
  if (fit < kWindowLeast || count == 0 || (ended && queued == 0)) {
    // This record's values one by one; the next record tries again. Windows of other cursors
    // that hold more than their share make room by then.
    if (fit < kWindowLeast)
      for (const auto& c : set_.cursors)
        if (c.get() != this && c->windowCharge_ > share) c->windowCut_ = true;
    carried_ = 0;
    windowStart_ = windowEnd_ = d + 1;
    return;
  }
  if (!goesOn) {
    scout_.reset();
    if (queued == queue_.size() && !ended) {
      const std::uint64_t at = !detached_ ? shared_->position()
                               : private_ ? private_->position()
                                          : resumeAt_;
      scout_ = std::make_unique<DgStream>(set_, *cg_.dg, false, &scoutBudget_);
      scout_->scoutFor(&cg_);
      scout_->start(at, {});
    }
    for (Watched& w : watched_) w.order.clear();
  }
  windowStart_ = windowEnd_ = first;
  for (Watched& w : watched_) {
    // The keys of a larger window before go: held, they would take the room of this one's values.
    if (w.order.capacity() > count) std::vector<std::uint64_t>(w.order).swap(w.order);
    w.order.reserve(static_cast<std::size_t>(count));
  }
  std::uint64_t n = carried_;
  // Offsets too large to be packed lie beyond any stream: looked up one by one.
  const auto note = [&](Watched& w, const std::uint8_t* rec) {
    const std::uint64_t offset = offsetOf(w, rec);
    if (offset < kWindowOffsetEnd) w.order.push_back(offset << kWindowIndexBits | n);
  };
  // The queued records' values not found by the parse.
  queue_.forEach(queued, [&](const std::uint8_t* entry) {
    forMissing(entry, note);
    ++n;
  });
  try {
    QuietLog quiet;
    for (; scout_ && n < count; ++n) {
      const std::uint8_t* rec = scout_->scoutNext();
      if (rec == nullptr) break;
      for (Watched& w : watched_) note(w, rec);
    }
  } catch (const MdfException&) {
    // Damage ahead: the parse that delivers the records meets it too and reports it there.
    scout_.reset();
    windowsStopped_ = true;
  }
  scoutIndex_ = first + n;
  std::uint64_t cut = n;
  std::uint64_t valueBytes = 0;
  for (Watched& w : watched_) cut = std::min(cut, fillValues(w, n, room, valueBytes));
  // (Not even the first record's values fit: the room is too small for windows.)
  if (cut == 0 && n > 0) windowsStopped_ = true;
  windowEnd_ = first + cut;
  if (n > 0) bytesPerRecord_ = std::max<std::uint64_t>(1, valueBytes / n);
  // The records beyond the window's end go into the next window with their offsets.
  carried_ = windowsStopped_ ? 0 : n - cut;
  for (Watched& w : watched_) {
    if (carried_ == 0) {
      w.order.clear();
      continue;
    }
    std::size_t kept = 0;
    for (const std::uint64_t key : w.order)
      if ((key & (kWindowMost - 1)) >= cut) w.order[kept++] = key - cut;
    w.order.resize(kept);
  }
  budget.valuesHeld = others + windowHeld();
  windowCharge_ = windowHeld();
  budget.valuesPeak = std::max(budget.valuesPeak, budget.valuesHeld);
}

// The values of the window's count records for w, looked up in offset order (each value read
// once), while what the window holds fits into room. Answers how many records from the window's
// start have their values: all, or (when the values did not all fit) as many as fit, whose values
// are then read again in a second pass. valueBytes grows by the bytes of all the window's values.
std::uint64_t CursorImpl::fillValues(Watched& w, std::uint64_t count, std::uint64_t windowRoom,
                                     std::uint64_t& valueBytes) {
  // The entries of a larger window before go too (see fillWindow).
  if (w.window.capacity() > count) std::vector<WindowValue>().swap(w.window);
  w.window.assign(static_cast<std::size_t>(count), WindowValue{});
  w.windowBytes.clear();
  // (Within what the 32-bit starts of the window's values can address.)
  const std::uint64_t room = std::min<std::uint64_t>(
      windowRoom - std::min(windowRoom, windowHeld() - w.windowTouched), ~std::uint32_t{0});
  // Bytes a window before wrote beyond this one's room go (they stay charged while held).
  if (w.windowTouched > room) {
    std::vector<std::uint8_t>().swap(w.windowBytes);
    w.windowTouched = 0;
  }
  // Room for all the window may hold at once: memory is only taken where values are written.
  if (w.windowBytes.capacity() < room) {
    std::vector<std::uint8_t>().swap(w.windowBytes);
    w.windowBytes.reserve(static_cast<std::size_t>(room));
#ifdef MADV_HUGEPAGE
    // Read in record order, the values are far apart: huge pages (where the system offers them)
    // save the processor most of its page walks.
    constexpr std::uintptr_t kHuge = 2u << 20;
    const std::uintptr_t from =
        (reinterpret_cast<std::uintptr_t>(w.windowBytes.data()) + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t to =
        (reinterpret_cast<std::uintptr_t>(w.windowBytes.data()) + w.windowBytes.capacity()) &
        ~(kHuge - 1);
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#endif
  }
  sortWindowKeys(w.order);
  ValueReader& reader = readerOf(w);
  // One pass over the keys of records before end: their values kept while they fit (a value that
  // does not fit, and every one after it, only has its size noted). False when one did not fit.
  const auto pass = [&](std::uint64_t end) {
    bool have = false, fits = true;
    std::uint64_t lastOffset = 0;
    WindowValue last;
    const std::size_t keys = w.order.size();
    for (std::size_t j = 0; j < keys; ++j) {
      const std::uint64_t key = w.order[j];
      const std::uint64_t offset = key >> kWindowIndexBits;
      const std::size_t index = static_cast<std::size_t>(key & (kWindowMost - 1));
      // The records come in random order: the entry of one further on is loaded meanwhile.
      if (j + kWindowPrefetch < keys) {
        const std::size_t ahead =
            static_cast<std::size_t>(w.order[j + kWindowPrefetch] & (kWindowMost - 1));
        if (ahead < end) __builtin_prefetch(&w.window[ahead], 1);
      }
      if (index >= end) continue;
      if (!(have && offset == lastOffset)) {
        const bool found = reader.read(offset, w.bytes);
        const std::size_t size = found ? w.bytes.size() : 0;
        const std::size_t held = w.windowBytes.size();
        fits = fits && size <= room - std::min<std::uint64_t>(room, held);
        last = WindowValue{static_cast<std::uint32_t>(held), static_cast<std::uint32_t>(size),
                           !fits   ? kWindowUnread
                           : found ? kWindowFound
                                   : kWindowMissing};
        if (fits) {
          w.windowBytes.insert(w.windowBytes.end(), w.bytes.begin(), w.bytes.begin() + size);
          w.windowTouched = std::max<std::uint64_t>(w.windowTouched, w.windowBytes.size());
        }
        lastOffset = offset;
        have = true;
      }
      w.window[index] = last;
    }
    return fits;
  };
  try {
    QuietLog quiet;
    const bool fits = pass(count);
    for (const WindowValue& v : w.window) valueBytes += v.size;
    if (fits) return count;
    // The sizes of all the values are known now: the window ends before the first record whose
    // value does not fit with those before it, and the values before are read again.
    std::uint64_t cut = 0;
    for (std::uint64_t sum = 0; cut < count; ++cut) {
      sum += w.window[static_cast<std::size_t>(cut)].size;
      if (sum > room) break;
    }
    w.window.assign(static_cast<std::size_t>(count), WindowValue{});
    w.windowBytes.clear();
    pass(cut);
    return cut;
  } catch (const MdfException&) {
    // Damage: the records meet it in their order, with a reader as new, and report it there.
    w.reader.reset();
    windowsStopped_ = true;
    return count;
  }
}

void CursorImpl::finish() {
  finished_ = true;
  private_.reset();
  releaseWindow();
  scout_.reset();
  for (Watched& w : watched_) w.reader.reset();
  if (shared_ != nullptr) shared_->cursorFinished();
}

bool CursorImpl::next() {
  if (finished_) return false;
  if (delivered_ >= limit_) {
    finish();
    return false;
  }
  try {
    if (bodiless_) {
      record_ = kNoBytes;
      ++accepted_;
    } else if (!queue_.empty()) {
      const std::uint8_t* at = queue_.front();
      const std::uint32_t entry = le32(at);
      record_ = at + 4;
      const std::uint8_t* p = record_ + cg_.recordSize();
      for (ValueSlot& s : slots_) {
        const std::uint32_t size = le32(p + 1);
        s = p[0] != 0 ? ValueSlot{false, true, p + 5, size} : ValueSlot{true, false, nullptr, 0};
        p += 5 + (p[0] != 0 ? size : 0);
      }
      queue_.pop(entry);
      shared_->queued -= entry;
    } else if (ahead_ && !windowed_ && !detached_ && lookAhead()) {
      return next();  // from the queue now
    } else if (!detached_) {
      if (!shared_->pump(this)) {
        finish();
        return false;
      }
    } else {
      if (!private_) {
        private_ = std::make_unique<DgStream>(set_, shared_->dg(), false);
        private_->attach(this);
        for (const Watched& w : watched_)
          if (w.vlsdGroup != nullptr) private_->track(w.vlsdGroup);
        private_->start(resumeAt_, resumeTracks_);
        resumeTracks_.clear();
      }
      if (!private_->pump(this)) {
        finish();
        return false;
      }
    }
    // Values the parse could not answer from the value it just passed.
    for (std::size_t k = 0; k < watched_.size(); ++k) {
      if (!slots_[k].pending) continue;
      Watched& w = watched_[k];
      if (windowed_ && fromWindow(k)) continue;
      ValueReader& reader = readerOf(w);
      const bool found = reader.read(offsetOf(w, record_), w.bytes);
      ++lookups_;
      lookupBytes_ += w.bytes.size();
      if (!ahead_ && shared_ != nullptr && reader.backwardOften()) ahead_ = true;
      if (!windowed_ && shared_ != nullptr && reader.missesOften()) startWindows();
      slots_[k] = ValueSlot{false, found, w.bytes.data(), w.bytes.size()};
    }
  } catch (const MdfException&) {  // logged where it was found
    set_.damaged = true;
    finish();
    return false;
  }
  ++delivered_;
  return true;
}

}  // namespace detail

// ---- public surface ------------------------------------------------------------------------

bool RecordCursor::Next() {
  return impl_->next();
}
std::uint64_t RecordCursor::Delivered() const {
  return impl_->delivered();
}
std::uint64_t RecordCursor::Lost() const {
  return impl_->lost();
}
const IChannelGroup& RecordCursor::Group() const {
  return impl_->group();
}

RecordStream::RecordStream(const MdfReader& reader, std::size_t valueLimit,
                           std::uint64_t queueBudget, std::uint64_t keptValueBudget)
    : set_(std::make_unique<StreamSet>(reader, valueLimit, queueBudget)) {
  set_->budget.valueLimit = keptValueBudget;
}

RecordStream::~RecordStream() = default;

void RecordStream::Prepare(const IDataGroup& data_group) {
  auto* dg = dynamic_cast<const DataGroupImpl*>(&data_group);
  if (dg == nullptr) fail("data group of another library");
  if (!dg->refused.empty()) fail("data group at " + hexPos(dg->pos) + ": " + dg->refused);
  for (const auto& cg : dg->groups) {
    if (cg->cycleCount == 0 || cg->isVlsd()) continue;
    for (ChannelImpl* cn : cg->all) makeObserverData(*cg, *cn);
  }
}

RecordCursor& RecordStream::Open(const IChannelGroup& group) {
  auto* cg = dynamic_cast<ChannelGroupImpl*>(const_cast<IChannelGroup*>(&group));
  if (cg == nullptr || cg->dg == nullptr) fail("channel group of another library");
  DataGroupImpl& dg = *cg->dg;
  if (!dg.refused.empty()) fail("data group at " + hexPos(dg.pos) + ": " + dg.refused);
  if (cg->isVlsd())
    fail("channel group " + cg->name + " holds variable-length values, not records");
  if (cg->recordSize() > kMaxRecord)
    fail("channel group " + cg->name + ": records of " + std::to_string(cg->recordSize()) +
         " bytes are too long to be read");
  const bool bodiless = dg.recordIdSize == 0 && cg->recordSize() == 0;
  DgStream* stream = nullptr;
  if (!bodiless) {
    auto& slot = set_->streams[&dg];
    if (!slot) slot = std::make_unique<DgStream>(*set_, dg, true);
    stream = slot.get();
  }
  set_->cursors.push_back(std::make_unique<CursorImpl>(*set_, *cg, stream));
  CursorImpl* cursor = set_->cursors.back().get();
  if (stream != nullptr) stream->attach(cursor);
  return cursor->handle;
}

std::uint64_t RecordStream::QueuedPeak() const {
  std::uint64_t peak = 0;
  for (const auto& entry : set_->streams) peak = std::max(peak, entry.second->queuedPeak);
  return peak;
}

std::uint64_t RecordStream::KeptValuePeak() const {
  return set_->budget.valuesPeak;
}

bool RecordStream::Damaged() const {
  if (set_->damaged) return true;
  const IHeader* header = set_->reader.GetHeader();
  if (header == nullptr) return false;
  for (const IDataGroup* g : header->DataGroups()) {
    auto* dg = dynamic_cast<const DataGroupImpl*>(g);
    if (dg != nullptr && !dg->damage.empty()) return true;
  }
  return false;
}

std::uint64_t RecordStream::RecordsHeld(const IChannelGroup& group) const {
  auto* cg = dynamic_cast<const ChannelGroupImpl*>(&group);
  if (cg == nullptr || cg->dg == nullptr) return group.NofSamples();
  const DataGroupImpl& dg = *cg->dg;
  if (dg.damage.empty()) return cg->cycleCount;
  const std::uint64_t per = dg.recordIdSize + (cg->isVlsd() ? 4 : cg->recordSize());
  return per == 0 ? cg->cycleCount : std::min(cg->cycleCount, dg.streamLength / per);
}

// ---- channel reader over a record cursor -------------------------------------------------------

namespace {

// Fast forms of plain numeric fields: 1 + 4 * kind + 2 * linear + word.
int plainForm(const ObserverData& d) {
  if (!plainLayout(d)) return 0;
  const int kind = d.kind == Kind::Unsigned ? 0 : d.kind == Kind::Signed ? 1 : 2;
  const bool linear = d.cc && d.cc->type == 1;
  return 1 + 4 * kind + 2 * (linear ? 1 : 0) + (wordRead(d) ? 1 : 0);
}

template <typename V, Kind kKind, bool kLinear, bool kWord>
V plainOf(const ObserverData& d, const std::uint8_t* rec) {
  return plainValue<V, kKind, kLinear, kWord>(d, rec, plainMask(d), kLinear ? d.cc->values[0] : 0.0,
                                              kLinear ? d.cc->values[1] : 1.0);
}

}  // namespace

ChannelReader::ChannelReader(RecordCursor& cursor, const IChannel& channel)
    : cursor_(cursor.impl_) {
  auto* cn = dynamic_cast<const ChannelImpl*>(&channel);
  if (cn == nullptr || cn->group != &cursor_->group()) fail("channel of another channel group");
  layout_ = makeObserverData(cursor_->group(), const_cast<ChannelImpl&>(*cn), true);
  const ObserverData& d = *layout_;
  if (d.usable && cn->type == 1 && d.kind != Kind::Virtual && (cn->vlsdGroup || cn->hasSignalData))
    value_ = cursor_->watch(layout_);
  plain_ = plainForm(d);
}

ChannelReader::~ChannelReader() = default;
ChannelReader::ChannelReader(ChannelReader&&) noexcept = default;
ChannelReader& ChannelReader::operator=(ChannelReader&&) noexcept = default;

template <typename V>
V ChannelReader::EngValue() const {
  const ObserverData& d = *layout_;
  const std::uint8_t* rec = cursor_->record();
  switch (plain_) {
    case 1:
      return plainOf<V, Kind::Unsigned, false, false>(d, rec);
    case 2:
      return plainOf<V, Kind::Unsigned, false, true>(d, rec);
    case 3:
      return plainOf<V, Kind::Unsigned, true, false>(d, rec);
    case 4:
      return plainOf<V, Kind::Unsigned, true, true>(d, rec);
    case 5:
      return plainOf<V, Kind::Signed, false, false>(d, rec);
    case 6:
      return plainOf<V, Kind::Signed, false, true>(d, rec);
    case 7:
      return plainOf<V, Kind::Signed, true, false>(d, rec);
    case 8:
      return plainOf<V, Kind::Signed, true, true>(d, rec);
    case 9:
      return plainOf<V, Kind::Float, false, false>(d, rec);
    case 10:
      return plainOf<V, Kind::Float, false, true>(d, rec);
    case 11:
      return plainOf<V, Kind::Float, true, false>(d, rec);
    case 12:
      return plainOf<V, Kind::Float, true, true>(d, rec);
    default: {
      V value{};
      engValueOf(d, rec, cursor_->index(), value);
      return value;
    }
  }
}

bool ChannelReader::Bytes(const std::uint8_t*& data, std::size_t& size) const {
  const ObserverData& d = *layout_;
  const std::uint8_t* rec = cursor_->record();
  if (value_ < 0) return bytesOfRecord(d, rec, nullptr, data, size);
  data = nullptr;
  size = 0;
  if (rec == nullptr) return false;
  const bool valid = sampleValid(d, rec);
  const ValueSlot& slot = cursor_->value(value_);
  if (!slot.found) return false;
  data = slot.data;
  size = slot.size;
  return valid;
}

template bool ChannelReader::EngValue<bool>() const;
template std::uint8_t ChannelReader::EngValue<std::uint8_t>() const;
template std::uint32_t ChannelReader::EngValue<std::uint32_t>() const;
template std::uint64_t ChannelReader::EngValue<std::uint64_t>() const;
template std::int64_t ChannelReader::EngValue<std::int64_t>() const;
template double ChannelReader::EngValue<double>() const;

}  // namespace mdf
