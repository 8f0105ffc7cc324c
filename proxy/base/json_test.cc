/*
 * Checks the JSON module end to end: number text, string escaping, encoding with sorted keys and
 * indentation, the streaming Writer, and Parse on valid, broken and deeply nested input. It also
 * covers Value lookups, RecordReader decoding with its error wording, and the lenient argument
 * readers. Parse is compared against nlohmann::json on a table of texts and on seeded random
 * one-byte damages of them. The reader tests share the Args() object, plus the Sample record read
 * by ReadSample in a fixed field order that the first-failure test depends on.
 */
#include "proxy/base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace qv::json {
namespace {

TEST(FormatNumberTest, WritesGoText) {
  // Plain decimal is used from 1e-6 up to just below 1e21 and exponent form outside that, with no
  // padding of the exponent digits; 0.1 and 1.0/3.0 show that a double prints the short digits
  // that read back to the same value.
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {10.0, "10"},
      {1.5, "1.5"},
      {-0.0, "-0"},
      {0.0, "0"},
      {123456789.0, "123456789"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-10, "1e-10"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.2345e22, "1.2345e+22"},
      {-1e21, "-1e+21"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatNumber(c.in), c.want) << c.want;
}

TEST(WriterTest, NonFiniteDoublesAreNull) {
  // NaN and both infinities have no JSON spelling, so each is written as null while 2 passes
  // through.
  Writer w;
  w.BeginArray()
      .Double(std::nan(""))
      .Double(std::numeric_limits<double>::infinity())
      .Double(-std::numeric_limits<double>::infinity())
      .Double(2)
      .EndArray();
  EXPECT_EQ(w.str(), "[null,null,null,2]");
}

TEST(AppendQuotedTest, Escapes) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"héllo €𝄞", "\"héllo €𝄞\""},
      {"a\xffz", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},            // cut-off character: each byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong "/"
  };
  for (const Case& c : cases) {
    std::string out;
    AppendQuoted(out, c.in);
    EXPECT_EQ(out, c.want) << c.want;
  }
}

TEST(EncodeTest, MapKeysInByteOrder) {
  // Encode orders object keys by byte value, so the empty key comes first and upper case sorts
  // before lower case.
  Object o;
  o["b"] = 1;
  o["B"] = 2;
  o["a"] = 3;
  o["é"] = 4;  // 0xC3 0xA9 sorts after every ASCII key
  o["Z"] = 5;
  o["ab"] = 6;
  o[""] = 7;
  EXPECT_EQ(Encode(Value(o)), R"({"":7,"B":2,"Z":5,"a":3,"ab":6,"b":1,"é":4})");
}

TEST(EncodeTest, AllKinds) {
  Object o;
  o["n"] = nullptr;
  o["t"] = true;
  o["i"] = -42;
  // The unsigned maximum is written in full without going through a double, and 10.0 below is
  // written as "10".
  o["u"] = std::numeric_limits<unsigned long long>::max();
  o["d"] = 10.0;
  o["s"] = "x<y";
  o["a"] = Array{1, "two", Array{}, Object{}};
  EXPECT_EQ(Encode(Value(o)),
            R"({"a":[1,"two",[],{}],"d":10,"i":-42,"n":null,"s":"x\u003cy","t":true,)"
            R"("u":18446744073709551615})");
}

TEST(EncodeTest, IndentMatchesMarshalIndent) {
  Object inner;
  inner["x"] = nullptr;
  Object o;
  o["b"] = Array{1, 2};
  o["a"] = Object{};
  o["c"] = Array{};
  o["d"] = inner;
  // Empty containers stay on one line, nested ones indent by the given width per level, and a
  // scalar at the top level is written unchanged.
  EXPECT_EQ(EncodeIndent(Value(o), 2),
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"c\": [],\n"
            "  \"d\": {\n"
            "    \"x\": null\n"
            "  }\n"
            "}");
  EXPECT_EQ(EncodeIndent(Value(Array{}), 4), "[]");
  EXPECT_EQ(EncodeIndent(Value("s"), 4), "\"s\"");
}

