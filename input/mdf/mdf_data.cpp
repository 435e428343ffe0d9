#include "input/mdf/mdf_data.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace mdf::detail {

struct ZStream {
  z_stream zs;
  // raw: deflate data without the zlib header and trailer (a restart at an access point).
  explicit ZStream(bool raw = false) {
    std::memset(&zs, 0, sizeof zs);
    if ((raw ? inflateInit2(&zs, -15) : inflateInit(&zs)) != Z_OK)
      fail("zlib cannot be initialised");
  }
  ~ZStream() { inflateEnd(&zs); }
};

PieceReader::PieceReader(const FileAccess& file, const std::vector<DataPiece>& pieces,
                         DataBudget& budget, bool randomAccess)
    : file_(file), pieces_(pieces), budget_(budget), random_(randomAccess) {
  for (const DataPiece& p : pieces_) {
    starts_.push_back(total_);
    total_ += p.length;
  }
  const std::uint64_t most = std::max<std::uint64_t>(1, budget_.pointLimit / kPointBytes);
  span_ = std::max(kAccessSpan, total_ / most + 1);
}

PieceReader::~PieceReader() {
  leavePiece();
  budget_.pagesHeld -= pagesHeld_;
}

std::size_t PieceReader::accessPoints() const {
  std::size_t n = 0;
  for (const auto& list : points_) n += list.size();
  return n;
}

const std::uint8_t* PieceReader::viewAt(std::uint64_t pos, std::uint64_t n) const {
  if (pos >= total_ || n > total_ - pos) return nullptr;
  const std::size_t i =
      static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), pos) -
                               starts_.begin()) -
      1;
  const DataPiece& p = pieces_[i];
  if (p.zipped || n > p.length - (pos - starts_[i])) return nullptr;
  return file_.view(p.pos + (pos - starts_[i]), n);
}

void PieceReader::leavePiece() {
  z_.reset();
  zEnd_ = false;
  inRead_ = 0;
  zOut_ = 0;
  if (!whole_.empty()) {
    // Slices of the block go with it.
    last_[0] = last_[1] = Slice{};
    readyAt_ = readyCount_ = 0;
  }
  std::vector<std::uint8_t>().swap(whole_);
  budget_.transposedHeld -= held_;
  held_ = 0;
}

void PieceReader::seek(std::uint64_t pos) {
  for (int k = 0; k < 2; ++k) {
    const Slice& s = last_[k];
    if (s.data == nullptr || pos < s.start || pos - s.start >= s.size) continue;
    const std::size_t at = static_cast<std::size_t>(pos - s.start);
    ready_[0] = Slice{pos, s.data + at, s.size - at};
    readyCount_ = 1;
    if (k == 0 && last_[1].data != nullptr) ready_[readyCount_++] = last_[1];
    readyAt_ = 0;
    return;
  }
  readyAt_ = readyCount_ = 0;
  // The last slices can be served again only while the next one follows them without a gap.
  if (last_[1].data == nullptr || pos != last_[1].start + last_[1].size)
    last_[0] = last_[1] = Slice{};
  if (piece_ < pieces_.size() && pos >= starts_[piece_] + done_ + skip_ &&
      pos <= starts_[piece_] + pieces_[piece_].length) {
    skip_ = pos - starts_[piece_] - done_;  // forward inside the current piece
    return;
  }
  if (inOrder_ && piece_ < pieces_.size() && pieces_[piece_].zipped && pos >= starts_[piece_] &&
      pos < starts_[piece_] + pieces_[piece_].length) {
    // Back inside the current compressed piece, to bytes read just before: the inflater stays
    // where it is (a page behind it comes from the cache or from an access point, one ahead from
    // the inflater).
    done_ = pos - starts_[piece_];
    skip_ = 0;
    return;
  }
  leavePiece();
  slice_ = kFirstSlice;
  piece_ = static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), pos) -
                                    starts_.begin());
  piece_ = piece_ > 0 ? piece_ - 1 : 0;
  while (piece_ < pieces_.size() && pieces_[piece_].length == 0) ++piece_;
  done_ = 0;
  skip_ = piece_ < pieces_.size() && pos > starts_[piece_] ? pos - starts_[piece_] : 0;
}

