#pragma once
// Record streams: the records of chosen channel groups read a slice of the data blocks at a time,
// for callers that go through a file once and must not hold its samples (the observers of
// mdf_reader.h hold them all).
//
//   mdf::RecordStream stream(reader, 255);        // after reader.ReadEverythingButData()
//   stream.Prepare(*dg);                          // per data group: refusals and channel warnings
//   mdf::RecordCursor& cursor = stream.Open(*cg);  // one cursor per channel group
//   mdf::ChannelReader id(cursor, *channel);       // one reader per channel of that group
//   while (cursor.Next()) id.EngValue<std::uint32_t>();
//   if (stream.Damaged()) { /* some data ended early or broke: see the cursors' Lost() */ }
//
// Cursors of one data group share one pass over its data: the records of the other cursors met on
// the way wait in queues. The queues of one pass never hold more than the queue budget: a cursor
// whose record does not fit any more leaves the shared pass there and later reads the data again
// from that record on, so memory stays bounded whatever the order in which the cursors are
// advanced.
//
// Variable-length values are found by their offsets in any order: a signal-data stream is read
// where the offset says, a value group through marks kept while parsing, and compressed blocks
// through access points into their inflated bytes, so a value behind the reading position costs
// a bounded amount of reading, never a pass from the start. A cursor whose lookups often go back
// reads a few records ahead, so that the values they refer to are on their way into the processor
// cache before they are asked for.
//
// Damage found while reading (a cut block, a broken compressed block, an unknown record id, a
// record that runs past the end of the data) ends the affected cursors there: the records before
// it are delivered, the message goes to the log, and Damaged() answers true.
//
// The reader must outlive the stream, and its stream buffer must stay readable while records are
// read. Everything here is single-threaded.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "input/mdf/mdf_reader.h"

namespace mdf {

namespace detail {
class StreamSet;
class CursorImpl;
}  // namespace detail

// The records of one channel group, in the order they are stored.
class RecordCursor {
 public:
  // Moves to the next record. False when there is none: the group's record count is reached, or
  // its data ended early or broke (then Lost() > 0 or the stream is damaged). A false answer is
  // final. Values read through ChannelReader refer to the record moved to, until the next call
  // of Next on any cursor of the stream.
  bool Next();
  std::uint64_t Delivered() const;  // records moved to so far
  // Records the group's count promised that were not delivered once Next answered false.
  std::uint64_t Lost() const;
  const IChannelGroup& Group() const;

 private:
  friend class RecordStream;
  friend class ChannelReader;
  friend class detail::CursorImpl;
  explicit RecordCursor(detail::CursorImpl* impl) : impl_(impl) {}
  detail::CursorImpl* impl_;
};

// Values of one channel of a cursor's group, decoded from the cursor's current record exactly as
// IChannelObserver decodes them from stored samples.
class ChannelReader {
 public:
  // The channel must belong to the cursor's group. Creating the reader of a variable-length
  // channel makes the cursor look its values up for every record.
  ChannelReader(RecordCursor& cursor, const IChannel& channel);
  ~ChannelReader();
  ChannelReader(ChannelReader&&) noexcept;
  ChannelReader& operator=(ChannelReader&&) noexcept;

  // As IChannelObserver::GetEngValue for the current record, without its validity. V: bool,
  // std::uint8_t, std::uint32_t, std::uint64_t, std::int64_t or double.
  template <typename V>
  V EngValue() const;
  // As IChannelObserver::GetBytes for the current record; a variable-length value is cut to the
  // stream's value limit. Valid until the next call of Next on any cursor of the stream.
  bool Bytes(const std::uint8_t*& data, std::size_t& size) const;

 private:
  std::shared_ptr<detail::ObserverData> layout_;
  detail::CursorImpl* cursor_ = nullptr;
  int value_ = -1;  // slot of the cursor's looked-up values (variable-length channels)
  int plain_ = 0;   // fast decoding form of plain numeric fields (0: the general path)
};

class RecordStream {
 public:
  // Bytes the records waiting in the queues of one shared pass may take at most (each record
  // with its looked-up values and a few bytes of bookkeeping).
  static constexpr std::uint64_t kQueueBudget = 16ull << 20;

  // Bytes of variable-length values looked up out of order that may be kept at once for a later
  // lookup (see ValueReader in mdf_stream_internal.h).
  static constexpr std::uint64_t kKeptValueBudget = 64ull << 20;

  // reader: opened with ReadEverythingButData. valueLimit: bytes kept of each variable-length
  // value (the rest is skipped, never held). queueBudget: see kQueueBudget. keptValueBudget: see
  // kKeptValueBudget.
  RecordStream(const MdfReader& reader, std::size_t valueLimit,
               std::uint64_t queueBudget = kQueueBudget,
               std::uint64_t keptValueBudget = kKeptValueBudget);
  ~RecordStream();
  RecordStream(const RecordStream&) = delete;
  RecordStream& operator=(const RecordStream&) = delete;

  // Logs what makes channels of the data group's channel groups with records unreadable (as
  // CreateChannelObserverForDataGroup does); throws MdfException for a data group whose storage
  // is not supported.
  void Prepare(const IDataGroup& data_group);
  // A cursor over the records of a channel group with records that is no variable-length value
  // group. Throws MdfException for a refused data group or records too long to be read.
  RecordCursor& Open(const IChannelGroup& group);
  // Whether some data of the file is known to be incomplete or broke while reading.
  bool Damaged() const;
  // The most bytes that waited in the queues of one shared pass at once (at most the budget).
  std::uint64_t QueuedPeak() const;
  // The most bytes of values kept for a later lookup at once (at most their budget).
  std::uint64_t KeptValuePeak() const;
  // How many records of the group the data can hold at most (its count, bounded by the data of
  // a damaged data group).
  std::uint64_t RecordsHeld(const IChannelGroup& group) const;

 private:
  std::unique_ptr<detail::StreamSet> set_;
};

}  // namespace mdf
