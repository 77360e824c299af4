#include "tracer.hpp"

#include <random>


namespace quarnet {

namespace {

template <typename T>
void put_be(std::uint8_t* out, T value) {
  for (std::size_t i = sizeof(T); i-- > 0;) {
    out[i] = static_cast<std::uint8_t>(value & 0xff);
    value = static_cast<T>(value >> 8);
  }
}

template <typename T>
T get_be(const std::uint8_t* in) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>((value << 8) | in[i]);
  return value;
}

std::mt19937_64 seeded_generator() {
  // Seed the whole state, not just one word, so that two threads (or two
  // processes started together) never share a stream.
  std::random_device device;
  std::array<std::uint32_t, std::mt19937_64::state_size * 2> words;
  for (auto& w : words) w = device();
  std::seed_seq seq(words.begin(), words.end());
  return std::mt19937_64(seq);
}

}  // namespace

Tracer::Bytes Tracer::encode() const {
  Bytes bytes;
  encode(bytes);
  return bytes;
}

void Tracer::encode(std::span<std::uint8_t, kSize> out) const {
  put_be(out.data() + 0, seq);
  put_be(out.data() + 8, key);
  put_be(out.data() + 16, payload);
  put_be(out.data() + 24, first_port);
  put_be(out.data() + 26, last_port);
}

DecodeResult Tracer::decode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kSize) return std::nullopt;
  const std::uint8_t* in = bytes.data();
  return Tracer{
      .seq = get_be<std::uint64_t>(in + 0),
      .key = get_be<std::uint64_t>(in + 8),
      .payload = get_be<std::uint64_t>(in + 16),
      .first_port = get_be<std::uint16_t>(in + 24),
      .last_port = get_be<std::uint16_t>(in + 26),
  };
}

TracerCheck check_tracer(std::uint64_t seq, std::uint64_t key, std::uint64_t payload,
                         std::span<const std::uint8_t> buffer, std::size_t received) {
  using Failure = TracerCheck::Failure;
  // A count past the buffer comes from a datagram that was cut short; it is
  // no Tracer, and its bytes beyond the buffer are not there to read.
  const DecodeResult answer =
      received <= buffer.size() ? Tracer::decode(buffer.first(received)) : DecodeResult{};
  if (!answer) return {Failure::Size};
  if (answer->seq != seq) return {Failure::Seq, seq, answer->seq};
  if (answer->key != key) return {Failure::Key, 0, answer->key};
  if (answer->payload != payload) return {Failure::Payload};
  return {};
}

void randomize_payload(Tracer& tracer) {
  thread_local std::mt19937_64 generator = seeded_generator();
  tracer.payload = generator();
}

}  // namespace quarnet