TEST(WriterTest, RecordFieldsInCallOrderAndRaw) {
  // Unlike Encode, a Writer object keeps fields in the order they were added.
  Writer w;
  w.BeginObject()
      .Field("z", "last?")
      .Field("a", 1)
      .Key("raw")
      .Raw(R"({"k": [1, 2], "e": {}})")
      .Field("f", 2.5)
      .EndObject();
  EXPECT_EQ(w.str(), R"({"z":"last?","a":1,"raw":{"k":[1,2],"e":{}},"f":2.5})");
  // Raw text is compacted: an empty raw value becomes null, and the spaces around " 1 " are
  // dropped.
  EXPECT_EQ(Writer().BeginArray().Raw("").Raw(" 1 ").EndArray().str(), "[null,1]");

  Writer indented(2);
  // The writer re-indents raw input, while the comma, colon and escaped quotes inside the string
  // value are left untouched.
  indented.BeginArray().Raw(R"({"k":[1,"a, b: \"c\""],"e":[]})").EndArray();
  EXPECT_EQ(indented.str(),
            "[\n"
            "  {\n"
            "    \"k\": [\n"
            "      1,\n"
            "      \"a, b: \\\"c\\\"\"\n"
            "    ],\n"
            "    \"e\": []\n"
            "  }\n"
            "]");
}

TEST(ParseTest, Kinds) {
  // Integers that fit int64 read as kInt, larger ones up to uint64 max as kUint, and anything
  // beyond as kDouble. "1.0" stays a double although it is whole, and the repeated key "dup" keeps
  // its last value.
  Result<Value> v = Parse(
      R"( {"i": -5, "big": 9223372036854775807, "huge": 18446744073709551615,
           "huger": 18446744073709551616, "f": 1.0, "e": 1e2, "s": "a\u00e9\ud83d\ude00",
           "b": false, "n": null, "a": [1, [2]], "dup": 1, "dup": 2} )");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  const Value& o = *v;
  EXPECT_EQ(o.Find("i")->kind(), Value::Kind::kInt);
  EXPECT_EQ(o.Find("i")->as_int(), -5);
  EXPECT_EQ(o.Find("big")->kind(), Value::Kind::kInt);
  EXPECT_EQ(o.Find("big")->as_int(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(o.Find("huge")->kind(), Value::Kind::kUint);
  EXPECT_EQ(o.Find("huge")->as_uint(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(o.Find("huger")->kind(), Value::Kind::kDouble);
  EXPECT_EQ(o.Find("f")->kind(), Value::Kind::kDouble);
  EXPECT_EQ(o.Find("e")->number(), 100);
  EXPECT_EQ(o.Find("s")->as_string(), "aé😀");
  EXPECT_EQ(*o.Find("b"), Value(false));
  EXPECT_TRUE(o.Find("n")->is_null());
  EXPECT_EQ(*o.Find("a"), Value(Array{1, Array{2}}));
  EXPECT_EQ(o.Find("dup")->as_int(), 2);
  // Round trip through the writer keeps the numbers' kinds.
  EXPECT_EQ(Encode(*o.Find("huge")), "18446744073709551615");
}

TEST(ParseTest, BrokenTextInStringsBecomesReplacement) {
  // Each invalid byte reads as one U+FFFD: 0xFF 0xFE gives two, and the cut-off start of a
  // three-byte character gives two more.
  Result<Value> v = Parse(
      "[\"a\xff\xfe"
      "b\", \"\xe2\x82\", \"\xc3\xa9\"]");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(*v, Value(Array{"a\uFFFD\uFFFDb", "\uFFFD\uFFFD", "é"}));

  // Surrogate escapes that do not form a pair read as U+FFFD, one per escape.
  v = Parse(R"({"\ud800k": ["\ud800", "\udc00x", "\ud83d\ude00", "\ud800\u0041", "\\ud800",
                 "\ud800\ud800\udc00", "\uDBFF\uDFFF"]})");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  const Value* list = v->Find("\uFFFDk");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(*list, Value(Array{"\uFFFD", "\uFFFDx", "😀", "\uFFFDA", "\\ud800", "\uFFFD\U00010000",
                               "\U0010FFFF"}));
}

