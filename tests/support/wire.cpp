/*
 * Big-endian integers of up to eight bytes, written and read by hand, and the 28-byte tracer and a
 * bouncer's answer built from them.
 */
#include "support/wire.hpp"

namespace quarnet::testing {

void put_be(Bytes& bytes, std::size_t offset, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) {
    // Most significant byte first: value 0x0102 at width 2 writes 0x01, then 0x02. Bits above the
    // width are dropped.
    bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
  }
}

std::uint64_t get_be(const Bytes& bytes, std::size_t offset, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value = (value << 8) | bytes[offset + i];
  return value;
}

Bytes wire_tracer(std::uint64_t seq, std::uint64_t key, std::uint64_t payload, std::uint16_t first_port,
                  std::uint16_t last_port) {
  Bytes bytes(kTracerSize);
  put_be(bytes, 0, seq, 8);
  put_be(bytes, 8, key, 8);
  put_be(bytes, 16, payload, 8);
  put_be(bytes, 24, first_port, 2);
  put_be(bytes, 26, last_port, 2);
  return bytes;
}

Bytes answer_to(const Bytes& sent, std::uint16_t first_port, std::uint16_t last_port) {
  // Copies seq, key and payload, then pads to 28 bytes and writes the range. `sent` must hold at
  // least 24 bytes.
  Bytes answer(sent.begin(), sent.begin() + 24);
  answer.resize(kTracerSize);
  put_be(answer, 24, first_port, 2);
  put_be(answer, 26, last_port, 2);
  return answer;
}

}  // namespace quarnet::testing
