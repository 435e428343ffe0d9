#pragma once
// The output store: what the output writer (app/output_writer.h) asks of the output tree. The
// rest of the program includes this header, never the store's own headers one by one:
//   app/store/row_sink.h  a file of rows of one layout of columns, and its format
//   app/store/record.h    the device folder's record (journal of the run, rows of each input)
// Every call on the output tree goes through StoreFs (platform/store_fs.h).

#include "app/store/record.h"
#include "app/store/row_sink.h"
#include "platform/store_fs.h"