TEST(ParseTest, Errors) {
  // Covers empty and blank input, an unclosed object, trailing commas, trailing text, single
  // quotes, bare keys and a leading zero. It also covers an exponent past the double range, an
  // unknown escape, NaN, a raw newline in a string and an invalid byte after the value.
  const char* cases[] = {
      "",    "   ",   "{",  "[1,]",  "{\"a\":1,}", "nul", "1 2",      "{} x",     "[1]]",
      "'a'", "{a:1}", "01", "1e400", "\"\\x\"",    "NaN", "\"a\nb\"", "[1] \xff",
  };
  for (const char* c : cases) {
    Result<Value> v = Parse(c);
    EXPECT_FALSE(v.has_value()) << c;
    if (!v.has_value()) {
      EXPECT_FALSE(v.error().message().empty());
    }
  }
}

// The library's own reading of a text, as a Value; nullopt when it refuses
// the text.
std::optional<Value> LibraryReading(const std::string& text) {
  // With allow_exceptions false, a refused text comes back as a discarded value instead of
  // throwing.
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  std::function<Value(const nlohmann::json&)> convert = [&](const nlohmann::json& v) -> Value {
    switch (v.type()) {
      case nlohmann::json::value_t::boolean:
        return Value(v.get<bool>());
      case nlohmann::json::value_t::number_integer:
        return Value(v.get<int64_t>());
      // The unsigned value goes through Value's unsigned constructor, which keeps values that fit
      // int64 as kInt, so kinds line up with what Parse produces.
      case nlohmann::json::value_t::number_unsigned:
        return Value(v.get<unsigned long long>());
      case nlohmann::json::value_t::number_float:
        return Value(v.get<double>());
      case nlohmann::json::value_t::string:
        return Value(v.get<std::string>());
      case nlohmann::json::value_t::array: {
        Array a;
        for (const auto& item : v) a.push_back(convert(item));
        return Value(std::move(a));
      }
      case nlohmann::json::value_t::object: {
        Object o;
        for (const auto& [k, item] : v.items()) o.emplace(k, convert(item));
        return Value(std::move(o));
      }
      // Null lands here; a default Value is null, as the kRefused record case below relies on.
      default:
        return Value();
    }
  };
  return convert(j);
}

// Parse reads every text the library reads, to the same value, and refuses
// every text it refuses: checked on a table of texts and on many random
// one-byte damages of them (a dropped, doubled or replaced byte).
TEST(ParseTest, AgreesWithTheLibraryOnWellAndBadlyFormedTexts) {
  const std::vector<std::string> texts = {
      R"({"a": [1, -2, 3.5, -0, 0.25e+3, 1E-2, true, false, null], "b": {"c": ""}})",
      R"([[], {}, [[{}]], {"": {"": []}}])",
      R"("esc \" \\ \/ \b \f \n \r \t \u0041\u00e9\u20ac \u0000 end")",
      R"({"big": [9223372036854775807, 9223372036854775808, -9223372036854775808,
                  -9223372036854775809, 18446744073709551615, 18446744073709551616,
                  123456789012345678901234567890, 1.7976931348623157e308, 5e-324, 4.9e-324]})",
      R"({"k": 1, "k": {"x": 2}, "k": [3]})",
      " \t\r\n 17 \n",
      R"({"nodes": [{"role": "row", "name": "Row 1", "ref": "e12", "location": "table#0 > self#0", "disabled": false}]})",
  };
  // A fixed seed makes the damaged texts the same on every run.
  std::mt19937 rng(7);
  // Replacement bytes are JSON syntax characters, digits, letters from keywords and escapes, plus
  // form feed and vertical tab, which JSON does not allow as white space.
  const std::string bytes = "{}[]\",:.-+eE0123456789 \\u\ttfnrl/x\f\v";
  auto check = [&](const std::string& text) {
    // Texts the library reads only after Parse's repair are left to the
    // tests above.
    for (size_t i = 0; i + 1 < text.size(); ++i) {
      if (text[i] == '\\' && text[i + 1] == 'u' && text.find("\\ud", i) == i) return;
      if (static_cast<unsigned char>(text[i]) >= 0x80) return;
    }
    const std::optional<Value> want = LibraryReading(text);
    Result<Value> got = Parse(text);
    // The ASSERT stops at the first text where the two sides disagree on acceptance, and prints
    // that text.
    ASSERT_EQ(got.has_value(), want.has_value()) << text;
    if (want) {
      EXPECT_EQ(*got, *want) << text;
    }
  };
  for (const std::string& text : texts) {
    check(text);
    // Every undamaged table text must parse, so an entry cannot pass merely because both sides
    // refuse it.
    ASSERT_TRUE(Parse(text).has_value()) << text;
    for (int round = 0; round < 300; ++round) {
      std::string damaged = text;
      // Each round makes one change at a random position: it drops the byte, doubles it, or
      // replaces it with one drawn from bytes.
      const size_t at = rng() % damaged.size();
      switch (rng() % 3) {
        case 0:
          damaged.erase(at, 1);
          break;
        case 1:
          damaged.insert(at, 1, damaged[at]);
          break;
        default:
          damaged[at] = bytes[rng() % bytes.size()];
      }
      check(damaged);
    }
  }
}

