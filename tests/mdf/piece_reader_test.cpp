// The byte slices of a data stream read at random positions: plain and compressed blocks, the
// whole file in memory or read piece by piece, with the access points a random reader keeps in
// compressed blocks.

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "input/mdf/mdf_data.h"
#include "input/mdf/mdf_internal.h"
#include "input/mdf/mdf_reader.h"
#include "tests/mdf/held_buffer.h"

namespace {

using mdf::detail::DataBudget;
using mdf::detail::DataPiece;
using mdf::detail::FileAccess;
using mdf::detail::PieceReader;

// Bytes that deflate into many blocks.
std::string sample(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  for (char& c : s) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>('a' + (seed >> 16) % 11);
  }
  return s;
}

std::string deflated(const std::string& plain) {
  uLongf n = compressBound(plain.size());
  std::string z(n, '\0');
  compress(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(plain.data()),
           plain.size());
  z.resize(n);
  return z;
}

struct Stream {
  std::string file;  // the stored pieces back to back
  std::vector<DataPiece> pieces;
  std::string plain;  // what they read as
};

// A 3 MiB compressed block, a plain one, a small compressed one.
Stream threePieces() {
  Stream s;
  auto add = [&](const std::string& plain, bool zip) {
    DataPiece p;
    const std::string stored = zip ? deflated(plain) : plain;
    p.pos = s.file.size();
    p.storedLength = stored.size();
    p.length = plain.size();
    p.zipped = zip;
    s.file += stored;
    s.plain += plain;
    s.pieces.push_back(p);
  };
  add(sample(3u << 20, 1), true);
  add(sample(1000, 2), false);
  add(sample(5000, 3), true);
  return s;
}

std::string readAt(PieceReader& r, std::uint64_t pos, std::size_t n) {
  r.seek(pos);
  std::string out;
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  while (out.size() < n && r.next(data, size))
    out.append(reinterpret_cast<const char*>(data), std::min(size, n - out.size()));
  return out;
}

TEST(PieceReader, RandomPositionsGiveTheStreamsBytesWithBoundedAccessPoints) {
  const Stream s = threePieces();
  for (bool held : {false, true}) {
    std::shared_ptr<std::streambuf> buffer =
        held ? std::shared_ptr<std::streambuf>(std::make_shared<HeldBuffer>(s.file))
             : std::make_shared<std::stringbuf>(s.file, std::ios::in | std::ios::binary);
    FileAccess file(buffer);
    DataBudget budget;
    PieceReader r(file, s.pieces, budget, true);
    ASSERT_EQ(r.total(), s.plain.size());
    // One pass from the start keeps an access point about every span of the big block.
    EXPECT_EQ(readAt(r, 0, s.plain.size()), s.plain) << held;
    const std::size_t points = r.accessPoints();
    EXPECT_GE(points, 2u);
    EXPECT_LE(points, 3u);
    // Around the spans, the block ends and the stream's end, then pseudo-random positions.
    std::vector<std::uint64_t> at;
    for (std::uint64_t k = 1; k <= 3; ++k)
      for (std::uint64_t d : {0ull, 1ull, 2ull, 40000ull})
        at.push_back(k * PieceReader::kAccessSpan + d - 1);
    const std::uint64_t big = 3u << 20;
    for (std::uint64_t p : {big - 1, big, big + 999, big + 1000, s.plain.size() - 1})
      at.push_back(p);
    std::uint32_t seed = 9;
    for (int i = 0; i < 60; ++i) {
      seed = seed * 1103515245u + 12345u;
      at.push_back(seed % s.plain.size());
    }
    for (std::uint64_t p : at) {
      if (p >= s.plain.size()) continue;
      const std::size_t n = std::min<std::size_t>(100, s.plain.size() - p);
      EXPECT_EQ(readAt(r, p, n), s.plain.substr(p, n)) << "at " << p << (held ? ", held" : "");
      // Back by a few bytes: served again from the slices in hand.
      if (p >= 3) {
        EXPECT_EQ(readAt(r, p - 3, 3), s.plain.substr(p - 3, 3)) << p;
      }
    }
    EXPECT_EQ(readAt(r, s.plain.size(), 1), "");
    EXPECT_EQ(r.accessPoints(), points);  // jumping around adds none

    PieceReader once(file, s.pieces, budget);
    EXPECT_EQ(readAt(once, 0, s.plain.size()), s.plain);
    EXPECT_EQ(once.accessPoints(), 0u);  // a reader that only goes forward keeps none
  }
}

