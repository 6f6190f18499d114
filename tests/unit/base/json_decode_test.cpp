/*
 * Checks that Decode, DecodeOwned and FirstValueScanner read JSON text the way nlohmann's own
 * parser does, matching both values and error texts. They also add a nesting bound,
 * first-value-only reading and replacement of bad UTF-8. Most tests build a text, decode it, and
 * compare the result either with a literal or with what ordered_json::parse makes of the same
 * text. FirstValueScanner is tested on its own: it is fed pieces of text and reports when the
 * first value is complete.
 */
#include "base/json_decode.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/json.h"

namespace base::json {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Gives depth opening characters followed by as many closing ones; for example, Nested(3, '[',
// ']') gives "[[[]]]", an array nested three deep.
std::string Nested(std::size_t depth, char open, char close) {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(JsonDecodeTest, NestingDeeperThanTheBoundIsAnError) {
  // Deep enough to overflow the stack of any recursive step after decoding.
  std::string objects;
  // The objects are never closed, yet the expected error is the depth error, so the bound is hit
  // before the missing braces are noticed.
  for (int i = 0; i < 200000; ++i) objects += R"({"a":)";
  for (const auto& text : {Nested(70000, '[', ']'), objects}) {
    auto v = Decode<ordered_json>(text);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Text(), "exceeded max depth of 256");
  }
  // 256 nested arrays is exactly the default bound and passes, while 257 fails, so the outermost
  // level counts as one.
  EXPECT_TRUE(Decode<json>(Nested(256, '[', ']')));
  EXPECT_FALSE(Decode<json>(Nested(257, '[', ']')));
  std::string shallow;
  for (int i = 0; i < 256; ++i) shallow += R"({"a":)";
  // 256 objects with a number at the innermost level still pass: the scalar 1 adds no level.
  EXPECT_TRUE(Decode<ordered_json>(shallow + "1" + std::string(256, '}')));
  // maxDepth replaces the default bound: two levels of arrays pass, three fail.
  EXPECT_TRUE(Decode<ordered_json>("[[1]]", {.maxDepth = 2}));
  EXPECT_FALSE(Decode<ordered_json>("[[[1]]]", {.maxDepth = 2}));
}

TEST(JsonDecodeTest, ManyMembersKeepTheirOrderAndARepeatedKeyItsFirstPlace) {
  constexpr int kMembers = 200000;
  std::string text = "{";
  // Each member ends with a comma, so the two members appended next close the object without a
  // stray comma.
  for (int i = 0; i < kMembers; ++i) text += fmt::format(R"("k{}":{},)", i, i);
  // "k0" and "k17" appear again at the end; the decoded object keeps them in their first places
  // but holds their last values.
  text += R"("k0":"last","k17":"late"})";
  auto v = Decode<ordered_json>(text);
  ASSERT_TRUE(v) << v.error().Text();
  // The repeats add no members, so the size stays kMembers.
  ASSERT_EQ(v->size(), static_cast<std::size_t>(kMembers));
  // Viewing the object as its underlying container lets members be indexed by position, in the
  // order ordered_json stores them.
  const auto& members = static_cast<const ordered_json::object_t::Container&>(
      v->get_ref<const ordered_json::object_t&>());
  EXPECT_EQ(members[0].first, "k0");
  EXPECT_EQ(members[0].second, "last");
  EXPECT_EQ(members[17].first, "k17");
  EXPECT_EQ(members[17].second, "late");
  EXPECT_EQ(members.back().first, fmt::format("k{}", kMembers - 1));

  // Small objects (no key index) behave the same; the sorted form sorts.
  EXPECT_EQ(Dump(*Decode<ordered_json>(R"({"b":1,"a":2,"b":3})")), R"({"b":3,"a":2})");
  // json sorts keys, so the same text gives a before b, and b still holds its last value, 3.
  EXPECT_EQ(Dump(*Decode<json>(R"({"b":1,"a":2,"b":3})")), R"({"a":2,"b":3})");
}

TEST(JsonDecodeTest, ValuesAndErrorsReadAsTheLibraryReadsThem) {
  const std::string text = R"( {"s":"a\u00e9\n","i":-3,"u":18446744073709551615,"f":1.5,)"
                           R"("t":true,"n":null,"l":[1,[2],{}],"o":{"x":{}}} )";
  auto v = Decode<ordered_json>(text);
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(*v, ordered_json::parse(text));

  // Each bad text must fail, and its error text must equal ErrorText applied to the exception
  // nlohmann's parser throws for it.
  for (const char* bad : {"", "{", R"({"a" 1})", "[1,]", "1 2", "nul"}) {
    auto got = Decode<json>(bad);
    ASSERT_FALSE(got) << bad;
    std::string want;
    try {
      const json ignored = json::parse(bad);
      (void)ignored;
    } catch (const std::exception& e) {
      want = ErrorText(e);
    }
    EXPECT_EQ(got.error().Text(), want) << bad;
  }
}

// What nlohmann's own reader makes of a whole text: its value written out, or its error.
std::string LibraryReading(const std::string& text) {
  try {
    return Dump(ordered_json::parse(text));
  } catch (const std::exception& e) {
    return "error: " + ErrorText(e);
  }
}

// Builds the same shape of string as LibraryReading, either the dumped value or "error: " plus the
// error text, so both readers compare with one EXPECT_EQ.
std::string Reading(const Result<ordered_json>& v) {
  return v ? Dump(*v) : "error: " + v.error().Text();
}

TEST(JsonDecodeTest, EveryTextReadsAsTheLibraryReadsIt) {
  // Covers escapes, surrogate pairs, number limits, a byte-order mark, whitespace and malformed
  // texts; for each, the error message must match too.
  const std::vector<std::string> texts = {
      // Values.
      R"(["a\"\\\/\b\f\n\r\t", "\u00e9\u20AC\ud83d\ude00\u0000", "\x7f"])",
      "[\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"]",
      "[0, -0, 1, -1, 18446744073709551615, 18446744073709551616, -9223372036854775808, "
      "-9223372036854775809, 1.5, -1.5E+3, 2e-3, 1e-400, 4.9e-324, 123456789012345678901234567890]",
      "\xEF\xBB\xBF{\"bom\":true}",
      " \t\r\n{ \"a\" : [ ] , \"b\" : { } , \"c\" : null } \n",
      "true",
      "false",
      "null",
      "\"\"",
      "0",
      "[[[[]]],{}]",
      // Errors: each one with the library's own text.
      "",
      " ",
      "\xEF\xBB\xBE[]",
      "[1,]",
      "{,}",
      "{\"a\":1,}",
      "[1 2]",
      "01",
      "-",
      "1.",
      "1e",
      "+1",
      ".5",
      "1e400",
      "-1e400",
      "tru",
      "nulx",
      "[\"a",
      R"("\x")",
      R"("\u12")",
      R"("\u12G4")",
      R"("\ud800")",
      R"("\ud800\u0041")",
      R"("\udc00")",
      "\"a\tb\"",
      std::string("\"a\0b\"", 5),
      "[1]x",
      R"({"a" 1})",
      "{1:2}",
      "[\xc3\xa9]",
  };
  for (const auto& text : texts) {
    EXPECT_EQ(Reading(Decode<ordered_json>(text)), LibraryReading(text)) << text;
  }
}