// Starts inflating the current piece: from its beginning, or (random access) from the last access
// point at or before the wanted byte of the piece. zOut_ tells where it starts.
void PieceReader::startInflate(std::uint64_t want) {
  const DataPiece& piece = pieces_[piece_];
  zEnd_ = false;
  zOut_ = 0;
  inRead_ = 0;
  const AccessPoint* from = nullptr;
  if (random_ && want > 0 && piece_ < points_.size()) {
    for (const AccessPoint& a : points_[piece_]) {  // few per block
      if (a.out > want) break;
      from = &a;
    }
  }
  if (from == nullptr) {
    z_ = std::make_unique<ZStream>();
    return;
  }
  z_ = std::make_unique<ZStream>(true);
  z_stream& zs = z_->zs;
  if (from->bits > 0) {
    std::uint8_t byte = 0;
    file_.readData(piece.pos + from->in - 1, &byte, 1);
    if (inflatePrime(&zs, from->bits, byte >> (8 - from->bits)) != Z_OK)
      fail("compressed block at " + hexPos(piece.pos) + " cannot be resumed");
  }
  if (inflateSetDictionary(&zs, from->window.data(), static_cast<uInt>(from->window.size())) !=
      Z_OK)
    fail("compressed block at " + hexPos(piece.pos) + " cannot be resumed");
  inRead_ = from->in;
  zOut_ = from->out;
}

void PieceReader::addPoint(std::uint64_t out) {
  z_stream& zs = z_->zs;
  if (points_.size() <= piece_) points_.resize(pieces_.size());
  AccessPoint a;
  a.out = out;
  a.in = inRead_ - zs.avail_in;
  a.bits = zs.data_type & 7;
  a.window.resize(kPointBytes);
  uInt n = 0;
  if (inflateGetDictionary(&zs, a.window.data(), &n) != Z_OK) return;
  a.window.resize(n);
  a.window.shrink_to_fit();
  points_[piece_].push_back(std::move(a));
}

// Inflates up to cap bytes of the current piece (cap at most one byte beyond its declared length,
// so that a block giving more is noticed). 0 only at the end of the zlib stream.
std::size_t PieceReader::inflateSome(std::uint8_t* dest, std::size_t cap) {
  const DataPiece& piece = pieces_[piece_];
  if (!z_) startInflate(0);
  z_stream& zs = z_->zs;
  for (;;) {
    if (zEnd_) {
      if (zOut_ != piece.length)
        fail("compressed block at " + hexPos(piece.pos) + " inflates to " + std::to_string(zOut_) +
             " bytes instead of " + std::to_string(piece.length));
      return 0;
    }
    if (zs.avail_in == 0 && inRead_ < piece.storedLength) {
      const std::uint64_t rest = piece.storedLength - inRead_;
      const std::uint8_t* held = file_.view(piece.pos + inRead_, rest);
      const std::size_t n = static_cast<std::size_t>(
          std::min<std::uint64_t>(held != nullptr ? std::uint64_t{1} << 30 : kSliceBytes, rest));
      if (held == nullptr) {
        in_.resize(n);
        file_.readData(piece.pos + inRead_, in_.data(), n);
        held = in_.data();
      }
      inRead_ += n;
      zs.next_in = const_cast<std::uint8_t*>(held);  // zlib only reads its input
      zs.avail_in = static_cast<uInt>(n);
    }
    const bool inputLeft = zs.avail_in > 0 || inRead_ < piece.storedLength;
    // Past the span since the last access point: stop at the next block boundary to keep one.
    bool mark = false;
    if (random_ && !piece.transposed()) {
      const std::uint64_t lastOut =
          piece_ < points_.size() && !points_[piece_].empty() ? points_[piece_].back().out : 0;
      mark = zOut_ >= lastOut + span_;
    }
    zs.next_out = dest;
    zs.avail_out = static_cast<uInt>(cap);
    const int rc = inflate(&zs, mark ? Z_BLOCK : Z_NO_FLUSH);
    const std::size_t produced = cap - zs.avail_out;
    if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && produced > 0))
      fail("compressed block at " + hexPos(piece.pos) + " is damaged (zlib " + std::to_string(rc) +
           ")");
    if (zOut_ + produced > piece.length)
      fail("compressed block at " + hexPos(piece.pos) +
           " inflates to more than its declared length");
    if (rc == Z_STREAM_END) zEnd_ = true;
    if (mark && rc == Z_OK && (zs.data_type & 0xC0) == 0x80) addPoint(zOut_ + produced);
    zOut_ += produced;
    if (produced > 0) return produced;
    if (!zEnd_ && !inputLeft && zs.avail_in == 0)
      fail("compressed block at " + hexPos(piece.pos) + " ends early");
  }
}