TEST(ParseTest, OnlyJsonWhiteSpaceSeparatesTokens) {
  // Space, tab, line feed and carriage return, and nothing else that C or
  // other languages call white space, stand between tokens.
  const std::string others[] = {"\f", "\v", "\x1c", "\x85", "\xc2\xa0", "\xe2\x80\xa8"};
  for (const std::string& sep : others) {
    // Each separator is tried before a value, after a comma, after and before a colon, after a
    // whole value, and before an object.
    for (const std::string& text : {sep + "1", "[1," + sep + "2]", "{\"a\":" + sep + "1}",
                                    "{\"a\"" + sep + ":1}", "[1]" + sep, sep + "{}"}) {
      EXPECT_FALSE(Parse(text).has_value()) << ::testing::PrintToString(text);
      EXPECT_FALSE(LibraryReading(text).has_value()) << ::testing::PrintToString(text);
    }
  }
  for (const char* sep : {" ", "\t", "\n", "\r", " \r\n\t"}) {
    EXPECT_TRUE(Parse(std::string("[1,") + sep + "2]").has_value())
        << ::testing::PrintToString(sep);
  }
}

TEST(ParseTest, DepthLimit) {
  // Nesting 1000 deep must parse, while 20000 deep must fail with a message naming the depth
  // limit.
  const std::string ok = std::string(1000, '[') + std::string(1000, ']');
  EXPECT_TRUE(Parse(ok).has_value());
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  Result<Value> v = Parse(deep);
  ASSERT_FALSE(v.has_value());
  EXPECT_NE(v.error().message().find("max depth"), std::string::npos);
}

TEST(ValueTest, FindExactThenCaseInsensitive) {
  // Find tries the exact key first, then the first case-insensitive match in key order. "Name"
  // sorts before "name" by byte, so "NAME" finds "upper".
  Object o;
  o["Name"] = "upper";
  o["name"] = "lower";
  o["Other"] = 1;
  const Value v(o);
  EXPECT_EQ(v.Find("name")->as_string(), "lower");
  EXPECT_EQ(v.Find("Name")->as_string(), "upper");
  EXPECT_EQ(v.Find("NAME")->as_string(), "upper");  // first in key order
  EXPECT_EQ(v.Find("oTHER")->as_int(), 1);
  EXPECT_EQ(v.Find("missing"), nullptr);
  EXPECT_EQ(Value(Array{}).Find("name"), nullptr);

  // FindExact never folds case, and on a non-object both lookups return null.
  EXPECT_EQ(v.FindExact("Name")->as_string(), "upper");
  EXPECT_EQ(v.FindExact("NAME"), nullptr);
  EXPECT_EQ(v.FindExact("other"), nullptr);
  EXPECT_EQ(Value(Array{}).FindExact("name"), nullptr);
}

