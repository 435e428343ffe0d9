/*
 * Keeps one process-wide log callback in a function-local static and turns each library message,
 * with its source location, into a call of that callback; the column is always reported as 0.
 */
#include "input/mdf/mdf_log.h"

#include <utility>

namespace mdf {

namespace {
MdfLogFunction1& hook() {
  static MdfLogFunction1 func;
  return func;
}
}  // namespace

void MdfLogStream::SetLogFunction1(const MdfLogFunction1& func) {
  hook() = func;
}

void MdfLogStream::ResetLogFunction() {
  hook() = nullptr;
}

void MdfLogStream::Log(MdfLogSeverity severity, const std::string& text,
                       const SourceLocation& where) {
  const MdfLogFunction1& func = hook();
  // Without an installed callback the message is dropped before any location is built.
  if (!func) return;
  MdfLocation location;
  location.line = static_cast<int>(where.line());
  location.column = 0;
  location.file = where.file_name();
  location.function = where.function_name();
  func(location, severity, text);
}

}  // namespace mdf
