#include "input/mdf/mdf_data.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace mdf::detail {

namespace {
constexpr std::size_t kSlice = 1u << 20;
}

namespace {

// Inflates a zlib stream, handing the output to sink in slices; checks the declared length.
void inflateTo(const FileAccess& file, const DataPiece& piece,
               const std::function<void(const std::uint8_t*, std::size_t)>& sink) {
  std::vector<std::uint8_t> in(static_cast<std::size_t>(piece.storedLength));
  file.read(piece.pos, in.data(), in.size());
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  if (inflateInit(&zs) != Z_OK) fail("zlib cannot be initialised");
  struct End {
    z_stream* zs;
    ~End() { inflateEnd(zs); }
  } end{&zs};
  zs.next_in = in.data();
  std::size_t inLeft = in.size();
  std::uint64_t total = 0;
  std::vector<std::uint8_t> buf(65536);
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    uInt chunkIn = static_cast<uInt>(std::min<std::size_t>(inLeft, std::numeric_limits<uInt>::max()));
    zs.avail_in = chunkIn;
    zs.next_out = buf.data();
    zs.avail_out = static_cast<uInt>(buf.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    inLeft -= chunkIn - zs.avail_in;
    std::size_t produced = buf.size() - zs.avail_out;
    if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && produced > 0))
      fail("compressed block at " + hexPos(piece.pos) + " is damaged (zlib " + std::to_string(rc) + ")");
    if (total + produced > piece.length)
      fail("compressed block at " + hexPos(piece.pos) + " inflates to more than its declared length");
    if (rc != Z_STREAM_END && produced == 0 && inLeft == 0)
      fail("compressed block at " + hexPos(piece.pos) + " ends early");
    total += produced;
    if (produced > 0) sink(buf.data(), produced);
  }
  if (total != piece.length)
    fail("compressed block at " + hexPos(piece.pos) + " inflates to " + std::to_string(total) + " bytes instead of " +
         std::to_string(piece.length));
}

}  // namespace

std::vector<std::uint8_t> inflatePiece(const FileAccess& file, const DataPiece& piece) {
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(piece.length, 16 * piece.storedLength + 65536)));
  inflateTo(file, piece, [&](const std::uint8_t* p, std::size_t n) { out.insert(out.end(), p, p + n); });
  if (piece.zipType == 1 && piece.zipParameter > 0) {
    std::size_t cols = piece.zipParameter;
    std::size_t rows = out.size() / cols;
    if (rows > 0) {
      std::vector<std::uint8_t> plain(out.size());
      for (std::size_t c = 0; c < cols; ++c) {
        const std::uint8_t* src = out.data() + c * rows;
        for (std::size_t r = 0; r < rows; ++r) plain[r * cols + c] = src[r];
      }
      std::copy(out.begin() + static_cast<std::ptrdiff_t>(rows * cols), out.end(),
                plain.begin() + static_cast<std::ptrdiff_t>(rows * cols));
      out.swap(plain);
    }
  }
  return out;
}

void forEachChunk(const FileAccess& file, const std::vector<DataPiece>& pieces,
                  const std::function<void(const std::uint8_t*, std::size_t)>& sink) {
  std::vector<std::uint8_t> buf;
  for (const DataPiece& p : pieces) {
    if (p.zipped && (p.zipType == 0 || p.zipParameter == 0)) {
      inflateTo(file, p, sink);  // plain deflate streams through without holding the block
      continue;
    }
    if (p.zipped) {
      std::vector<std::uint8_t> data = inflatePiece(file, p);
      if (!data.empty()) sink(data.data(), data.size());
      continue;
    }
    for (std::uint64_t done = 0; done < p.length;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kSlice, p.length - done));
      buf.resize(n);
      file.read(p.pos + done, buf.data(), n);
      sink(buf.data(), n);
      done += n;
    }
  }
}

RecordSplitter::RecordSplitter(DataGroupImpl& dg, bool store) : dg_(dg), store_(store), idSize_(dg.recordIdSize) {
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
      std::memcpy(t.store->bytes.data() + t.seen * t.recordSize, p + idSize_, static_cast<std::size_t>(t.recordSize));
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
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(need - pending_.size(), e - p));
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
    bool zeros = std::all_of(pending_.begin(), pending_.end(), [](std::uint8_t b) { return b == 0; });
    if (!zeros || idSize_ == 0)
      warn("data group at " + hexPos(dg_.pos) + " ends inside a record (" + std::to_string(pending_.size()) +
           " bytes left)");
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
      warn("channel group " + t.cg->name + ": only " + std::to_string(t.seen) + " of " + std::to_string(t.limit) +
           " records present");
    if (t.store) {
      t.store->count = std::min(t.seen, t.limit);
      t.store->bytes.resize(static_cast<std::size_t>(t.store->count * t.recordSize));
    }
  }
}

}  // namespace mdf::detail
