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
// check_tracer says which check failed and with what; the text the walker
// logs for it is checked against the expected message too.
#include <sanitizer/asan_interface.h>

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

#include <fmt/format.h>

#include "tracer.hpp"

namespace {

using quarnet::Tracer;
using Span = std::span<const std::uint8_t>;

[[noreturn]] void fail(const std::string& what) {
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

// What check_tracer must find: the message of the first failed check, or
// nothing for an answer that passes.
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
  const quarnet::TracerCheck check = quarnet::check_tracer(seq, key, payload, buffer, received);
  ASAN_UNPOISON_MEMORY_REGION(buffer.data() + examined, buffer.size() - examined);

  const bool passed = static_cast<bool>(check);
  REQUIRE(passed == !event.has_value(),
          std::string("check_tracer returned ") + (passed ? "true" : "false") + ", expected: " +
              event.value_or("a pass"));
  const std::string message = fmt::format("{}", check);
  REQUIRE(message == event.value_or(""), "message: got " + message + " expected " + event.value_or(""));
}

}  // namespace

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