TEST(JsonDecodeTest, AnOwnedTextReadsTheSameWhileItIsGivenBack) {
  // Long enough to be given back in steps while it is read.
  const std::string image(5 << 20, 'Q');
  // doc leaves the array and object open, so each case supplies its own ending: a correct close,
  // trailing text, a bad word, nesting past the default bound of 256, or nothing at all.
  const std::string doc = R"({"k":[{"url":")" + image + R"("},"\u00e9")";
  for (const std::string& text : {doc + "]}", doc + "]} trailing", doc + ",tru]}",
                                  doc + "," + Nested(300, '[', ']') + "]}", doc}) {
    // The owned and borrowed decoders must agree on value or error in every case, with and without
    // firstValueOnly.
    EXPECT_EQ(Reading(DecodeOwned<ordered_json>(text)), Reading(Decode<ordered_json>(text)));
    EXPECT_EQ(Reading(DecodeOwned<ordered_json>(text, {.firstValueOnly = true})),
              Reading(Decode<ordered_json>(text, {.firstValueOnly = true})));
  }
  auto v = DecodeOwned<ordered_json>(doc + "]}");
  ASSERT_TRUE(v);
  // The long string comes out whole after the owned text was read.
  EXPECT_EQ((*v)["k"][0]["url"], image);
}

