#pragma once
// The output store: where the output writer's rows go (app/output_writer.h is its one user). The
// rest of the program includes this header, not the store's own headers one by one:
//   app/store/file_router.h    which file a row goes to: file keys, paths, opening, the open-file
//                              map and its limit, closing
//   app/store/device_folder.h  the device folder held now: its lock and record, recovery, giving
//                              it up, take-outs of earlier rows, commits, -d batches, deletions
//   app/store/record.h         the device folder's record (OutputIndex)
//   app/store/row_sink.h       a file of rows of one layout of columns, and its format
//   app/store/store_input.h    the input being converted, as the store sees it
// Every call on the output tree goes through StoreFs (platform/store_fs.h).

#include "app/store/device_folder.h"
#include "app/store/file_router.h"
#include "app/store/record.h"
#include "app/store/row_sink.h"
#include "app/store/store_input.h"
#include "platform/store_fs.h"
