// Feeds arbitrary bytes to Tracer::decode and check_tracer, as a datagram
// from anyone on the network would reach them, and checks every result
// against a reading of the wire layout written out here independently.
//
// Input layout: byte 0 is a control byte, the rest is the receive buffer.
//   bits 0-1  the received count: 0 the buffer's length; 1 exactly 28 (a
//             datagram cut short when the buffer is smaller); 2 the buffer's
//             length plus 1 to 64 (bits 2-7), a datagram that did not fit;
//             3 a count near SIZE_MAX
//   bits 2-4  expected seq / key / payload equal to the buffer's own field
//             (bit set) or differing from it in one bit (bit clear)
//   bits 5-7  which bit differs
//
// check_tracer logs through the real sink, installed once at ERROR so that
// its events are formatted in full. Standard error is swapped for an
// in-memory file only around each call, which lets the target check that a
// false result logged exactly the one expected event and a true one logged
// nothing, while libFuzzer and the sanitizers keep the real standard error.
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "log.hpp"
#include "tracer.hpp"

namespace {

using quarnet::Tracer;
using Span = std::span<const std::uint8_t>;

int g_real_stderr = -1;
int g_capture = -1;

[[noreturn]] void fail(const std::string& what) {
  if (g_real_stderr >= 0) ::dup2(g_real_stderr, STDERR_FILENO);
  std::fprintf(stderr, "tracer_fuzz: invariant broken: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

// The message is built only when the check fails.
#define REQUIRE(condition, message) \
  do {                              \
    if (!(condition)) fail(message);  \
  } while (0)

std::uint64_t read_be(Span bytes, std::size_t offset, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value = (value << 8) | bytes[offset + i];
  return value;
}

// A field of the buffer as the wire layout places it, or 0 where the buffer
// is too short to hold it.
std::uint64_t field_or_zero(Span bytes, std::size_t offset) {
  return bytes.size() >= offset + 8 ? read_be(bytes, offset, 8) : 0;
}

void check_decode(Span bytes) {
  const quarnet::DecodeResult decoded = Tracer::decode(bytes);
  REQUIRE(decoded.has_value() == (bytes.size() == Tracer::kSize),
          "decode must succeed exactly for 28 bytes, got " + std::to_string(bytes.size()));
  if (!decoded) {
    REQUIRE(decoded.error() == "Invalid size", "decode error text");
    return;
  }
  const Tracer& t = *decoded;
  REQUIRE(t.seq == read_be(bytes, 0, 8) && t.key == read_be(bytes, 8, 8) &&
              t.payload == read_be(bytes, 16, 8) && t.first_port == read_be(bytes, 24, 2) &&
              t.last_port == read_be(bytes, 26, 2),
          "decoded fields must be the big-endian fields at their offsets");

  const Tracer::Bytes encoded = t.encode();
  REQUIRE(std::memcmp(encoded.data(), bytes.data(), Tracer::kSize) == 0, "encode(decode(x)) == x");
  Tracer::Bytes into{};
  t.encode(into);
  REQUIRE(into == encoded, "both encode forms must agree");
  const quarnet::DecodeResult again = Tracer::decode(encoded);
  REQUIRE(again && *again == t, "decode(encode(t)) == t");
}

// What check_tracer must return and log: the message of the one event of
// the first failed check, or nothing for an answer that passes.
std::optional<std::string> expected_event(std::uint64_t seq, std::uint64_t key, std::uint64_t payload,
                                          Span buffer, std::size_t received) {
  if (received > buffer.size() || received != Tracer::kSize) return "Error in check_tracer: Invalid size";
  const Span answer = buffer.first(received);
  if (read_be(answer, 0, 8) != seq) {
    return "Invalid seq, expected " + std::to_string(seq) + " got " + std::to_string(read_be(answer, 0, 8));
  }
  if (read_be(answer, 8, 8) != key) return "Invalid key, got " + std::to_string(read_be(answer, 8, 8));
  if (read_be(answer, 16, 8) != payload) return "Invalid payload";
  return std::nullopt;
}

std::string take_captured() {
  const off_t length = ::lseek(g_capture, 0, SEEK_CUR);
  REQUIRE(length >= 0, "lseek on the capture file");
  std::string text(static_cast<std::size_t>(length), '\0');
  if (length > 0) {
    REQUIRE(::pread(g_capture, text.data(), text.size(), 0) == length, "pread of the capture file");
  }
  REQUIRE(::ftruncate(g_capture, 0) == 0 && ::lseek(g_capture, 0, SEEK_SET) == 0, "capture reset");
  return text;
}

void check_check_tracer(std::uint8_t control, Span rest) {
  // A heap copy of exactly the buffer's length, with the bytes past the
  // received count poisoned: check_tracer may look only at what was received.
  std::vector<std::uint8_t> buffer(rest.begin(), rest.end());
  std::size_t received = 0;
  switch (control & 3) {
    case 0: received = buffer.size(); break;
    case 1: received = Tracer::kSize; break;
    case 2: received = buffer.size() + 1 + (control >> 2); break;
    case 3: received = std::numeric_limits<std::size_t>::max() - (control >> 2); break;
  }
  const std::uint64_t flip = std::uint64_t{1} << (((control >> 5) * 9) % 64);
  const auto expected = [&](int bit, std::size_t offset) {
    const std::uint64_t own = field_or_zero(buffer, offset);
    return (control >> bit) & 1 ? own : own ^ flip;
  };
  const std::uint64_t seq = expected(2, 0);
  const std::uint64_t key = expected(3, 8);
  const std::uint64_t payload = expected(4, 16);

  const std::optional<std::string> event = expected_event(seq, key, payload, buffer, received);

  const std::size_t examined = std::min(received, buffer.size());
  ASAN_POISON_MEMORY_REGION(buffer.data() + examined, buffer.size() - examined);
  REQUIRE(::dup2(g_capture, STDERR_FILENO) == STDERR_FILENO, "dup2 to the capture file");
  const bool passed = quarnet::check_tracer(seq, key, payload, buffer, received);
  ::dup2(g_real_stderr, STDERR_FILENO);
  ASAN_UNPOISON_MEMORY_REGION(buffer.data() + examined, buffer.size() - examined);
  const std::string logged = take_captured();

  REQUIRE(passed == !event.has_value(),
          std::string("check_tracer returned ") + (passed ? "true" : "false") + ", expected event: " +
              event.value_or("none"));
  if (passed) {
    REQUIRE(logged.empty(), "a passing answer logged: " + logged);
    return;
  }
  // "<timestamp> ERROR quarnet::walker: <message>\n", one line.
  const std::size_t space = logged.find(' ');
  REQUIRE(space != std::string::npos && logged.find('\n') == logged.size() - 1,
          "exactly one event line expected, got: " + logged);
  REQUIRE(space == 27 && logged[space - 1] == 'Z', "event timestamp: " + logged);
  REQUIRE(std::string_view(logged).substr(space + 1) ==
              "ERROR quarnet::walker: " + *event + "\n",
          "event text: got " + logged + " expected " + *event);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quarnet::log::Settings settings;
  settings.filter = quarnet::log::Filter::parse("error", nullptr);
  settings.format = quarnet::log::Format::Text;
  settings.colours = false;
  if (auto failure = quarnet::log::install(settings)) fail("log install: " + *failure);

  g_real_stderr = ::dup(STDERR_FILENO);
  g_capture = ::memfd_create("tracer_fuzz_stderr", 0);
  if (g_real_stderr < 0 || g_capture < 0) fail("cannot set up the capture of standard error");
  // A sanitizer report inside check_tracer must reach the real standard error.
  __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(g_real_stderr)));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Span input(data, size);
  check_decode(input);
  if (size > 0) {
    const Span rest = input.subspan(1);
    check_decode(rest);
    if (rest.size() >= Tracer::kSize) check_decode(rest.first(Tracer::kSize));
    check_check_tracer(data[0], rest);
  }
  return 0;
}