TEST(ValueTest, UnsignedConstructorsAndNumbers) {
  // Unsigned values that fit int64 become kInt; only 2^63 and above become kUint, and number()
  // works on either.
  EXPECT_EQ(Value(5ul).kind(), Value::Kind::kInt);
  EXPECT_EQ(Value(9223372036854775807ull).kind(), Value::Kind::kInt);
  EXPECT_EQ(Value(9223372036854775808ull).kind(), Value::Kind::kUint);
  EXPECT_EQ(Value(4000000000u).as_int(), 4000000000);
  EXPECT_TRUE(Value(1.5).is_number());
  EXPECT_TRUE(Value(9223372036854775808ull).is_number());
  EXPECT_FALSE(Value("1").is_number());
  EXPECT_EQ(Value(-3).number(), -3.0);
}

// The arguments object of the reader tests: every kind the readers meet.
Value Args() {
  // The object covers numbers, number-like strings, bool words, lists, null and an object. bigint
  // is 2^53 + 1, a value a double cannot hold.
  Result<Value> v = Parse(R"({
    "num": 2.9, "neg": -0.5, "int": 7, "bigint": 9007199254740993,
    "huge_uint": 18446744073709551615, "huge": 1e300, "minus_huge": -1e300,
    "dec": "5000", "frac": "2.5", "exp": "1e3", "plus": "+4", "dot": ".5",
    "blank": " 5", "abc": "abc", "nan": "NaN", "inf": "Inf", "hex": "0x10",
    "over": "1e400", "under": "1e-400", "denormal": "4.9e-324",
    "max": "1.7976931348623157e308", "past_max": "1.8e308", "lone_dot": ".", "no_exp": "1e",
    "two_dots": "1.2.3", "under_score": "1_000", "empty": "",
    "t": true, "f": false, "zero": 0, "one_num": 1, "tiny": 0.001,
    "w_t": "t", "w_TRUE": "TRUE", "w_True": "True", "w_0": "0", "w_F": "F", "w_yes": "yes",
    "list": ["a", "b"], "mixed": ["a", 1], "empty_list": [], "str_list": "a",
    "null": null, "obj": {}
  })");
  return v.has_value() ? *v : Value();
}

// A record with one field of each kind the reader knows.
struct Sample {
  // s starts as "keep" so that a null member can be seen to leave it alone.
  std::string s = "keep";
  bool b = false;
  double d = 0;
  int64_t i = 0;
  int n = 0;
  uint64_t u = 0;
  int64_t whole = 0;
  std::vector<std::string> list;
};

Status ReadSample(const Value& v, Sample* out,
                  RecordReader::Null null = RecordReader::Null::kEmpty) {
  // Fields are read in this order: s before b and i after it, which the first-failure test depends
  // on.
  RecordReader rd(v, "Sample", null);
  rd.Get("s", &out->s);
  rd.Get("b", &out->b);
  rd.Get("d", &out->d);
  rd.Get("i", &out->i);
  rd.Get("n", &out->n);
  rd.Get("u", &out->u);
  rd.GetWholeNumber("whole", &out->whole);
  rd.Get("list", &out->list);
  return rd.status();
}

