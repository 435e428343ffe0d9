#pragma once
// Builds a MessageDb from a DBC file: parses the text, settles bus type, transport protocols,
// ignore flags and value types from the attributes, adds the messages and places the signals into
// their messages and multiplex groups.

#include <cstdint>

#include "decoding/dbc_parser.h"
#include "decoding/message_db.h"

class Stream;

// The database of the DBC text that the stream holds (read from its current position; the caller
// closes the stream). Null for a null or empty stream, a failed read, or two messages with the same
// message key. Signals that cannot be placed are reported and left out.
MessageDb* dbcLoad(Stream* stream);

// The database from a context that holds the parsed text (the steps of dbcLoad after reading).
// Changes the context's records; the caller still releases the context.
MessageDb* dbcBuildDatabase(DbcParseContext* context);

// Message key of a DBC identifier (bit 31: extended) by the key rule of the bus type.
MessageKey dbcMsgKey2DbMsgKey(DbBusType busType, std::uint32_t dbcId);
