// busconv: converts CAN/LIN bus-logger files (MDF 4, plain or in the program's containers) into a
// tree of CSV files of decoded signal values.

#include <cstdint>
#include <cstdio>
#include <ctime>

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
  writer->syncFiles = config->settings.deleteConverted;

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

  // SIGINT and SIGTERM stop the run after the current frame; the output is closed whole and the
  // process then ends by the signal.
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

}  // namespace

int main(int argc, char** argv) {
  const int exitCode = run(argc, argv);
  std::fflush(stdout);
  runSignalsReraise();
  return exitCode;
}
