// The tools' JSON writer: strings escaped by the JSON rules whatever bytes
// they hold, members and elements placed right at every depth, and paths
// that are not UTF-8 given as bytes too. (The tools' output is also parsed
// by a real JSON parser in the end-to-end tests.)
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "tools/json_writer.h"

namespace qz::consumer {
namespace {

TEST(JsonQuoteTest, EscapesQuotesBackslashesAndEveryControlCharacter) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {"capture.wav", R"("capture.wav")"},
      // Every absolute Windows path: "\t" and "\r" in it are a backslash and a letter.
      {R"(C:\rec\take.wav)", R"("C:\\rec\\take.wav")"},
      {R"(Z:\tmp\take.wav)", R"("Z:\\tmp\\take.wav")"},
      {R"(\\server\share\"quoted".wav)", R"("\\\\server\\share\\\"quoted\".wav")"},
      {"a\tb\nc\rd\be\ff", R"("a\tb\nc\rd\be\ff")"},
      {std::string("nul\0here", 8), R"("nul\u0000here")"},
      {"\x01\x1f\x7f/", "\"\\u0001\\u001f\x7f/\""},  // DEL and '/' need no escape
      {"\x1b[2J", R"("\u001b[2J")"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_quote(c.in), c.out) << c.in;
}

TEST(JsonQuoteTest, KeepsValidUtf8AndReplacesEachIllFormedSubpartByOneReplacementCharacter) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"Z:\\tmp\\テスト\\テイク.wav", "\"Z:\\\\tmp\\\\テスト\\\\テイク.wav\""},
      {"/tmp/Привет/запись.mid", "\"/tmp/Привет/запись.mid\""},
      {"é€𝄞", "\"é€𝄞\""},                               // two, three and four bytes
      {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", "\"\xEF\xBF\xBF\xF4\x8F\xBF\xBF\""},  // U+FFFF, U+10FFFF
      {"a\xFF" "b", "\"a" + r + "b\""},                   // a byte no UTF-8 text holds
      {"\x80", "\"" + r + "\""},                          // a continuation byte alone
      {"\xC0\xAF", "\"" + r + r + "\""},                   // an overlong '/'
      {"\xE0\x80\xAF", "\"" + r + r + r + "\""},            // an overlong three-byte form
      {"\xED\xA0\x80", "\"" + r + r + r + "\""},            // a surrogate (U+D800)
      {"\xF4\x90\x80\x80", "\"" + r + r + r + r + "\""},     // past U+10FFFF
      {"\xE3\x83", "\"" + r + "\""},                       // cut short at the end
      {"\xE3\x83z", "\"" + r + "z\""},                     // cut short before ASCII
      {"\xF0\x9D\x84\"", "\"" + r + "\\\"\""},               // cut short before a quote
      {"\xE2\x82\xAC\xE2\x82", "\"\xE2\x82\xAC" + r + "\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json_quote(c.in), c.out) << c.in;
}

TEST(JsonWriterTest, SeparatesMembersAndElementsAtEveryDepth) {
  JsonWriter json;
  json.begin_object()
      .field("status", 0)
      .field("ok", true)
      .field("path", std::string("C:\\rec"))
      .key("none")
      .null()
      .key("ports")
      .begin_array()
      .number(1)
      .number(3)
      .end_array()
      .key("empty")
      .begin_array()
      .end_array()
      .key("nested")
      .begin_object()
      .field("a", "x")
      .key("b")
      .begin_array()
      .begin_object()
      .end_object()
      .begin_object()
      .field("c", false)
      .end_object()
      .end_array()
      .end_object()
      .field("last", std::int64_t{-5})
      .end_object();
  EXPECT_EQ(json.text(),
            R"({"status":0,"ok":true,"path":"C:\\rec","none":null,"ports":[1,3],"empty":[],)"
            R"("nested":{"a":"x","b":[{},{"c":false}]},"last":-5})");
}

TEST(JsonWriterTest, NumbersAreExactOrNullWhereJsonHasNone) {
  JsonWriter json;
  json.begin_array()
      .number(std::numeric_limits<std::uint64_t>::max())
      .number(std::numeric_limits<std::int64_t>::min())
      .number(1.5, 6)
      .number(-0.25, 3)
      .number(2.0004, 3)  // rounded to the decimals asked for
      .number(0.1 + 0.2, 3)
      .number(std::nan(""), 6)
      .number(std::numeric_limits<double>::infinity(), 6)
      .number(1e300, 1)
      .end_array();
  EXPECT_EQ(json.text(), "[18446744073709551615,-9223372036854775808,1.5,-0.25,2.0,0.3,null,null,1e+300]");
}

TEST(JsonWriterTest, APathThatIsNotUtf8IsGivenAsBytesToo) {
  const struct {
    std::string path;
    std::string members;
  } cases[] = {
      {"/tmp/take.wav", R"("wav":"/tmp/take.wav")"},
      {"/tmp/テイク.wav", "\"wav\":\"/tmp/テイク.wav\""},
      {"/tmp/latin1-\xE9.wav",
       "\"wav\":\"/tmp/latin1-\xEF\xBF\xBD.wav\",\"wav_bytes\":\"2f746d702f6c6174696e312de92e776176\""},
  };
  for (const auto& c : cases) {
    JsonWriter json;
    json.begin_object().path_field("wav", c.path).field("frames", 1).end_object();
    EXPECT_EQ(json.text(), "{" + c.members + ",\"frames\":1}") << c.path;
  }
}

}  // namespace
}  // namespace qz::consumer
