/*
 * Checks helpers that find JSON values inside text and return them as views into it, without
 * building a document. FirstJSONValue takes the first complete value. JSONMembers and JSONElements
 * cut an object or array into raw slices, and CountJSONElements counts them. WholeJSONValue also
 * rejects anything but white space after the value. Failures carry a message with line and column.
 */
#include "base/raw_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base::json {
namespace {

using ::testing::ElementsAre;

TEST(RawJSONTest, CutsAValueIntoItsExactParts) {
  // Strings that hold quotes, brackets and commas; an escaped key.
  const std::string text =
      R"( {"a\"}":"x\\\"}]" , "par\u0061ms":{"k":["]",{"}":"\"{"}]},"n":-1.5e3,)"
      R"("t":true,"z":null,"e":[ 1 , "a,b" , [2,3] , {} ]} tail)";
  auto value = FirstJSONValue(text);
  ASSERT_TRUE(value) << value.error().Text();
  // The value drops the leading space (start 1) and the five characters of " tail", so its length
  // is the text's minus 6.
  EXPECT_EQ(*value, text.substr(1, text.size() - 6));
  ASSERT_EQ(KindOf(*value), JSONKind::kObject);

  std::vector<std::string> parts;
  // Keys come back with their escapes resolved, while values stay as the exact slices of the text,
  // inner spaces included.
  for (const auto& m : JSONMembers(*value)) parts.push_back(m.key + " = " + std::string(m.value));
  EXPECT_THAT(parts,
              ElementsAre(R"(a"} = "x\\\"}]")", R"(params = {"k":["]",{"}":"\"{"}]})", "n = -1.5e3",
                          "t = true", "z = null", R"(e = [ 1 , "a,b" , [2,3] , {} ])"));

  const std::string_view array = JSONMembers(*value).back().value;
  // Elements are split only at commas of the array itself, so the comma in "a,b" and those inside
  // [2,3] stay within their element.
  EXPECT_THAT(JSONElements(array), ElementsAre("1", R"("a,b")", "[2,3]", "{}"));
  EXPECT_EQ(CountJSONElements(array), 4u);
  EXPECT_EQ(CountJSONElements("[ ]"), 0u);
  EXPECT_TRUE(JSONMembers("{ }").empty());
}

TEST(RawJSONTest, FirstValueIgnoresWhatFollowsAndWholeValueDoesNot) {
  EXPECT_EQ(FirstJSONValue("{}]").value(), "{}");
  // Reading stops after the first value, so the "2" after it is never looked at.
  EXPECT_EQ(FirstJSONValue("\n 1 2").value(), "1");
  EXPECT_EQ(WholeJSONValue(" [1] \n").value(), "[1]");
  EXPECT_FALSE(WholeJSONValue("{} x"));

  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"",
       "parse error at line 1, column 1: syntax error while parsing value - unexpected end "
       "of input; expected '[', '{', or a literal"},
      {"hello",
       "parse error at line 1, column 1: syntax error while parsing value - invalid "
       "literal; last read: 'h'"},
      // Positions count from the start of the text, white space included.
      {"  [1,2",
       "parse error at line 1, column 7: syntax error while parsing array - unexpected "
       "end of input; expected ']'"},
      {R"({"a":"b)",
       "parse error at line 1, column 8: syntax error while parsing value - invalid "
       "string: missing closing quote; last read: '\"b'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = FirstJSONValue(c.text);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace base::json
