#pragma once
// The call site of a library message. std::source_location where the standard library offers it;
// otherwise (clang 14 with libstdc++ 12, which lacks the builtin behind it) a record with the same
// members, filled by the compiler's own builtins.

#include <version>

#if defined(__cpp_lib_source_location)
#include <source_location>

namespace mdf {
using SourceLocation = std::source_location;
}  // namespace mdf

#else
#include <cstdint>

namespace mdf {

class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          const char* function = __builtin_FUNCTION(),
                                          std::uint_least32_t line = __builtin_LINE()) noexcept {
    SourceLocation where;
    where.file_ = file;
    where.function_ = function;
    where.line_ = line;
    return where;
  }

  constexpr SourceLocation() noexcept = default;
  constexpr std::uint_least32_t line() const noexcept { return line_; }
  constexpr std::uint_least32_t column() const noexcept { return 0; }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  std::uint_least32_t line_ = 0;
};

}  // namespace mdf

#endif
