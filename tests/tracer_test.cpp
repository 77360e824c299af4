/*
 * Unit tests of the tracer codec: encoding into a fresh array or the caller's, decoding with its
 * size check, check_tracer's first-failure result and printed message, and randomize_payload. A
 * replaced global operator new counts every heap allocation of the program in one atomic. A test
 * reads that count before and after a path to show the path allocates nothing. Encoding cases
 * double as round trips: the expected bytes must decode back to the same tracer.
 */
#include "tracer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>


// Counts heap allocations of this test program, so a test can show that a
// path allocates nothing.
namespace {
// Relaxed increments keep the total exact; nothing else is ordered by it.
std::atomic<std::size_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may legally return null, so a zero-size request asks for one byte, and null then
  // means only exhaustion.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  // A throwing operator new must report failure by exception, never by null.
  throw std::bad_alloc();
}
// Kept out of line: inlined, GCC pairs free() with operator new and warns.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
// The sized form serves delete expressions that know the size; both forms must free what malloc
// gave.
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace quarnet {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the fixed-size buffer into a vector so EXPECT_EQ can compare it with a case's bytes and
// print both.
Bytes to_vector(const Tracer::Bytes& a) { return Bytes(a.begin(), a.end()); }

TEST(TracerTest, EncodesFieldsBigEndianAtTheirOffsets) {
  struct Case {
    Tracer tracer;
    Bytes bytes;
  };
  // Each case sets different fields, including all bits of seq and only the top bit of key, so a
  // wrong offset or byte order shows up in the bytes.
  const std::vector<Case> cases = {
      {{.seq = 1, .key = 0x0102030405060708, .payload = 0x1112131415161718},
       {0, 0, 0, 0, 0, 0, 0, 1,                          //
        0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  //
        0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18,  //
        0, 0, 0, 0}},
      {{.seq = 0, .key = 0, .payload = 0, .first_port = 6000, .last_port = 6009},
       {0, 0, 0, 0, 0, 0, 0, 0,  //
        0, 0, 0, 0, 0, 0, 0, 0,  //
        0, 0, 0, 0, 0, 0, 0, 0,  //
        0x17, 0x70, 0x17, 0x79}},
      {{.seq = ~0ull, .key = 0x8000000000000000, .payload = 0xff, .first_port = 0xffff,
        .last_port = 0x0100},
       {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,  //
        0x80, 0, 0, 0, 0, 0, 0, 0,                       //
        0, 0, 0, 0, 0, 0, 0, 0xff,                       //
        0xff, 0xff, 0x01, 0x00}},
  };
  for (const Case& c : cases) {
    // Tags each failure with the case's seq.
    SCOPED_TRACE(c.tracer.seq);
    EXPECT_EQ(to_vector(c.tracer.encode()), c.bytes);

    // The caller's-buffer form writes the same bytes over whatever was there.
    Tracer::Bytes buffer;
    // Prefilled so that any byte the encoder skipped would differ from the expected bytes.
    buffer.fill(0xaa);
    c.tracer.encode(buffer);
    EXPECT_EQ(to_vector(buffer), c.bytes);

    // Decoding the expected bytes must give back the whole tracer, ports included.
    const DecodeResult back = Tracer::decode(c.bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.tracer);
  }
}

TEST(TracerTest, DecodeAcceptsExactlyTwentyEightBytes) {
  // Sizes just around 28, plus zero and double. Only 28 decodes, with every field read from the
  // 0xee bytes.
  for (const std::size_t size : {0u, 1u, 27u, 28u, 29u, 56u}) {
    SCOPED_TRACE(size);
    const Bytes bytes(size, 0xee);
    const DecodeResult result = Tracer::decode(bytes);
    if (size == Tracer::kSize) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(result->seq, 0xeeeeeeeeeeeeeeee);
      EXPECT_EQ(result->last_port, 0xeeee);
    } else {
      EXPECT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), "Invalid size");
    }
  }
}

class CheckTracerTest : public ::testing::Test {
 protected:
  // Each case below alters one or two of these in an otherwise right answer.
  static constexpr std::uint64_t kSeq = 5;
  static constexpr std::uint64_t kKey = 77;
  static constexpr std::uint64_t kPayload = 0x0123456789abcdef;

  static Tracer expected() { return {.seq = kSeq, .key = kKey, .payload = kPayload}; }
};