TEST(RecordReaderTest, KindsAndTheirErrors) {
  struct Case {
    const char* in;
    const char* err;  // empty: reads
  };
  // The first case fills every field, and the second shows case-insensitive keys and a null inside
  // a list; a null record reads as empty under the default kEmpty. Kind mismatches name only the
  // kind, while number mismatches quote the value, so 3.0 reads as "3" and 1e2 as "100".
  const Case cases[] = {
      {R"({"s":"x","b":true,"d":1.5,"i":-3,"n":7,"u":18446744073709551615,"whole":3.6e3})", ""},
      {R"({"S":"x","LIST":["a",null]})", ""},
      {"null", ""},
      {"[]", "json: cannot unmarshal array into value of type Sample"},
      {"\"x\"", "json: cannot unmarshal string into value of type Sample"},
      {R"({"s":5})", "json: cannot unmarshal number into field Sample.s of type string"},
      {R"({"b":"true"})", "json: cannot unmarshal string into field Sample.b of type bool"},
      {R"({"d":"0.5"})", "json: cannot unmarshal string into field Sample.d of type float64"},
      {R"({"i":1.5})", "json: cannot unmarshal number 1.5 into field Sample.i of type int"},
      {R"({"i":3.0})", "json: cannot unmarshal number 3 into field Sample.i of type int"},
      {R"({"i":1e2})", "json: cannot unmarshal number 100 into field Sample.i of type int"},
      {R"({"i":18446744073709551615})",
       "json: cannot unmarshal number 18446744073709551615 into field Sample.i of type int"},
      {R"({"i":[]})", "json: cannot unmarshal array into field Sample.i of type int"},
      {R"({"n":2147483648})",
       "json: cannot unmarshal number 2147483648 into field Sample.n of type int"},
      {R"({"u":-1})", "json: cannot unmarshal number -1 into field Sample.u of type uint64"},
      {R"({"whole":2.5})", "json: cannot unmarshal number 2.5 into field Sample.whole of type int"},
      {R"({"whole":1e19})",
       "json: cannot unmarshal number 10000000000000000000 into field Sample.whole of type int"},
      {R"({"list":"a"})", "json: cannot unmarshal string into field Sample.list of type []string"},
      {R"({"list":["a",1]})",
       "json: cannot unmarshal number into field Sample.list of type string"},
  };
  for (const Case& c : cases) {
    auto v = Parse(c.in);
    ASSERT_TRUE(v) << c.in;
    Sample r;
    Status st = ReadSample(*v, &r);
    if (*c.err == '\0') {
      EXPECT_TRUE(st) << c.in << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.in;
      EXPECT_EQ(st.error().message(), c.err) << c.in;
    }
  }
}

TEST(RecordReaderTest, ValuesLandInTheirFields) {
  Sample r;
  // The unknown "extra" member is ignored.
  ASSERT_TRUE(
      ReadSample(*Parse(R"({"S":"x","b":true,"d":1.5,"i":-3,"n":7,"u":18446744073709551615,)"
                        R"("whole":3.6e3,"list":["a",null],"extra":{}})"),
                 &r));
  EXPECT_EQ(r.s, "x");  // case-folded name
  EXPECT_TRUE(r.b);
  EXPECT_EQ(r.d, 1.5);
  EXPECT_EQ(r.i, -3);
  EXPECT_EQ(r.n, 7);
  EXPECT_EQ(r.u, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(r.whole, 3600);
  EXPECT_EQ(r.list, (std::vector<std::string>{"a", ""}));

  // The exact name wins over a case-folded one; null leaves the field.
  Sample exact;
  ASSERT_TRUE(ReadSample(*Parse(R"({"S":"upper","s":"lower","b":null})"), &exact));
  EXPECT_EQ(exact.s, "lower");
  Sample kept;
  ASSERT_TRUE(ReadSample(*Parse(R"({"s":null})"), &kept));
  EXPECT_EQ(kept.s, "keep");

  Sample refused;
  Status st = ReadSample(Value(), &refused, RecordReader::Null::kRefused);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "json: cannot unmarshal null into value of type Sample");
}

TEST(RecordReaderTest, TheFirstFailureIsKeptAndLaterFieldsAreNotRead) {
  Sample r;
  // b fails first. d would fail too but is never read, so its error is not the one reported.
  Status st = ReadSample(*Parse(R"({"b":1,"d":"x","i":4,"s":"late"})"), &r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "json: cannot unmarshal number into field Sample.b of type bool");
  // "s" comes first in the decoder and is read; "i" comes after the failure.
  EXPECT_EQ(r.s, "late");
  EXPECT_EQ(r.i, 0);
}

