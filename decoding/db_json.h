#pragma once
// JSON text of a message database, one line without white space (except one blank after the
// opening brace of each message object), names inserted unescaped.

#include <string>

#include "decoding/message_db.h"

// The whole database; the empty text for a null database.
std::string dbDumpJson(const MessageDb* db);

// The JSON array of a signal list, multiplex groups included; "[]" for an empty or null list.
std::string dbDumpSignals(const SignalVector* signals);