TEST_F(CheckTracerTest, ReportsTheFirstFailedCheckOnly) {
  struct Case {
    std::string name;
    Bytes buffer;
    std::size_t received;
    bool ok;
    std::string message;  // what the walker logs for a failed check
  };
  const auto answer = [](Tracer t) { return to_vector(t.encode()); };
  // Changes a copy and returns it, so `right` stays unchanged for the next cases.
  const auto with = [](Tracer t, auto change) {
    change(t);
    return t;
  };
  const Tracer right = expected();
  Bytes longer = answer(right);
  longer.push_back(0);
  Bytes roomy = answer(right);
  // A 64-byte buffer whose tail is 0x5a: with received at 28, the tail must be ignored.
  roomy.resize(64, 0x5a);

  // The rows show the check order is seq, then key, then payload, and only the first wrong field
  // is reported. Size is judged by `received`, which must be exactly 28 and within the buffer.
  const std::vector<Case> cases = {
      {"right, ports 0/0", answer(right), 28, true, ""},
      {"right, ports 6000/6009",
       answer(with(right, [](Tracer& t) { t.first_port = 6000, t.last_port = 6009; })), 28, true,
       ""},
      {"only the received bytes of a larger buffer count", roomy, 28, true, ""},
      {"wrong seq", answer(with(right, [](Tracer& t) { t.seq = 4; })), 28, false,
       "Invalid seq, expected 5 got 4"},
      {"seq prints in full", answer(with(right, [](Tracer& t) { t.seq = ~0ull; })), 28, false,
       "Invalid seq, expected 5 got 18446744073709551615"},
      {"wrong key", answer(with(right, [](Tracer& t) { t.key = 78; })), 28, false,
       "Invalid key, got 78"},
      {"wrong payload", answer(with(right, [](Tracer& t) { t.payload = 0; })), 28, false,
       "Invalid payload"},
      {"seq and key wrong", answer(with(right, [](Tracer& t) { t.seq = 4, t.key = 1; })), 28,
       false, "Invalid seq, expected 5 got 4"},
      {"key and payload wrong",
       answer(with(right, [](Tracer& t) { t.key = 1, t.payload = 2; })), 28, false,
       "Invalid key, got 1"},
      {"27 bytes", answer(right), 27, false,
       "Error in check_tracer: Invalid size"},
      {"0 bytes", answer(right), 0, false,
       "Error in check_tracer: Invalid size"},
      {"29 bytes", longer, 29, false,
       "Error in check_tracer: Invalid size"},
      {"count past the buffer", answer(right), 29, false,
       "Error in check_tracer: Invalid size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TracerCheck check = check_tracer(kSeq, kKey, kPayload, c.buffer, c.received);
    // Converts to true only on success, and then the printed message is empty.
    EXPECT_EQ(static_cast<bool>(check), c.ok);
    EXPECT_EQ(fmt::format("{}", check), c.message);
  }
}

// Every single corrupted byte of the answer: bytes 0..23 fail the check of
// the field they belong to, bytes 24..27 (the ports) are never looked at.
TEST_F(CheckTracerTest, EveryCorruptedByteFailsItsOwnField) {
  const Tracer::Bytes right = expected().encode();
  for (std::size_t i = 0; i < Tracer::kSize; ++i) {
    SCOPED_TRACE(i);
    Tracer::Bytes bytes = right;
    // Flipping the lowest bit changes exactly one byte, and so one field.
    bytes[i] ^= 0x01;
    const TracerCheck check = check_tracer(kSeq, kKey, kPayload, bytes, bytes.size());
    using Failure = TracerCheck::Failure;
    // Offsets 0-7 must fail seq, 8-15 key and 16-23 payload; 24-27 hold the ports, which the check
    // ignores, so they pass.
    EXPECT_EQ(check.failure, i >= 24 ? Failure::None : i < 8 ? Failure::Seq : i < 16 ? Failure::Key : Failure::Payload);
  }
}

TEST_F(CheckTracerTest, EncodingAndAcceptingAnAnswerAllocateNothing) {
  Tracer::Bytes buffer;
  // Only the three calls lie between the two reads, so any allocation inside them raises the
  // count.
  const std::size_t before = g_allocations.load();
  expected().encode(buffer);
  const bool ok = static_cast<bool>(check_tracer(kSeq, kKey, kPayload, buffer, buffer.size()));
  const DecodeResult decoded = Tracer::decode(buffer);
  const std::size_t after = g_allocations.load();
  EXPECT_TRUE(ok);
  EXPECT_TRUE(decoded.has_value());
  EXPECT_EQ(after, before);
}

TEST(RandomizePayloadTest, EachDrawIsNewAndTouchesOnlyThePayload) {
  Tracer tracer{.seq = 9, .key = 8, .payload = 0, .first_port = 7, .last_port = 6};
  randomize_payload(tracer);
  const std::uint64_t first = tracer.payload;
  // A second draw must differ from the first, while seq, key and ports keep their values.
  randomize_payload(tracer);
  EXPECT_NE(tracer.payload, first);
  EXPECT_EQ(tracer.seq, 9u);
  EXPECT_EQ(tracer.key, 8u);
  EXPECT_EQ(tracer.first_port, 7);
  EXPECT_EQ(tracer.last_port, 6);
}

TEST(RandomizePayloadTest, ThreadsDrawFromSeparatelySeededGenerators) {
  // A generator without an OS seed gives every thread the same first value.
  const auto first_draw = [] {
    Tracer tracer;
    randomize_payload(tracer);
    return tracer.payload;
  };
  // Each thread is joined before the next starts, so the threads never run at once and the join
  // makes their writes visible here.
  std::uint64_t a = 0, b = 0;
  std::thread([&] { a = first_draw(); }).join();
  std::thread([&] { b = first_draw(); }).join();
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace quarnet