TEST(RecordReaderTest, ParsedFieldsNestedRecordsAndLists) {
  // A failure from this parser shows up wrapped with the record and field name.
  auto parse_digit = [](std::string_view s) -> Result<int> {
    if (s.size() != 1 || s[0] < '0' || s[0] > '9') return Err("not a digit");
    return s[0] - '0';
  };
  auto decode = [&](const Value& v, int* out) -> Status {
    RecordReader rd(v, "Item");
    rd.Parsed("digit", out, parse_digit);
    return rd.status();
  };
  struct Case {
    const char* in;
    const char* err;
  };
  // The first case succeeds on both fields. The rest break one level at a time: the digit parser,
  // the string kind, the nested record's kind, the list's kind, and one list item.
  const Case cases[] = {
      {R"({"one":{"digit":"4"},"all":[{"digit":"1"},{"digit":"2"}]})", ""},
      {R"({"one":{"digit":"x"}})", "json: field Item.digit: not a digit"},
      {R"({"one":{"digit":4}})",
       "json: cannot unmarshal number into field Item.digit: not a JSON string"},
      {R"({"one":[]})", "json: cannot unmarshal array into value of type Item"},
      {R"({"all":{}})", "json: cannot unmarshal object into field Outer.all of type []Item"},
      {R"({"all":[{"digit":"1"},{"digit":"?"}]})", "json: field Item.digit: not a digit"},
  };
  for (const Case& c : cases) {
    auto v = Parse(c.in);
    ASSERT_TRUE(v) << c.in;
    int one = -1;
    // all starts as {9} to show that a failed list is not partly written.
    std::vector<int> all = {9};
    RecordReader rd(*v, "Outer");
    rd.Record("one", &one, decode);
    rd.Records("all", &all, "[]Item", decode);
    if (*c.err == '\0') {
      ASSERT_TRUE(rd.ok()) << c.in << ": " << rd.status().error().message();
      EXPECT_EQ(one, 4);
      EXPECT_EQ(all, (std::vector<int>{1, 2}));
    } else {
      ASSERT_FALSE(rd.ok()) << c.in;
      EXPECT_EQ(rd.status().error().message(), c.err) << c.in;
      // A list that fails part way keeps what the field held.
      EXPECT_EQ(all, std::vector<int>{9}) << c.in;
    }
  }

  // IsNull tells an explicit null from an absent member.
  auto v = Parse(R"({"gone":null})");
  // IsNull looks up through Find, so "GONE" finds the member, yet Member still hides it because it
  // is null.
  RecordReader rd(*v, "Outer");
  EXPECT_TRUE(rd.IsNull("gone"));
  EXPECT_TRUE(rd.IsNull("GONE"));
  EXPECT_FALSE(rd.IsNull("absent"));
  EXPECT_EQ(rd.Member("gone"), nullptr);
}