TEST(PieceReader, PagesOfCompressedBlocksStayWithinTheirBudget) {
  const Stream s = threePieces();
  const std::uint64_t page = PieceReader::kPageBytes;
  for (std::uint64_t limit : {3 * page - 1, 3 * page, 3 * page + 1}) {
    FileAccess file(std::make_shared<std::stringbuf>(s.file, std::ios::in | std::ios::binary));
    DataBudget budget;
    budget.pageLimit = limit;
    std::uint64_t most = 0;
    {
      PieceReader r(file, s.pieces, budget, true);
      std::uint32_t seed = 3;
      for (int i = 0; i < 40; ++i) {
        seed = seed * 1103515245u + 12345u;
        const std::uint64_t p = seed % (3u << 20);  // inside the big block: whole pages
        ASSERT_EQ(readAt(r, p, 10), s.plain.substr(p, 10)) << p;
        most = std::max(most, budget.pagesHeld);
      }
    }
    EXPECT_LE(most, limit);
    EXPECT_EQ(most, limit / page * page) << limit;  // as many whole pages as fit
    EXPECT_EQ(budget.pagesHeld, 0u);                // given back with the reader
  }
}

// A budget of access points too small for one every span spreads them further apart: the 3 MiB
// block keeps one for a budget of two, two for three (instead of one at every MiB), and every
// byte still reads right from them.
TEST(PieceReader, AccessPointsStayWithinTheirBudget) {
  const Stream s = threePieces();
  ASSERT_LT(s.plain.size(), 4 * PieceReader::kAccessSpan);
  struct Case {
    std::uint64_t limit;
    std::size_t points;
  };
  for (const Case c :
       {Case{2 * PieceReader::kPointBytes - 1, 0}, Case{2 * PieceReader::kPointBytes, 1},
        Case{3 * PieceReader::kPointBytes, 2}, Case{4 * PieceReader::kPointBytes, 2}}) {
    SCOPED_TRACE("budget " + std::to_string(c.limit));
    FileAccess file(std::make_shared<std::stringbuf>(s.file, std::ios::in | std::ios::binary));
    DataBudget budget;
    budget.pointLimit = c.limit;
    PieceReader r(file, s.pieces, budget, true);
    EXPECT_EQ(readAt(r, 0, s.plain.size()), s.plain);
    EXPECT_EQ(r.accessPoints(), c.points);
    std::uint32_t seed = 11;
    for (int i = 0; i < 20; ++i) {
      seed = seed * 1103515245u + 12345u;
      const std::uint64_t p = seed % s.plain.size();
      const std::size_t n = std::min<std::size_t>(50, s.plain.size() - p);
      ASSERT_EQ(readAt(r, p, n), s.plain.substr(p, n)) << p;
    }
  }
}

// A random reader that turns to reading in order keeps only its newest few pages, and no more
// after jumps: n pages are held once page n - 1 was read from the start of the block.
TEST(PieceReader, AReaderGoingInOrderHoldsOnlyAFewPages) {
  const Stream s = threePieces();
  const std::uint64_t page = PieceReader::kPageBytes;
  const std::uint64_t few = PieceReader::kInOrderPages;
  for (std::uint64_t n : {few - 1, few, few + 1}) {
    SCOPED_TRACE(std::to_string(n) + " pages before");
    FileAccess file(std::make_shared<std::stringbuf>(s.file, std::ios::in | std::ios::binary));
    DataBudget budget;
    PieceReader r(file, s.pieces, budget, true);
    const std::uint64_t at = (n - 1) * page + 10;
    ASSERT_EQ(readAt(r, at, 10), s.plain.substr(at, 10));
    EXPECT_EQ(r.pagesHeld(), n * page);
    r.readInOrder();
    EXPECT_EQ(r.pagesHeld(), std::min(n, few) * page);
    EXPECT_EQ(budget.pagesHeld, r.pagesHeld());
    for (std::uint64_t p : {std::uint64_t{5}, 2 * few * page + 7, page + 3}) {
      ASSERT_EQ(readAt(r, p, 10), s.plain.substr(p, 10)) << p;
      EXPECT_LE(r.pagesHeld(), few * page) << p;
    }
  }
}

}  // namespace

