/*
 * Copies, moves and frees BusFrame records, steps through the records of one file, and maps CAN
 * DLCs to payload lengths. A FrameIterator reads from its source when it has one and otherwise
 * walks its own vector by cursor; only a source can report damage.
 */
#include "input/bus_frame.h"

#include <utility>

void busFrameInit(BusFrame* frame) {
  *frame = BusFrame();
}

void busFrameCopy(BusFrame* dst, const BusFrame* src) {
  *dst = *src;
}

void busFrameMove(BusFrame* dst, BusFrame* src) {
  dst->time = src->time;
  dst->busChannel = src->busChannel;
  dst->id = src->id;
  dst->kind = src->kind;
  dst->can = src->can;
  dst->data = std::move(src->data);
  // Clearing after the move leaves src with an empty payload whatever the moved-from string holds.
  src->data.clear();
}

BusFrame* busFrameCopyAssign(BusFrame* dst, const BusFrame* src) {
  if (dst != src) {
    busFrameDestroy(dst);
    busFrameCopy(dst, src);
  }
  return dst;
}

BusFrame* busFrameMoveAssign(BusFrame* dst, BusFrame* src) {
  if (dst != src) {
    busFrameDestroy(dst);
    busFrameMove(dst, src);
  }
  return dst;
}

void busFrameDestroy(BusFrame* frame) {
  // Swapping with an empty string releases the payload's storage, which clear alone need not do.
  std::string().swap(frame->data);
}

bool busFrameTimeLess(const BusFrame* a, const BusFrame* b) {
  return a->time < b->time;
}

void frameIteratorInit(FrameIterator* it, std::vector<BusFrame>* frames) {
  it->frames.clear();
  it->frames.swap(*frames);
  it->cursor = 0;
}

BusFrame* frameIteratorNext(FrameIterator* it) {
  if (it == nullptr) return nullptr;
  // A source takes precedence, and the vector is then not read.
  if (it->source) return it->source->next();
  if (it->cursor >= it->frames.size()) return nullptr;
  return &it->frames[it->cursor++];
}

bool frameIteratorDamaged(const FrameIterator* it, std::uint64_t* lostRecords) {
  std::uint64_t lost = 0;
  const bool damaged = it != nullptr && it->source && it->source->damaged(&lost);
  if (lostRecords != nullptr) *lostRecords = damaged ? lost : 0;
  return damaged;
}

void frameIteratorDestroy(FrameIterator* it) {
  delete it;
}

int canDlcToLength(unsigned dlc) {
  // Codes 0-8 are lengths in bytes; above 8 they step up to 64 (DLC 9 gives 12, 15 gives 64), and
  // 0x1F is read as 15.
  static const int kLength[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
  return kLength[dlc & 15u];
}
