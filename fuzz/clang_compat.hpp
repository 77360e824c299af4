#pragma once
// Force-included into every source of the fuzz build. clang 14 compiles the
// program's C++20 against libstdc++ 12 with two gaps, filled here so that the
// sources build unchanged:
//  - libstdc++'s std::source_location needs __builtin_source_location, which
//    clang gained only in version 15; an equivalent is built from the older
//    __builtin_FILE/LINE/COLUMN/FUNCTION.
//  - Asio looks for coroutines in <experimental/coroutine> under clang, which
//    libstdc++ does not ship; clang's own coroutines work with <coroutine>.
// With a compiler that has both, this header does nothing.
#include <version>

#if defined(__clang__) && __has_include(<coroutine>) && !__has_include(<experimental/coroutine>) && \
    defined(__cpp_impl_coroutine) && !defined(ASIO_HAS_CO_AWAIT)
#define ASIO_HAS_CO_AWAIT 1
#endif

#include <source_location>

#if !defined(__cpp_lib_source_location)
#include <cstdint>

namespace std {

struct source_location {
  // constexpr, not consteval: clang 14 rejects a consteval call in a default
  // argument, which is exactly how the program uses current().
  static constexpr source_location current(const char* file = __builtin_FILE(),
                                           const char* function = __builtin_FUNCTION(),
                                           uint_least32_t line = __builtin_LINE(),
                                           uint_least32_t column = __builtin_COLUMN()) noexcept {
    source_location where;
    where.file_ = file;
    where.function_ = function;
    where.line_ = line;
    where.column_ = column;
    return where;
  }

  constexpr source_location() noexcept = default;
  constexpr uint_least32_t line() const noexcept { return line_; }
  constexpr uint_least32_t column() const noexcept { return column_; }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  uint_least32_t line_ = 0;
  uint_least32_t column_ = 0;
};

}  // namespace std
#endif