// A reader going forward that seeks to the last byte or exactly to the end of a compressed block
// it is inflating still inflates the rest, so a block giving one byte fewer or more than it
// declares is reported; a block of the right length goes on into the next piece.
TEST(PieceReader, ForwardSeekToTheEndOfACompressedBlockChecksItsLength) {
  const std::string plain = sample(5000, 4), after = sample(100, 5);
  for (std::uint64_t declared : {plain.size() - 1, plain.size(), plain.size() + 1}) {
    Stream s;
    const std::string stored = deflated(plain);
    DataPiece zipped;
    zipped.storedLength = stored.size();
    zipped.length = declared;
    zipped.zipped = true;
    DataPiece next;
    next.pos = stored.size();
    next.storedLength = next.length = after.size();
    s.file = stored + after;
    s.pieces = {zipped, next};
    FileAccess file(std::make_shared<std::stringbuf>(s.file, std::ios::in | std::ios::binary));
    DataBudget budget;
    for (std::uint64_t back : {1, 0}) {
      SCOPED_TRACE("declared " + std::to_string(declared) + ", seek to the end - " +
                   std::to_string(back));
      PieceReader r(file, s.pieces, budget);
      ASSERT_EQ(readAt(r, 0, 10), plain.substr(0, 10));
      if (declared != plain.size()) {
        EXPECT_THROW(readAt(r, declared - back, 5), std::exception);
      } else {
        EXPECT_EQ(readAt(r, declared - back, 5),
                  (plain.substr(declared - back) + after).substr(0, 5));
      }
    }
    if (declared == plain.size()) {
      PieceReader r(file, s.pieces, budget);
      ASSERT_EQ(readAt(r, 0, 10), plain.substr(0, 10));
      EXPECT_EQ(readAt(r, declared + 1, 5), after.substr(1, 5));
    }
  }
}

// Bytes in place: only inside one plain piece of a file held in memory, up to its last byte.
TEST(PieceReader, ViewAtGivesBytesOfOnePlainPieceOnly) {
  const Stream s = threePieces();  // deflate 3 MiB, plain 1000, deflate 5000
  const std::uint64_t plain = 3u << 20;
  FileAccess held(std::make_shared<HeldBuffer>(s.file));
  FileAccess streamed(std::make_shared<std::stringbuf>(s.file, std::ios::in | std::ios::binary));
  DataBudget budget;
  PieceReader r(held, s.pieces, budget);
  PieceReader notHeld(streamed, s.pieces, budget);
  struct Case {
    std::uint64_t pos, n;
    bool inPlace;
  };
  for (const Case& c :
       {Case{plain, 1000, true}, Case{plain + 999, 1, true}, Case{plain + 999, 2, false},
        Case{plain - 1, 2, false}, Case{plain + 1000, 1, false}, Case{0, 1, false},
        Case{s.plain.size(), 0, false}, Case{plain + 10, ~0ull, false}}) {
    const std::uint8_t* p = r.viewAt(c.pos, c.n);
    EXPECT_EQ(p != nullptr, c.inPlace) << c.pos << "+" << c.n;
    if (p != nullptr) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), c.n), s.plain.substr(c.pos, c.n));
    }
    EXPECT_EQ(notHeld.viewAt(c.pos, c.n), nullptr);
  }
}
