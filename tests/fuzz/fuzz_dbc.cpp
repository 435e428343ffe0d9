// Fuzz target: DBC text. Loads the database, writes its JSON text and decodes every message with
// a payload of its declared length (at most 64 bytes) and with a full 64-byte payload.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "decoding/db_json.h"
#include "decoding/dbc_loader.h"
#include "decoding/message_db.h"
#include "decoding/signal_decode.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  StreamPtr stream = fuzz::streamOf(data, size);
  MessageDbPtr owned(dbcLoad(stream.get()));
  MessageDb* db = owned.get();
  if (db == nullptr) return 0;
  std::string json = dbDumpJson(db);

  std::uint8_t payload[64];
  for (std::size_t i = 0; i < sizeof payload; ++i) {
    payload[i] = static_cast<std::uint8_t>(i * 37 + 11);
  }
  for (MessageIterator it = dbMessagesBegin(&db->messages); it.ref != nullptr;
       it = dbMessagesNext(it)) {
    const MessageKey* key = nullptr;
    DbMessage* message = nullptr;
    dbMessagesCurrent(it, &key, &message);
    std::size_t declared = std::min<std::size_t>(message->length, sizeof payload);
    for (std::size_t length : {declared, sizeof payload}) {
      DecodeResultPtr result(dbDecodeMessage(db, *key, payload, length));
    }
  }
  return 0;
}