TEST(ArgReadersTest, Number) {
  const Value args = Args();
  // Args() yields a null Value if its text fails to parse, so this guards every case below.
  ASSERT_TRUE(args.is_object());
  // Strings pass only in the decimal grammar: signs, a leading point and exponents are fine, while
  // blanks, words, hex and malformed forms give nullopt. "under" flushes to 0, while "over" and
  // "past_max" overflow.
  struct Case {
    const char* name;
    std::optional<double> want;
  } cases[] = {
      {"num", 2.9},
      {"int", 7},
      {"dec", 5000},
      {"frac", 2.5},
      {"exp", 1000},
      {"plus", 4},
      {"dot", 0.5},
      {"huge", 1e300},
      {"under", 0},
      {"denormal", 5e-324},
      {"max", 1.7976931348623157e308},
      {"blank", std::nullopt},
      {"abc", std::nullopt},
      {"nan", std::nullopt},
      {"inf", std::nullopt},
      {"hex", std::nullopt},
      {"over", std::nullopt},
      {"empty", std::nullopt},
      {"past_max", std::nullopt},
      {"lone_dot", std::nullopt},
      {"no_exp", std::nullopt},
      {"two_dots", std::nullopt},
      {"under_score", std::nullopt},
      {"t", std::nullopt},
      {"null", std::nullopt},
      {"list", std::nullopt},
      {"missing", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ArgNumber(args, c.name), c.want) << c.name;
  // A non-object holds no members, so these lookups return nullopt.
  EXPECT_EQ(ArgNumber(Value(Array{1}), "0"), std::nullopt);
  EXPECT_EQ(ArgNumber(Value("x"), "x"), std::nullopt);
}

TEST(ArgReadersTest, Int) {
  const Value args = Args();
  // Non-integers truncate toward zero and saturate at the int64 bounds; "f" is a bool, which
  // ArgNumber refuses.
  struct Case {
    const char* name;
    std::optional<int64_t> want;
  } cases[] = {
      {"num", 2},
      {"neg", 0},
      {"int", 7},
      {"bigint", 9007199254740993},  // not rounded through a double
      {"huge_uint", std::numeric_limits<int64_t>::max()},
      {"huge", std::numeric_limits<int64_t>::max()},
      {"minus_huge", std::numeric_limits<int64_t>::min()},
      {"frac", 2},
      {"dec", 5000},
      {"nan", std::nullopt},
      {"abc", std::nullopt},
      {"f", std::nullopt},
      {"missing", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ArgInt(args, c.name), c.want) << c.name;
}

TEST(ArgReadersTest, Bool) {
  const Value args = Args();
  // Any nonzero number reads as true, including 0.001 and -0.5; a numeric string such as "5000" is
  // not a bool word.
  struct Case {
    const char* name;
    std::optional<bool> want;
  } cases[] = {
      {"t", true},           {"f", false},
      {"zero", false},       {"one_num", true},
      {"tiny", true},        {"neg", true},
      {"w_t", true},         {"w_TRUE", true},
      {"w_True", true},      {"w_0", false},
      {"w_F", false},        {"w_yes", std::nullopt},
      {"dec", std::nullopt}, {"null", std::nullopt},
      {"obj", std::nullopt}, {"missing", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ArgBool(args, c.name), c.want) << c.name;
}

TEST(ArgReadersTest, StringAndList) {
  const Value args = Args();
  EXPECT_EQ(ArgString(args, "abc"), "abc");
  EXPECT_EQ(ArgString(args, "empty"), "");
  EXPECT_EQ(ArgString(args, "int"), std::nullopt);
  // Argument names must match exactly, unlike record fields.
  EXPECT_EQ(ArgString(args, "ABC"), std::nullopt);  // names match exactly
  EXPECT_EQ(ArgStringList(args, "list"), (std::vector<std::string>{"a", "b"}));
  // An empty array is a present, empty list.
  EXPECT_EQ(ArgStringList(args, "empty_list"), std::vector<std::string>{});
  EXPECT_EQ(ArgStringList(args, "mixed"), std::nullopt);
  EXPECT_EQ(ArgStringList(args, "str_list"), std::nullopt);
  EXPECT_EQ(ArgStringList(args, "missing"), std::nullopt);
}

TEST(TruncateToInt64Test, SaturatesAndRefusesNonFinite) {
  // Both bounds sit at 2^63: a double equal to it saturates to max, and -2^63 is exactly min.
  struct Case {
    double in;
    std::optional<int64_t> want;
  } cases[] = {
      {2.9, 2},
      {-2.9, -2},
      {-0.5, 0},
      {9.3e18, std::numeric_limits<int64_t>::max()},
      {9223372036854775808.0, std::numeric_limits<int64_t>::max()},
      {-9223372036854775808.0, std::numeric_limits<int64_t>::min()},
      {-1e300, std::numeric_limits<int64_t>::min()},
      {std::nan(""), std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(TruncateToInt64(c.in), c.want) << c.in;
}

TEST(ParseBoolWordTest, GoWords) {
  for (const char* s : {"1", "t", "T", "TRUE", "true", "True"})
    EXPECT_EQ(ParseBoolWord(s), true) << s;
  for (const char* s : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(ParseBoolWord(s), false) << s;
  }
  // Case variants outside the list, blank text, a leading space and other words are all refused.
  for (const char* s : {"", "yes", "tRUE", "on", " true", "2"}) {
    EXPECT_EQ(ParseBoolWord(s), std::nullopt) << s;
  }
}

}  // namespace
}  // namespace qv::json
