#pragma once
// Tracer: the one UDP message between client and server, 28 bytes on the
// wire. A client sends it with both ports 0; a bouncer echoes bytes 0..23 and
// puts its port range into bytes 24..27.
//
// Wire layout, big-endian, no padding:
//   0 seq (8)  8 key (8)  16 payload (8)  24 first_port (2)  26 last_port (2)
//
// Everything here is allocation-free and safe to call from any thread; it is
// on the per-datagram path of walkers, bouncers and the probe.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <fmt/format.h>

namespace quarnet {

// The text of the one decode failure.
inline constexpr std::string_view kInvalidSize = "Invalid size";

class DecodeResult;

struct Tracer {
  static constexpr std::size_t kSize = 28;
  using Bytes = std::array<std::uint8_t, kSize>;

  std::uint64_t seq = 0;
  std::uint64_t key = 0;
  std::uint64_t payload = 0;
  std::uint16_t first_port = 0;
  std::uint16_t last_port = 0;

  Bytes encode() const;
  // Writes the wire form into a caller's buffer (no copy of a temporary).
  void encode(std::span<std::uint8_t, kSize> out) const;

  // Exactly 28 bytes decode, whatever they hold; any other length fails with
  // kInvalidSize.
  static DecodeResult decode(std::span<const std::uint8_t> bytes);

  bool operator==(const Tracer&) const = default;
};

// What decode gives: a Tracer, or nothing with `error()` saying why. Reads
// like std::optional<Tracer> and converts to it.
class DecodeResult : public std::optional<Tracer> {
 public:
  using std::optional<Tracer>::optional;
  // The failure's text; only meaningful when no Tracer was decoded.
  std::string_view error() const { return kInvalidSize; }
};

// What check_tracer found: true when the bytes are the answer the walker
// waits for; otherwise the first check that failed, with what it saw. The
// walker logs a failed check as an ERROR event whose message is its text
// (format it with {}): "Error in check_tracer: Invalid size", "Invalid seq,
// expected 5 got 4", "Invalid key, got 78" or "Invalid payload".
struct TracerCheck {
  enum class Failure : std::uint8_t { None, Size, Seq, Key, Payload };
  Failure failure = Failure::None;
  std::uint64_t expected = 0;  // the expected seq (Seq)
  std::uint64_t received = 0;  // the received seq (Seq) or key (Key)

  explicit operator bool() const { return failure == Failure::None; }
  bool operator==(const TracerCheck&) const = default;
};

// Whether the first `received` bytes of `buffer` are the answer the walker
// waits for: right size, then seq, key and payload equal to the expected ones
// (ports are not looked at). A `received` beyond the buffer means the
// datagram did not fit, so it fails the size check.
TracerCheck check_tracer(std::uint64_t seq, std::uint64_t key, std::uint64_t payload,
                         std::span<const std::uint8_t> buffer, std::size_t received);

// Sets `tracer.payload` to a fresh draw of the calling thread's generator,
// which is seeded from the OS random source on the thread's first draw.
void randomize_payload(Tracer& tracer);

}  // namespace quarnet

template <>
struct fmt::formatter<quarnet::TracerCheck> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const quarnet::TracerCheck& check, Context& ctx) const {
    using Failure = quarnet::TracerCheck::Failure;
    switch (check.failure) {
      case Failure::Size: return fmt::format_to(ctx.out(), "Error in check_tracer: {}", quarnet::kInvalidSize);
      case Failure::Seq: return fmt::format_to(ctx.out(), "Invalid seq, expected {} got {}", check.expected, check.received);
      case Failure::Key: return fmt::format_to(ctx.out(), "Invalid key, got {}", check.received);
      case Failure::Payload: return fmt::format_to(ctx.out(), "Invalid payload");
      case Failure::None: break;
    }
    return ctx.out();
  }
};
