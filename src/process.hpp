#pragma once
// The few things every layer may need of the process itself: writing to a
// descriptor without losing part of a line, the abnormal-end report, and the
// immediate exit. Nothing here depends on the rest of the program.
#include <optional>
#include <string>
#include <string_view>

namespace quarnet {

// Writes all of `data` to a file descriptor with as few writes as the kernel
// allows (one for a line). Returns 0, or the errno of the write that failed
// (the rest of the data is then lost).
int write_all(int fd, std::string_view data);

// "{message} (os error {code})": how an error of the platform prints.
std::string os_error_text(int code);

// Writes the abnormal-end report on standard error:
//   thread '<name>' panicked at <place>:
//   <message>
// `message` is absent for an end that carries no text; `place` is
// "file:line:column", or "<unknown>".
void report_panic(const std::optional<std::string>& message, std::string_view place = "<unknown>");

// Flushes standard output, then ends the process at once with `code`: no task
// is unwound or waited for, no destructor runs.
[[noreturn]] void exit_process(int code);

}  // namespace quarnet