TEST(JsonDecodeTest, FirstValueOnlyAndInvalidUTF8) {
  // With firstValueOnly, reading stops after the first complete value, so the trailing word and
  // unclosed brackets are never read.
  auto first = Decode<ordered_json>(R"({"a":1} trailing [[[)", {.firstValueOnly = true});
  ASSERT_TRUE(first);
  EXPECT_EQ(Dump(*first), R"({"a":1})");
  // Without the option, the same trailing text is an error.
  EXPECT_FALSE(Decode<ordered_json>(R"({"a":1} trailing)"));

  // The string holds a byte that is not valid UTF-8; Decode does not fail but puts U+FFFD in its
  // place.
  auto repaired = Decode<json>(
      "\"a\xff"
      "b\"");
  ASSERT_TRUE(repaired);
  EXPECT_EQ(repaired->get<std::string>(), "a\uFFFDb");
}

// Fed in pieces of every size, the scanner says "complete" right after the first value's
// last byte (or, for a bare number or word, at the byte after it), and not before.
TEST(FirstValueScannerTest, CompleteExactlyWhereTheFirstValueEnds) {
  struct Case {
    std::string text;
    std::size_t end;  // bytes needed before the value is known to be complete
  };
  for (const Case& c : {
           // Braces and brackets inside strings, and the escaped backslash, must not end the
           // value; counting bytes, the closing brace is the 29th, before the second object.
           Case{R"({"a":[1,{"b":"}]"}],"c":"\\"} {"next":1})", 29},
           Case{" \r\n\t[[], {}] tail", 12},
           Case{"\xEF\xBB\xBF{\"bom\":1}...", 12},
           Case{R"("a \" quote" rest)", 12},
           Case{"-12.5e+3 ", 9},
           Case{"true,", 5},
           Case{"<html>", 1},
       }) {
    SCOPED_TRACE(c.text);
    // Feeds the text in pieces of every size, from 1 byte up to its whole length.
    for (std::size_t piece = 1; piece <= c.text.size(); ++piece) {
      FirstValueScanner scanner;
      std::size_t fed = 0;
      bool complete = false;
      while (!complete && fed < c.text.size()) {
        const std::size_t n = std::min(piece, c.text.size() - fed);
        complete = scanner.Feed(std::string_view(c.text).substr(fed, n));
        fed += n;
      }
      EXPECT_TRUE(complete) << "piece " << piece;
      EXPECT_GE(fed, c.end) << "piece " << piece;
      // Feeding stops at the first true, so fed passes the end by less than one piece: with piece
      // 4 on "true,", "true" alone is not complete, the next feed is "," and fed is 5, within [5,
      // 9).
      EXPECT_LT(fed, c.end + piece) << "piece " << piece;
    }
  }
  FirstValueScanner open;
  // The quote after the brace opens a string that is never closed, so the value is not complete.
  EXPECT_FALSE(open.Feed(R"({"a":"}")"));
  EXPECT_FALSE(open.Feed("42"));  // a bare number may go on
}

}  // namespace
}  // namespace base::json