void PieceReader::loadTransposed() {
  const DataPiece& piece = pieces_[piece_];
  const std::uint64_t need = 2 * piece.length;
  if (need > budget_.transposedLimit - std::min(budget_.transposedLimit, budget_.transposedHeld))
    fail("compressed block at " + hexPos(piece.pos) + ": a transposed block of " +
         std::to_string(piece.length) + " bytes exceeds what can be held to read it");
  budget_.transposedHeld += need;
  held_ = need;
  std::vector<std::uint8_t> raw(static_cast<std::size_t>(piece.length) + 1);
  std::uint64_t got = 0;
  for (;;) {
    const std::size_t n = inflateSome(
        raw.data() + got,
        static_cast<std::size_t>(std::min<std::uint64_t>(kSliceBytes, raw.size() - got)));
    if (n == 0) break;
    got += n;
  }
  raw.resize(static_cast<std::size_t>(piece.length));
  const std::size_t cols = piece.zipParameter;
  const std::size_t rows = raw.size() / cols;
  whole_.resize(raw.size());
  for (std::size_t c = 0; c < cols && rows > 0; ++c) {
    const std::uint8_t* src = raw.data() + c * rows;
    for (std::size_t r = 0; r < rows; ++r) whole_[r * cols + c] = src[r];
  }
  std::copy(raw.begin() + static_cast<std::ptrdiff_t>(rows * cols), raw.end(),
            whole_.begin() + static_cast<std::ptrdiff_t>(rows * cols));
  z_.reset();
  zOut_ = 0;
  done_ = 0;
}

// Page `index` of the current (deflate) piece: from the cache, or inflated from where the inflater
// is, or from the last access point before it; full pages met on the way are kept too.
const std::vector<std::uint8_t>& PieceReader::pageAt(std::uint64_t index) {
  const DataPiece& piece = pieces_[piece_];
  const auto key = std::make_pair(piece_, index);
  auto found = pages_.find(key);
  if (found != pages_.end()) {
    lru_.splice(lru_.end(), lru_, found->second.use);
    return found->second.bytes;
  }
  const std::uint64_t start = index * kPageBytes;
  if (!z_ || zOut_ > start) startInflate(start);
  for (;;) {
    const std::uint64_t pageStart = zOut_ / kPageBytes * kPageBytes;
    if (zOut_ != pageStart) {  // up to the next page boundary: not a whole page, dropped
      const std::uint64_t stop = std::min(pageStart + kPageBytes, start);
      scratch_.resize(kPageBytes);
      while (zOut_ < stop) {
        if (inflateSome(scratch_.data(), static_cast<std::size_t>(stop - zOut_)) == 0)
          fail("compressed block at " + hexPos(piece.pos) + " ends early");
      }
      continue;
    }
    // A whole page from its start (one byte more asked at the block's end shows a longer block).
    const std::uint64_t length = std::min<std::uint64_t>(kPageBytes, piece.length - zOut_);
    const std::uint64_t extra = zOut_ + length == piece.length ? 1 : 0;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length + extra));
    std::uint64_t got = 0;
    while (got < length) {
      const std::size_t n =
          inflateSome(bytes.data() + got, static_cast<std::size_t>(length + extra - got));
      if (n == 0) break;
      got += n;
    }
    bytes.resize(static_cast<std::size_t>(got));
    const std::uint64_t at = pageStart / kPageBytes;
    if (bytes.empty()) fail("compressed block at " + hexPos(piece.pos) + " ends early");
    if (pages_.find(std::make_pair(piece_, at)) == pages_.end()) {
      budget_.pagesHeld += bytes.size();
      pagesHeld_ += bytes.size();
      Page& entry = pages_[std::make_pair(piece_, at)];
      entry.bytes = std::move(bytes);
      lru_.push_back(std::make_pair(piece_, at));
      entry.use = std::prev(lru_.end());
      dropPages();
    }
    if (at == index) return pages_[key].bytes;
  }
}

