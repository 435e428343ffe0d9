#pragma once
// Log hook of the MDF reading library. Every message of the library (damaged blocks, refused
// features, unexpected data) goes to the one installed callback; without a callback messages
// are dropped. The hook is process-wide.

#include <cstdint>
#include <functional>
#include <string>
#include "input/mdf/mdf_source_location.h"

namespace mdf {

enum class MdfLogSeverity : std::uint8_t {
  kTrace = 0,
  kDebug = 1,
  kInfo = 2,
  kNotice = 3,
  kWarning = 4,
  kError = 5,
  kCritical = 6,
  kAlert = 7,
  kEmergency = 8,
};

// Where in the library a message was raised.
struct MdfLocation {
  int line = 0;
  int column = 0;
  std::string file;
  std::string function;
};

using MdfLogFunction1 = std::function<void(const MdfLocation& location, MdfLogSeverity severity,
                                           const std::string& text)>;

class MdfLogStream {
 public:
  // Installs the callback, replacing any earlier one. An empty function removes the hook.
  static void SetLogFunction1(const MdfLogFunction1& func);
  static void ResetLogFunction();

  // Hands one message to the installed callback (no-op without one). Used by the library itself.
  static void Log(MdfLogSeverity severity, const std::string& text,
                  const SourceLocation& where = SourceLocation::current());
};

}  // namespace mdf
