// busconv: converts CAN/LIN bus-logger files (MDF 4, plain or in the program's containers) into a
// tree of CSV files of decoded signal values.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>

#include "app/converter_config.h"
#include "app/input_reader.h"
#include "app/input_result.h"
#include "app/output_writer.h"
#include "app/run_signals.h"
#include "app/transport_stages.h"
#include "platform/log.h"

namespace {

void printSeparator() {
  for (int i = 0; i < 79; ++i) std::putc('-', stdout);
  std::putc('\n', stdout);
}

// Builds the pipeline, converts the inputs and prints the summaries; answers the exit code. Every
// part is torn down on return, the reader first and the configuration last.
int run(int argc, char** argv) {
  int exitCode = kRunAborted;
  ConverterConfigPtr config(converterConfigCreate());
  if (config == nullptr) return exitCode;
  if (!appOptionsParse(config.get(), argc, argv, &exitCode)) return exitCode;

  OutputWriterPtr writer(writerCreate(config->outputRoot, &config->canTable, &config->linTable,
                                      config->settings.noAppendRoot, config->concatEnabled,
                                      config->pgnSrcMerge, config->pgnDstMerge));
  if (writer == nullptr) return exitCode;
  // An input is deleted only once every row it gave is on disk.
  writer->setSyncFiles(config->settings.deleteConverted);

  // The MUX stage and the transport-protocol layer go between the reader and the writer,
  // configured from the CAN databases; the layer becomes the first stage when any transport
  // protocol was registered.
  TransportStages tp;
  if (!transportStagesCreate(writer.get(), &config->canTable, &tp)) return exitCode;
  PipelineStage* firstStage = transportStagesFirstStage(&tp, writer.get());

  InputReaderPtr reader(
      readerCreate(config->inputRoot, config->outputRoot, 0, &config->settings, firstStage));
  if (reader == nullptr) return exitCode;
  // With -d the writer deletes the converted inputs, several at a time once their rows are on
  // disk.
  reader->converted = writer.get();

  // SIGINT, SIGTERM, SIGHUP and SIGQUIT stop the run after the current frame; the output is
  // closed whole and the process then ends by the signal.
  runSignalsInstall();
  const std::clock_t start = std::clock();
  exitCode = readerRun(reader.get(), config->inputPaths);
  const std::clock_t end = std::clock();
  if (runInterrupted()) BC_LOG(kLogError, "Stopped by signal %d", runInterruptSignal());

  printSeparator();
  std::printf("Reader summary\n- Files: %lu\n- Messages: %lu\n- Size: %lu MB\n",
              static_cast<unsigned long>(reader->fileCount),
              static_cast<unsigned long>(reader->recordCount),
              static_cast<unsigned long>(reader->totalBytes >> 20));
  transportStagesPrintSummary(&tp);
  if (const WriterStats* stats = writerStats(writer.get())) {
    printSeparator();
    std::printf("Writer summary\n- Files: %lu\n- Messages: %lu\n- Signals: %lu\n",
                static_cast<unsigned long>(stats->files),
                static_cast<unsigned long>(stats->messages),
                static_cast<unsigned long>(stats->signals));
  }
  printSeparator();
  std::printf("Execution time: %u s\n", static_cast<std::uint32_t>((end - start) / 1000000));
  printSeparator();
  return exitCode;
}

// Room the process must have before anything can throw. Under a tight address-space limit the
// C++ runtime may have failed to set aside its own reserve for exceptions at start-up; throwing
// std::bad_alloc then ends in std::terminate. Checking first fails such a run with a message.
constexpr std::size_t kStartHeadroom = std::size_t{128} << 10;

bool haveStartHeadroom() {
  void* room = std::malloc(kStartHeadroom);
  if (room == nullptr) return false;
  std::free(room);
  return true;
}

}  // namespace

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BUSCONV_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define BUSCONV_ASAN 1
#endif

#ifndef BUSCONV_ASAN
// A failed nothrow allocation answers nullptr straight from malloc: the runtime's default goes
// through the throwing form, which needs memory for the exception it then catches. The runtime's
// operator delete frees with free(). (The sanitizer builds keep their own allocator, which tells
// malloc from new.)
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
#endif

int main(int argc, char** argv) {
  int exitCode = kRunAborted;
  if (!haveStartHeadroom()) {
    // Before the options set the log level, so written as the default level would; the line is
    // formatted on the stack and written straight to stderr.
    logWrite(kLogFatal, nullptr, "Out of memory");
    return exitCode;
  }
  try {
    exitCode = run(argc, argv);
  } catch (const std::bad_alloc&) {
    // Outside the conversion of an input (which fails that input alone): setting up, or walking
    // the folders. What was written is closed whole by then; the run counts as not done.
    BC_LOG(kLogFatal, "Out of memory");
  }
  std::fflush(stdout);
  runSignalsReraise();
  return exitCode;
}