void PieceReader::readInOrder() {
  inOrder_ = random_;
  dropPages();
}

// Older pages go while the file's pages exceed their budget, or (reading in order) this reader
// holds more than its few; never the newest one.
void PieceReader::dropPages() {
  while (lru_.size() > 1 &&
         (budget_.pagesHeld > budget_.pageLimit || (inOrder_ && lru_.size() > kInOrderPages))) {
    auto old = pages_.find(lru_.front());
    budget_.pagesHeld -= old->second.bytes.size();
    pagesHeld_ -= old->second.bytes.size();
    pages_.erase(old);
    lru_.pop_front();
  }
}

bool PieceReader::next(const std::uint8_t*& data, std::size_t& size) {
  if (readyAt_ < readyCount_) {
    const Slice& s = ready_[readyAt_++];
    data = s.data;
    size = s.size;
    return true;
  }
  readyAt_ = readyCount_ = 0;
  fromCache_ = false;
  if (!produce(data, size)) return false;
  if (fromCache_) {
    last_[0] = last_[1] = Slice{};  // the cache may drop the page; it answers again instead
    return true;
  }
  last_[0] = last_[1];
  last_[1] = Slice{starts_[piece_] + done_ - size, data, size};
  slice_ = std::min(2 * slice_, kSliceBytes);
  return true;
}

