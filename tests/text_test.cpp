// UTF-8 checks, lossy conversion and the quoted form of a text.
#include "text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quarnet::text {
namespace {

using namespace std::string_literals;

// One row of the validity table: the input bytes, whether is_valid_utf8 must accept them, and a
// label printed when the row fails.
struct Utf8Case {
  std::string bytes;
  bool valid;
  const char* what;
};

TEST(Utf8, ValidityOfWellAndIllFormedSequences) {
  // By the labels, rows sit on either side of each boundary. The smallest and largest of each
  // length are valid, and the overlong, surrogate or past-the-end neighbour is invalid. Rows with
  // an embedded NUL use the s suffix, since a plain literal would stop at the NUL.
  const Utf8Case cases[] = {
      {"", true, "empty"},
      {"plain ascii ~", true, "ASCII"},
      {"\0"s, true, "NUL is a valid code point"},
      {"\x7f", true, "DEL"},
      {"\xc2\x80", true, "U+0080, smallest two-byte"},
      {"\xc3\xa9", true, "e acute"},
      {"\xdf\xbf", true, "U+07FF, largest two-byte"},
      {"\xe0\xa0\x80", true, "U+0800, smallest three-byte"},
      {"\xe2\x82\xac", true, "euro sign"},
      {"\xed\x9f\xbf", true, "U+D7FF, just below the surrogates"},
      {"\xee\x80\x80", true, "U+E000, just above the surrogates"},
      {"\xef\xbf\xbf", true, "U+FFFF (a noncharacter, still well-formed)"},
      {"\xf0\x90\x80\x80", true, "U+10000, smallest four-byte"},
      {"\xf0\x9f\x98\x80", true, "emoji"},
      {"\xf4\x8f\xbf\xbf", true, "U+10FFFF, the last code point"},
      {"\xc0\x80", false, "overlong NUL"},
      {"\xc1\xbf", false, "overlong U+007F"},
      {"\xe0\x80\x80", false, "overlong three-byte NUL"},
      {"\xe0\x9f\xbf", false, "overlong U+07FF"},
      {"\xf0\x80\x80\x80", false, "overlong four-byte NUL"},
      {"\xf0\x8f\xbf\xbf", false, "overlong U+FFFF"},
      {"\xed\xa0\x80", false, "U+D800, first surrogate"},
      {"\xed\xbf\xbf", false, "U+DFFF, last surrogate"},
      {"\xed\xa0\xbd\xed\xb8\x80", false, "surrogate pair (CESU-8)"},
      {"\xf4\x90\x80\x80", false, "U+110000"},
      {"\xf5\x80\x80\x80", false, "lead byte F5"},
      {"\xf8\x88\x80\x80\x80", false, "five-byte form"},
      {"\xfe", false, "byte FE"},
      {"\xff", false, "byte FF"},
      {"\x80", false, "lone continuation byte"},
      {"a\xbf", false, "continuation byte after ASCII"},
      {"\xc3", false, "truncated two-byte"},
      {"\xe2\x82", false, "truncated three-byte"},
      {"\xf0\x9f\x98", false, "truncated four-byte"},
      {"abc\xe2\x82", false, "truncated at the end of a longer text"},
      {"\xc3\x41", false, "lead byte followed by ASCII"},
      {"\xe2\x28\xa1", false, "bad second byte of three"},
      {"\xe2\x82\x28", false, "bad third byte of three"},
  };
  for (const auto& c : cases) {
    // The label names the failing row, since every failure in the loop shares one line.
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.what;
  }
}

TEST(Utf8, LossyKeepsValidTextUnchanged) {
  // The inputs include an embedded NUL, mixed two-, three- and four-byte sequences and the last
  // code point, so lossy conversion must return any valid text byte for byte.
  for (const std::string& s : {""s, "hello"s, "\0x"s, "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"s,
                              "\xf4\x8f\xbf\xbf"s}) {
    EXPECT_EQ(to_utf8_lossy(s), s);
  }
}

// By the labels, one replacement per maximal ill-formed subpart. A byte that can never start or
// continue a valid sequence gets one replacement each, as in the overlong, surrogate and
// above-range rows. A valid but cut-off prefix gets one replacement for the whole prefix.
TEST(Utf8, LossyReplacesEachMaximalIllFormedSubpartOnce) {
  const std::string r = "\xef\xbf\xbd";  // U+FFFD
  // Input, expected output and a label for each row.
  const struct {
    std::string in;
    std::string out;
    const char* what;
  } cases[] = {
      {"a\xff" "b", "a" + r + "b", "invalid byte"},
      {"\x80\x80", r + r, "two lone continuation bytes"},
      {"\xc0\x80", r + r, "overlong: C0 never starts a sequence"},
      {"\xed\xa0\x80", r + r + r, "surrogate: ED A0 is never a valid prefix"},
      {"\xf4\x90\x80\x80", r + r + r + r, "above U+10FFFF"},
      {"\xe2\x82", r, "truncated three-byte at the end"},
      {"\xe2\x82" "A", r + "A", "truncated three-byte before ASCII"},
      {"\xf0\x9f\x98" "A", r + "A", "truncated four-byte before ASCII"},
      {"\xf0\x9f\xe2\x82\xac", r + "\xe2\x82\xac", "truncated four-byte before a euro sign"},
      {"\xc3", r, "truncated two-byte"},
  };
  for (const auto& c : cases) {
    const std::string got = to_utf8_lossy(c.in);
    EXPECT_EQ(got, c.out) << c.what;
    // The output must itself be valid UTF-8, so no replacement leaves ill-formed bytes behind.
    EXPECT_TRUE(is_valid_utf8(got)) << c.what;
  }
}

TEST(Quoted, EscapesAndPlainCharacters) {
  const struct {
    std::string in;
    std::string out;
    const char* what;
  } cases[] = {
      {"", R"("")", "empty"},
      {"0.0.0.0", R"("0.0.0.0")", "plain ASCII"},
      {"it's", R"("it's")", "single quote stays"},
      {"a\"b", R"("a\"b")", "double quote"},
      {"a\\b", R"("a\\b")", "backslash"},
      {"\t\r\n", R"("\t\r\n")", "tab, carriage return, line feed"},
      {"a\0b"s, R"("a\0b")", "NUL"},
      {"\x1b[0m", R"("\u{1b}[0m")", "escape character"},
      {"\x01\x1f", R"("\u{1}\u{1f}")", "other C0 controls, no leading zeros"},
      {"\x0b\x0c", R"("\u{b}\u{c}")", "vertical tab and form feed are not short escapes"},
      {"\x7f", R"("\u{7f}")", "DEL"},
      {"\xc2\x80\xc2\x85\xc2\x9f", R"("\u{80}\u{85}\u{9f}")", "C1 controls"},
      {"\xe2\x80\x8b", R"("\u{200b}")", "zero-width space"},
      {"\xe2\x80\xa8", R"("\u{2028}")", "line separator"},
      {"\xef\xbb\xbf", R"("\u{feff}")", "byte-order mark"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\"", "Latin-1 letter"},
      {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\"", "CJK"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\"", "emoji"},
      {"~ !", R"("~ !")", "space and ASCII punctuation"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::quoted(c.in), c.out) << c.what;
  }
}

}  // namespace
}  // namespace quarnet::text
