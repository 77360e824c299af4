#pragma once
// The 28-byte tracer written out by hand, big-endian, so that end-to-end tests
// check the program's bytes against an encoding of their own rather than
// against the program's Tracer.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quarnet::testing {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kTracerSize = 28;

void put_be(Bytes& bytes, std::size_t offset, std::uint64_t value, std::size_t width);
std::uint64_t get_be(const Bytes& bytes, std::size_t offset, std::size_t width);

// seq, key, payload, first port, last port at offsets 0, 8, 16, 24, 26.
Bytes wire_tracer(std::uint64_t seq, std::uint64_t key, std::uint64_t payload, std::uint16_t first_port = 0,
                  std::uint16_t last_port = 0);

// What a bouncer of the range [first, last] owes to `sent`: bytes 0..23 as
// sent, then the range.
Bytes answer_to(const Bytes& sent, std::uint16_t first_port, std::uint16_t last_port);

}  // namespace quarnet::testing