bool PieceReader::produce(const std::uint8_t*& data, std::size_t& size) {
  for (;;) {
    if (piece_ >= pieces_.size()) return false;
    const DataPiece& p = pieces_[piece_];
    // (A forward reader inflates a deflate block to its end, which checks its length.)
    if (done_ + skip_ >= p.length && !(p.zipped && !p.transposed() && !zEnd_ && !random_)) {
      // A deflate stream that ended before its declared length, where a seek to that length
      // dropped all it gave: the bytes it lacks were never asked for, but it is damaged all the
      // same.
      if (p.zipped && !p.transposed() && zEnd_ && zOut_ != p.length)
        fail("compressed block at " + hexPos(p.pos) + " inflates to " + std::to_string(zOut_) +
             " bytes instead of " + std::to_string(p.length));
      leavePiece();
      ++piece_;
      done_ = skip_ = 0;
      continue;
    }
    if (!p.zipped || p.transposed()) {
      if (p.transposed() && whole_.empty() && p.length > 0) loadTransposed();
      done_ += skip_;
      skip_ = 0;
      if (done_ >= p.length) continue;
      if (!p.zipped) {
        // Held in memory: the rest of the block at once, without a copy.
        if (const std::uint8_t* held = file_.view(p.pos + done_, p.length - done_)) {
          data = held;
          size = static_cast<std::size_t>(p.length - done_);
          done_ = p.length;
          return true;
        }
      }
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(slice_, p.length - done_));
      if (p.zipped) {
        data = whole_.data() + done_;
      } else {
        std::vector<std::uint8_t>& out = out_[outNext_];
        outNext_ ^= 1;
        out.resize(kSliceBytes + 1);
        file_.readData(p.pos + done_, out.data(), n);
        data = out.data();
      }
      size = n;
      done_ += n;
      return true;
    }
    if (random_ && !(z_ && !zEnd_ && zOut_ == done_)) {
      // Random access: whole pages of the inflated block, kept in the page cache. (An inflater
      // that stands where the bytes go on goes on instead, slice by slice: a forward pass.)
      const std::uint64_t want = done_ + skip_;
      const std::vector<std::uint8_t>& page = pageAt(want / kPageBytes);
      const std::uint64_t start = want / kPageBytes * kPageBytes;
      if (want - start >= page.size()) fail("compressed block at " + hexPos(p.pos) + " ends early");
      data = page.data() + (want - start);
      size = static_cast<std::size_t>(page.size() - (want - start));
      done_ = start + page.size();
      skip_ = 0;
      fromCache_ = true;
      return true;
    }
    // A deflate stream: inflated slice by slice (dropping what a seek skips).
    std::vector<std::uint8_t>& out = out_[outNext_];
    out.resize(kSliceBytes + 1);
    const std::size_t cap =
        static_cast<std::size_t>(std::min<std::uint64_t>(skip_ > 0 ? kSliceBytes : slice_,
                                                         p.length - std::min(p.length, done_)) +
                                 1);
    const std::size_t n = inflateSome(out.data(), cap);
    if (n == 0) continue;  // the end of the zlib stream, checked against the declared length
    done_ += n;
    std::size_t drop = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, n));
    skip_ -= drop;
    if (drop == n) continue;
    outNext_ ^= 1;
    data = out.data() + drop;
    size = n - drop;
    return true;
  }
}

void forEachChunk(const FileAccess& file, const std::vector<DataPiece>& pieces,
                  const std::function<void(const std::uint8_t*, std::size_t)>& sink) {
  DataBudget budget;
  PieceReader reader(file, pieces, budget);
  const std::uint8_t* p = nullptr;
  std::size_t n = 0;
  while (reader.next(p, n)) sink(p, n);
}

RecordSplitter::RecordSplitter(DataGroupImpl& dg, bool store)
    : dg_(dg), store_(store), idSize_(dg.recordIdSize) {
  small_.assign(256, -1);
  bool allEmpty = true;
  for (auto& cg : dg.groups) {
    Target t;
    t.cg = cg.get();
    t.vlsd = cg->isVlsd();
    t.recordSize = t.vlsd ? 0 : cg->recordSize();
    t.limit = cg->cycleCount;
    if (store && cg->store) {
      t.store = cg->store.get();
      t.store->bytes.clear();
      t.store->count = 0;
      if (!t.vlsd) t.store->bytes.resize(static_cast<std::size_t>(t.limit * t.recordSize));
    }
    int index = static_cast<int>(targets_.size());
    if (cg->recordId < 256) {
      small_[static_cast<std::size_t>(cg->recordId)] = index;
    } else {
      large_.emplace(cg->recordId, index);
    }
    if (t.vlsd || t.recordSize > 0) allEmpty = false;
    targets_.push_back(t);
  }
  if (idSize_ == 0 && !targets_.empty()) {
    current_ = &targets_[0];
    if (allEmpty) {
      skip_ = true;  // no bytes per record: the cycle count is all there is
      targets_[0].seen = targets_[0].limit;
    }
    direct_ = !skip_ && targets_.size() == 1 && !targets_[0].vlsd && targets_[0].store != nullptr &&
              targets_[0].recordSize > 0;
  }
}

std::uint64_t RecordSplitter::directRoom(std::uint8_t*& dest) const {
  if (!direct_ || !pending_.empty()) return 0;
  const Target& t = targets_[0];
  if (t.seen >= t.limit) return 0;
  dest = t.store->bytes.data() + t.seen * t.recordSize;
  return (t.limit - t.seen) * t.recordSize;
}

