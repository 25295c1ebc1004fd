// The tools' JSON writer: strings escaped by the JSON rules whatever bytes
// they hold, and members and elements separated right at every depth. (The
// tools' output is also parsed by a real JSON parser in the end-to-end
// tests.)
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
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"Z:\\tmp\\テスト\\テイク.wav", "\"Z:\\\\tmp\\\\テスト\\\\テイク.wav\""},
      {"/tmp/Привет/запись.mid", "\"/tmp/Привет/запись.mid\""},
      {"é€𝄞", "\"é€𝄞\""},                               // two, three and four bytes
      {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", "\"\xEF\xBF\xBF\xF4\x8F\xBF\xBF\""},  // U+FFFF, U+10FFFF
      {"a\xFF" "b", R"("a\ufffdb")"},                     // a byte no UTF-8 text holds
      {"\x80", R"("\ufffd")"},                            // a continuation byte alone
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                  // an overlong '/'
      {"\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},        // an overlong three-byte form
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},        // a surrogate (U+D800)
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
      {"\xE3\x83", R"("\ufffd")"},                        // cut short at the end
      {"\xE3\x83z", R"("\ufffdz")"},                      // cut short before ASCII
      {"\xF0\x9D\x84\"", R"("\ufffd\"")"},                // cut short before a quote
      {"\xE2\x82\xAC\xE2\x82", "\"\xE2\x82\xAC\\ufffd\""},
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
      .number(std::nan(""), 6)
      .number(std::numeric_limits<double>::infinity(), 6)
      .number(1e300, 1)
      .end_array();
  const std::string& t = json.text();
  EXPECT_EQ(t.substr(0, 73), "[18446744073709551615,-9223372036854775808,1.500000,-0.250,null,null,1000");
  EXPECT_EQ(t.substr(t.size() - 3), ".0]");
  EXPECT_EQ(t.size(), 73u - 4 + 301 + 3);  // 1e300 in full: "1" and 300 digits, then ".0"
}

}  // namespace
}  // namespace qz::consumer
