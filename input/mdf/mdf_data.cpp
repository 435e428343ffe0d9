#include "input/mdf/mdf_data.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace mdf::detail {

struct ZStream {
  z_stream zs;
  ZStream() {
    std::memset(&zs, 0, sizeof zs);
    if (inflateInit(&zs) != Z_OK) fail("zlib cannot be initialised");
  }
  ~ZStream() { inflateEnd(&zs); }
};

PieceReader::PieceReader(const FileAccess& file, const std::vector<DataPiece>& pieces,
                         DataBudget& budget)
    : file_(file), pieces_(pieces), budget_(budget) {
  for (const DataPiece& p : pieces_) {
    starts_.push_back(total_);
    total_ += p.length;
  }
}

PieceReader::~PieceReader() {
  leavePiece();
}

void PieceReader::leavePiece() {
  z_.reset();
  zEnd_ = false;
  inRead_ = 0;
  std::vector<std::uint8_t>().swap(whole_);
  budget_.transposedHeld -= held_;
  held_ = 0;
}

void PieceReader::seek(std::uint64_t pos) {
  if (piece_ < pieces_.size() && pos >= starts_[piece_] + done_ + skip_ &&
      pos <= starts_[piece_] + pieces_[piece_].length) {
    skip_ = pos - starts_[piece_] - done_;  // forward inside the current piece
    return;
  }
  leavePiece();
  piece_ = static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), pos) -
                                    starts_.begin());
  piece_ = piece_ > 0 ? piece_ - 1 : 0;
  while (piece_ < pieces_.size() && pieces_[piece_].length == 0) ++piece_;
  done_ = 0;
  skip_ = piece_ < pieces_.size() && pos > starts_[piece_] ? pos - starts_[piece_] : 0;
}

// Inflates up to cap bytes of the current piece (cap at most one byte beyond its declared length,
// so that a block giving more is noticed). 0 only at the end of the zlib stream.
std::size_t PieceReader::inflateSome(std::uint8_t* dest, std::size_t cap) {
  const DataPiece& piece = pieces_[piece_];
  if (!z_) z_ = std::make_unique<ZStream>();
  z_stream& zs = z_->zs;
  for (;;) {
    if (zEnd_) {
      if (done_ != piece.length)
        fail("compressed block at " + hexPos(piece.pos) + " inflates to " + std::to_string(done_) +
             " bytes instead of " + std::to_string(piece.length));
      return 0;
    }
    if (zs.avail_in == 0 && inRead_ < piece.storedLength) {
      const std::size_t n = static_cast<std::size_t>(
          std::min<std::uint64_t>(kSliceBytes, piece.storedLength - inRead_));
      in_.resize(n);
      file_.read(piece.pos + inRead_, in_.data(), n);
      inRead_ += n;
      zs.next_in = in_.data();
      zs.avail_in = static_cast<uInt>(n);
    }
    const bool inputLeft = zs.avail_in > 0 || inRead_ < piece.storedLength;
    zs.next_out = dest;
    zs.avail_out = static_cast<uInt>(cap);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const std::size_t produced = cap - zs.avail_out;
    if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && produced > 0))
      fail("compressed block at " + hexPos(piece.pos) + " is damaged (zlib " + std::to_string(rc) +
           ")");
    if (done_ + produced > piece.length)
      fail("compressed block at " + hexPos(piece.pos) +
           " inflates to more than its declared length");
    if (rc == Z_STREAM_END) zEnd_ = true;
    if (produced > 0) return produced;
    if (!zEnd_ && !inputLeft && zs.avail_in == 0)
      fail("compressed block at " + hexPos(piece.pos) + " ends early");
  }
}

void PieceReader::loadTransposed() {
  const DataPiece& piece = pieces_[piece_];
  const std::uint64_t need = 2 * piece.length;
  if (need > kTransposedBudget - std::min(kTransposedBudget, budget_.transposedHeld))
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
    done_ = got;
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
  done_ = 0;
}

bool PieceReader::next(const std::uint8_t*& data, std::size_t& size) {
  for (;;) {
    if (piece_ >= pieces_.size()) return false;
    const DataPiece& p = pieces_[piece_];
    if (done_ + skip_ >= p.length && !(p.zipped && !p.transposed() && !zEnd_)) {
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
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(kSliceBytes, p.length - done_));
      if (p.zipped) {
        data = whole_.data() + done_;
      } else {
        out_.resize(n);
        file_.read(p.pos + done_, out_.data(), n);
        data = out_.data();
      }
      size = n;
      done_ += n;
      return true;
    }
    // A deflate stream: inflated slice by slice (dropping what a seek skips).
    out_.resize(kSliceBytes + 1);
    const std::size_t cap = static_cast<std::size_t>(
        std::min<std::uint64_t>(kSliceBytes, p.length - std::min(p.length, done_)) + 1);
    const std::size_t n = inflateSome(out_.data(), cap);
    if (n == 0) continue;  // the end of the zlib stream, checked against the declared length
    done_ += n;
    std::size_t drop = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, n));
    skip_ -= drop;
    if (drop == n) continue;
    data = out_.data() + drop;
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