void RecordSplitter::directStored(std::uint64_t n) {
  targets_[0].seen += n / targets_[0].recordSize;
}

RecordSplitter::Target* RecordSplitter::lookup(std::uint64_t id) {
  if (id < 256) {
    int i = small_[static_cast<std::size_t>(id)];
    if (i >= 0) return &targets_[static_cast<std::size_t>(i)];
  } else {
    auto it = large_.find(id);
    if (it != large_.end()) return &targets_[static_cast<std::size_t>(it->second)];
  }
  fail("data group at " + hexPos(dg_.pos) + ": unknown record id " + std::to_string(id));
}

std::uint64_t RecordSplitter::recordLength(const std::uint8_t* p, std::size_t len) {
  if (idSize_ > 0) {
    if (len < idSize_) return idSize_;
    std::uint64_t id = 0;
    for (std::size_t i = 0; i < idSize_; ++i) id |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    current_ = lookup(id);
  }
  if (!current_) fail("data group at " + hexPos(dg_.pos) + " holds data but no channel group");
  if (current_->vlsd) {
    if (len < idSize_ + 4) return idSize_ + 4;
    return idSize_ + 4 + static_cast<std::uint64_t>(le32(p + idSize_));
  }
  return idSize_ + current_->recordSize;
}

void RecordSplitter::deliver(const std::uint8_t* p, std::uint64_t len) {
  Target& t = *current_;
  if (t.store) {
    if (t.vlsd) {
      t.store->bytes.insert(t.store->bytes.end(), p + idSize_, p + len);
    } else if (t.seen < t.limit && t.recordSize > 0) {
      std::memcpy(t.store->bytes.data() + t.seen * t.recordSize, p + idSize_,
                  static_cast<std::size_t>(t.recordSize));
    }
  }
  ++t.seen;
}

void RecordSplitter::feed(const std::uint8_t* p, std::size_t n) {
  if (skip_) return;
  const std::uint8_t* e = p + n;
  while (!pending_.empty()) {
    std::uint64_t need = recordLength(pending_.data(), pending_.size());
    if (pending_.size() >= need) {
      deliver(pending_.data(), need);
      pending_.clear();
      break;
    }
    std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(need - pending_.size(), e - p));
    if (take == 0) return;
    pending_.insert(pending_.end(), p, p + take);
    p += take;
  }
  while (p < e) {
    std::size_t avail = static_cast<std::size_t>(e - p);
    std::uint64_t need = recordLength(p, avail);
    if (need > avail) {
      pending_.assign(p, e);
      return;
    }
    deliver(p, need);
    p += need;
  }
}

std::vector<std::uint64_t> RecordSplitter::finishCounting() {
  if (!pending_.empty()) warn("data group at " + hexPos(dg_.pos) + " ends inside a record");
  std::vector<std::uint64_t> counts;
  for (const Target& t : targets_) counts.push_back(t.seen);
  return counts;
}

void RecordSplitter::finishStoring() {
  if (!pending_.empty()) {
    bool zeros =
        std::all_of(pending_.begin(), pending_.end(), [](std::uint8_t b) { return b == 0; });
    if (!zeros || idSize_ == 0)
      warn("data group at " + hexPos(dg_.pos) + " ends inside a record (" +
           std::to_string(pending_.size()) + " bytes left)");
  }
  for (Target& t : targets_) {
    if (t.vlsd) {
      if (t.store) t.store->count = t.seen;
      continue;
    }
    if (t.seen > t.limit)
      warn("channel group " + t.cg->name + ": " + std::to_string(t.seen - t.limit) +
           " records beyond its record count are ignored");
    else if (t.seen < t.limit)
      warn("channel group " + t.cg->name + ": only " + std::to_string(t.seen) + " of " +
           std::to_string(t.limit) + " records present");
    if (t.store) {
      t.store->count = std::min(t.seen, t.limit);
      t.store->bytes.resize(static_cast<std::size_t>(t.store->count * t.recordSize));
    }
  }
}

}  // namespace mdf::detail
