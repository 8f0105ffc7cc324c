/*
 * Checks FlagSet against the command-line behaviour the header promises: flag syntax, where
 * parsing stops, error texts, help, the set/changed bookkeeping, bound variables, the listing
 * text, and the number-text helpers. Most tests are tables of cases run in a loop. Each case
 * builds a fresh Flags, so values set by one case never reach the next. Output tests send the
 * FlagSet's output to an in-memory stream so the exact printed text can be compared.
 */
#include "proxy/lib/flag/flag.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace qv::flag {
namespace {

using namespace std::chrono_literals;

// The flags of the cases below; every test builds its own set.
struct Flags {
  // fs is declared before the pointer members on purpose: members are initialized in declaration
  // order, so the set exists before the initializers below define flags in it.
  FlagSet fs{"prog"};
  bool* v = fs.Bool("v", false, "verbose");
  bool* stdio = fs.Bool("stdio", false, "serve on stdio");
  std::string* label = fs.String("label", "host", "machine label");
  int* port = fs.Int("port", 9100, "port");
  int64_t* big = fs.Int64("big", 0, "big number");
  std::chrono::nanoseconds* wait = fs.Duration("wait", 0s, "how long");
  double* ratio = fs.Float64("ratio", 0, "ratio");
};

// One table row: the arguments, the exact error text expected (empty for success), the arguments
// expected to be left over, and optional checks on the parsed values.
struct Case {
  std::vector<std::string> args;
  std::string error;  // "" for success
  std::vector<std::string> rest;
  // Checks on the flags after a successful parse.
  std::function<void(const Flags&)> check;
};

TEST(FlagSetTest, ParsesLikeTheFlagsUsersKnow) {
  const Case cases[] = {
      {{"--stdio"}, "", {}, [](const Flags& f) { EXPECT_TRUE(*f.stdio); }},
      {{"-stdio"}, "", {}, [](const Flags& f) { EXPECT_TRUE(*f.stdio); }},
      {{"--label=a=b", "-port", "80"},
       "",
       {},
       [](const Flags& f) {
         // Only the first "=" splits name from value, so "--label=a=b" gives the value "a=b".
         EXPECT_EQ(*f.label, "a=b");
         EXPECT_EQ(*f.port, 80);
       }},
      {{"--label", "x", "--label=y"}, "", {}, [](const Flags& f) { EXPECT_EQ(*f.label, "y"); }},
      // A non-boolean takes the next argument even when it looks like a flag.
      {{"-label", "-v"},
       "",
       {},
       [](const Flags& f) {
         // The argument after a non-boolean is always its value, so "-v" ends up as the label and
         // the boolean v is never touched.
         EXPECT_EQ(*f.label, "-v");
         EXPECT_FALSE(*f.v);
       }},
      {{"-label="}, "", {}, [](const Flags& f) { EXPECT_EQ(*f.label, ""); }},
      // Booleans: "-v false" sets v and leaves "false" as an argument.
      {{"-v", "false"}, "", {"false"}, [](const Flags& f) { EXPECT_TRUE(*f.v); }},
      {{"-v=false"}, "", {}, [](const Flags& f) { EXPECT_FALSE(*f.v); }},
      {{"-v=T", "--stdio=0"},
       "",
       {},
       [](const Flags& f) {
         // These cases accept "T" as true and "0" as false; the next case shows that "yes" is
         // rejected.
         EXPECT_TRUE(*f.v);
         EXPECT_FALSE(*f.stdio);
       }},
      {{"-v=yes"}, R"(invalid boolean value "yes" for -v: parse error)", {}, nullptr},
      // Parsing stops at the first non-flag, at "--", and at "-" alone.
      {{"-v", "run", "-stdio"},
       "",
       {"run", "-stdio"},
       [](const Flags& f) { EXPECT_FALSE(*f.stdio); }},
      {{"-v", "--", "-stdio"}, "", {"-stdio"}, [](const Flags& f) { EXPECT_FALSE(*f.stdio); }},
      {{"-", "-v"}, "", {"-", "-v"}, [](const Flags& f) { EXPECT_FALSE(*f.v); }},
      {{}, "", {}, nullptr},
      // Errors, with their texts.
      {{"-port"}, "flag needs an argument: -port", {}, nullptr},
      {{"--nope"}, "flag provided but not defined: -nope", {}, nullptr},
      {{"-nope=1"}, "flag provided but not defined: -nope", {}, nullptr},
      {{"-port", "x80"}, R"(invalid value "x80" for flag -port: parse error)", {}, nullptr},
      {{"-port=99999999999"},
       R"(invalid value "99999999999" for flag -port: value out of range)",
       {},
       nullptr},
      {{"---v"}, "bad flag syntax: ---v", {}, nullptr},
      {{"-=v"}, "bad flag syntax: -=v", {}, nullptr},
      {{"--=v"}, "bad flag syntax: --=v", {}, nullptr},
      {{"-wait", "1x"}, R"(invalid value "1x" for flag -wait: parse error)", {}, nullptr},
      {{"-ratio=abc"}, R"(invalid value "abc" for flag -ratio: parse error)", {}, nullptr},
      {{"-ratio=1e999"},
       R"(invalid value "1e999" for flag -ratio: value out of range)",
       {},
       nullptr},
      {{"-label", "\"q\"\n", "-port", "1\t"},
       "invalid value \"1\\t\" for flag -port: parse error",
       {},
       nullptr},
      // Numbers: base prefixes, signs, separators; durations; floats.
      {{"-port=0x1F", "-big=-9223372036854775808"},
       "",
       {},
       [](const Flags& f) {
         // "0x1F" is 1*16+15 = 31. INT64_MIN is accepted because the minus sign is read along with
         // the digits.
         EXPECT_EQ(*f.port, 31);
         EXPECT_EQ(*f.big, INT64_MIN);
       }},
      {{"-big=1_000", "-port=0o17", "-wait=1h2m3.5s", "-ratio=0x1p-2"},
       "",
       {},
       [](const Flags& f) {
         EXPECT_EQ(*f.big, 1000);
         EXPECT_EQ(*f.port, 15);
         // "1h2m3.5s" adds up to 3600 s + 120 s + 3.5 s.
         EXPECT_EQ(*f.wait, 1h + 2min + 3500ms);
         // "0x1p-2" is a hexadecimal float: 1 times 2 to the power -2, which is 0.25.
         EXPECT_EQ(*f.ratio, 0.25);
       }},
  };
  for (const Case& c : cases) {
    std::string joined;
    // Brackets around each argument make empty strings, spaces and newlines visible in the failure
    // trace.
    for (const std::string& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    Flags f;
    Status st = f.fs.Parse(c.args);
    // Parsed() must be true after a failed parse as well as after a successful one.
    EXPECT_TRUE(f.fs.Parsed());
    if (c.error.empty()) {
      ASSERT_TRUE(st.has_value()) << st.error().message();
      EXPECT_EQ(f.fs.Args(), c.rest);
      if (c.check) c.check(f);
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.error);
      // An ordinary error must never compare equal to the help sentinel, since HandleParseError
      // gives exit status 0 for help.
      EXPECT_FALSE(Is(st.error(), kErrHelp));
    }
  }
}

TEST(FlagSetTest, HelpIsItsOwnResultUnlessDefined) {
  // "--help=1" counts as help too: the name before "=" is what is checked.
  for (const char* arg : {"-h", "--h", "-help", "--help", "--help=1"}) {
    Flags f;
    Status st = f.fs.Parse(std::vector<std::string>{"-v", arg, "-stdio"});
    ASSERT_FALSE(st.has_value()) << arg;
    EXPECT_TRUE(Is(st.error(), kErrHelp)) << arg;
    // Flags before the help flag are applied, but parsing stops there, so the later "-stdio" stays
    // false.
    EXPECT_TRUE(*f.v);
    EXPECT_FALSE(*f.stdio);
  }
  // A program that defines -h gets its flag.
  FlagSet fs("prog");
  bool* h = fs.Bool("h", false, "hosts");
  ASSERT_TRUE(fs.Parse(std::vector<std::string>{"-h"}).has_value());
  EXPECT_TRUE(*h);
  // With h defined, "-help" is an undefined flag; only failure is checked, not which error comes
  // back.
  EXPECT_FALSE(fs.Parse(std::vector<std::string>{"-help"}).has_value());
}

TEST(FlagSetTest, ChangedVisitLookupSet) {
  Flags f;
  ASSERT_TRUE(f.fs.Parse(std::vector<std::string>{"-port=9100", "-v"}).has_value());
  // Given with its default value still counts as given.
  EXPECT_TRUE(f.fs.Changed("port"));
  EXPECT_TRUE(f.fs.Changed("v"));
  EXPECT_FALSE(f.fs.Changed("label"));
  EXPECT_FALSE(f.fs.Changed("nope"));

  std::vector<std::string> set;
  f.fs.Visit([&](const Flag& fl) { set.push_back(fl.name); });
  // Visit reports only flags that were set, in name order, not in the order they appeared on the
  // command line.
  EXPECT_EQ(set, (std::vector<std::string>{"port", "v"}));
  std::vector<std::string> all;
  f.fs.VisitAll([&](const Flag& fl) { all.push_back(fl.name); });
  // All seven flags of Flags, sorted by name.
  EXPECT_EQ(all, (std::vector<std::string>{"big", "label", "port", "ratio", "stdio", "v", "wait"}));

  const Flag* label = f.fs.Lookup("label");
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->def_value, "host");
  EXPECT_EQ(label->usage, "machine label");
  EXPECT_EQ(f.fs.Lookup("missing"), nullptr);

  ASSERT_TRUE(f.fs.Set("label", "other").has_value());
  EXPECT_EQ(*f.label, "other");
  EXPECT_EQ(label->value->String(), "other");
  // Set changes the current value but not def_value, which was fixed when the flag was defined.
  EXPECT_EQ(label->def_value, "host");
  EXPECT_TRUE(f.fs.Changed("label"));
  EXPECT_EQ(f.fs.Set("zzz", "1").error().message(), "no such flag -zzz");
  // Set passes on the value's own error text without the "invalid value ... for flag" wrapping
  // that Parse adds.
  EXPECT_EQ(f.fs.Set("port", "q").error().message(), "parse error");
  EXPECT_EQ(f.fs.Arg(0), "");
  EXPECT_EQ(f.fs.NArg(), 0u);
}

TEST(FlagSetTest, BoundVariables) {
  FlagSet fs("prog");
  std::string dir = "unchanged";
  bool quiet = true;
  int n = 5;
  std::chrono::nanoseconds d{};
  fs.StringVar(&dir, "data-dir", "./data", "data folder");
  fs.BoolVar(&quiet, "quiet", false, "quiet");
  fs.IntVar(&n, "n", 3, "count");
  fs.DurationVar(&d, "timeout", 30s, "timeout");
  // Definition sets the defaults.
  EXPECT_EQ(dir, "./data");
  EXPECT_FALSE(quiet);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(d, 30s);
  ASSERT_TRUE(fs.Parse(std::vector<std::string>{"--data-dir", "/tmp/x", "--quiet", "-n=-2",
                                                "--timeout=-1.5m", "tail"})
                  .has_value());
  EXPECT_EQ(dir, "/tmp/x");
  EXPECT_TRUE(quiet);
  EXPECT_EQ(n, -2);
  // "-1.5m" is minus 1.5 times 60 s, which is -90 s.
  EXPECT_EQ(d, -90s);
  EXPECT_EQ(fs.Args(), std::vector<std::string>{"tail"});
}

TEST(FlagSetTest, PrintDefaultsGolden) {
  FlagSet fs("prog");
  // Golden listing. A one-letter boolean keeps its usage on the same line after a tab; longer
  // names put the usage on a new line indented "    \t".
  fs.Bool("A", false, "for bootstrapping, allow 'any' type");
  fs.Bool("Alongflagname", false, "disable bounds checking");
  fs.Bool("C", true, "a boolean defaulting to true");
  // The back-quoted word "path" becomes the type word and loses its quotes in the usage text.
  fs.String("D", "", "set relative `path` for local imports");
  // "0" is not the zero value of a string, so its default is shown, double-quoted.
  fs.String("E", "0", "issue 23543");
  fs.Float64("F", 2.7, "a non-zero `number`");
  fs.Float64("G", 0, "a float that defaults to zero");
  // Each line of a multi-line usage gets the same "    \t" indent.
  fs.String("M", "", "a multiline\nhelp\nstring");
  fs.Int("N", 27, "a non-zero int");
  fs.Bool("O", true, "a flag\nmultiline help string");
  fs.Int("Z", 0, "an int that defaults to zero");
  // A back-quoted word replaces the type word "duration". Its zero default is left out.
  fs.Duration("maxT", 0s, "set `timeout` for dial");
  fs.Duration("poll", 1500ms, "poll interval");
  fs.Int64("big", 1000000, "a big one");
  // Quotes inside a string default are escaped in the listing.
  fs.String("label", "my \"host\"", "Machine label");
  // An empty usage still produces the indented second line, here holding nothing after the tab.
  fs.Bool("test-token-from-env", false, "");
  // A one-letter flag that has a type word is listed on two lines, like a long name.
  fs.String("q", "", "one letter with a type");
  // 1e6 has decimal exponent 6, so FormatFloat prints it as "1e+06".
  fs.Float64("huge", 1e6, "exponent form");
  const std::string want =
      "  -A\tfor bootstrapping, allow 'any' type\n"
      "  -Alongflagname\n"
      "    \tdisable bounds checking\n"
      "  -C\ta boolean defaulting to true (default true)\n"
      "  -D path\n"
      "    \tset relative path for local imports\n"
      "  -E string\n"
      "    \tissue 23543 (default \"0\")\n"
      "  -F number\n"
      "    \ta non-zero number (default 2.7)\n"
      "  -G float\n"
      "    \ta float that defaults to zero\n"
      "  -M string\n"
      "    \ta multiline\n"
      "    \thelp\n"
      "    \tstring\n"
      "  -N int\n"
      "    \ta non-zero int (default 27)\n"
      "  -O\ta flag\n"
      "    \tmultiline help string (default true)\n"
      "  -Z int\n"
      "    \tan int that defaults to zero\n"
      "  -big int\n"
      "    \ta big one (default 1000000)\n"
      "  -huge float\n"
      "    \texponent form (default 1e+06)\n"
      "  -label string\n"
      "    \tMachine label (default \"my \\\"host\\\"\")\n"
      "  -maxT timeout\n"
      "    \tset timeout for dial\n"
      "  -poll duration\n"
      "    \tpoll interval (default 1.5s)\n"
      "  -q string\n"
      "    \tone letter with a type\n"
      "  -test-token-from-env\n"
      "    \t\n";
  EXPECT_EQ(fs.Defaults(), want);
}

// Runs fn against a POSIX open_memstream stream and returns everything written to it. buf and len
// are only final after fclose, and the buffer must be freed by the caller, which here is this
// function.
std::string Capture(const std::function<void(std::FILE*)>& fn) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* mem = open_memstream(&buf, &len);
  fn(mem);
  std::fclose(mem);
  std::string out(buf, len);
  std::free(buf);
  return out;
}

TEST(FlagSetTest, UsageAndParseErrorHandling) {
  std::string out = Capture([](std::FILE* f) {
    FlagSet fs("prog");
    fs.SetOutput(f);
    fs.Bool("v", false, "verbose");
    Status st = fs.Parse(std::vector<std::string>{"-x"});
    // The undefined-flag error prints its message line and then the usage, and gives exit status
    // 2. Help prints only the usage and gives 0.
    EXPECT_EQ(fs.HandleParseError(st.error()), 2);
    st = fs.Parse(std::vector<std::string>{"--help"});
    EXPECT_EQ(fs.HandleParseError(st.error()), 0);
  });
  EXPECT_EQ(out,
            "flag provided but not defined: -x\n"
            "Usage of prog:\n"
            "  -v\tverbose\n"
            "Usage of prog:\n"
            "  -v\tverbose\n");

  out = Capture([](std::FILE* f) {
    // A FlagSet with no name uses the header "Usage:" instead of "Usage of <name>:".
    FlagSet fs;
    fs.SetOutput(f);
    fs.Int("n", 0, "count");
    fs.Usage();
    // The replacement printer captures fs by reference, so it must not run after fs is gone.
    // HandleParseError below calls it in place of the default usage.
    fs.SetUsage([f, &fs] {
      std::fputs("custom\nFlags:\n", f);
      fs.PrintDefaults();
    });
    Status st = fs.Parse(std::vector<std::string>{"-n"});
    EXPECT_EQ(fs.HandleParseError(st.error()), 2);
  });
  EXPECT_EQ(out,
            "Usage:\n"
            "  -n int\n"
            "    \tcount\n"
            "flag needs an argument: -n\n"
            "custom\nFlags:\n"
            "  -n int\n"
            "    \tcount\n");
}

// The abort message starts with the set's name, which is "prog" here.
TEST(FlagSetDeathTest, RedefinitionAborts) {
  EXPECT_DEATH(
      {
        FlagSet fs("prog");
        fs.Bool("v", false, "");
        fs.Int("v", 0, "");
      },
      "prog flag redefined: v");
}

TEST(NumberTextTest, ParseInt) {
  struct C {
    const char* in;
    // nullopt means the parse must fail with the text in err.
    std::optional<int64_t> want;  // nullopt: error
    const char* err;
  };
  const C cases[] = {
      {"0", 0, ""},
      {"-0", 0, ""},
      {"+12", 12, ""},
      {"017", 15, ""},
      {"0b101", 5, ""},
      {"0X1f", 31, ""},
      {"0o777", 511, ""},
      {"1_000_000", 1000000, ""},
      {"0x_1f", 31, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775808", std::nullopt, "value out of range"},
      {"99999999999999999999", std::nullopt, "value out of range"},
      {"", std::nullopt, "parse error"},
      {"-", std::nullopt, "parse error"},
      {"08", std::nullopt, "parse error"},
      {"0x", std::nullopt, "parse error"},
      {"1__0", std::nullopt, "parse error"},
      {"_1", std::nullopt, "parse error"},
      {"1_", std::nullopt, "parse error"},
      {" 1", std::nullopt, "parse error"},
      {"1.0", std::nullopt, "parse error"},
  };
  for (const C& c : cases) {
    Result<int64_t> r = ParseInt(c.in);
    if (c.want) {
      // The streamed message is built only when the assertion fails, that is when r holds an
      // error, so calling r.error() there is valid.
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, *c.want) << c.in;
    } else {
      // Likewise, *r is only evaluated when r unexpectedly holds a value.
      ASSERT_FALSE(r.has_value()) << c.in << " gave " << *r;
      EXPECT_EQ(r.error().message(), c.err) << c.in;
    }
  }
}

TEST(NumberTextTest, ParseFloat) {
  struct C {
    const char* in;
    std::optional<double> want;
    const char* err;
  };
  const C cases[] = {
      {"1", 1, ""},
      {"-2.5", -2.5, ""},
      {"1e3", 1000, ""},
      {".5", 0.5, ""},
      {"5.", 5, ""},
      {"1_000.5", 1000.5, ""},
      {"0x1p-2", 0.25, ""},
      {"0X1.8P1", 3, ""},
      {"1e-400", 0, ""},
      {"inf", INFINITY, ""},
      {"-Infinity", -INFINITY, ""},
      {"1e400", std::nullopt, "value out of range"},
      {"", std::nullopt, "parse error"},
      {".", std::nullopt, "parse error"},
      {"1e", std::nullopt, "parse error"},
      {"0x1", std::nullopt, "parse error"},
      {"1.2.3", std::nullopt, "parse error"},
      {"+nan", std::nullopt, "parse error"},
      {"1_", std::nullopt, "parse error"},
      {" 1", std::nullopt, "parse error"},
      {"infx", std::nullopt, "parse error"},
  };
  for (const C& c : cases) {
    Result<double> r = ParseFloat(c.in);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, *c.want) << c.in;
    } else {
      ASSERT_FALSE(r.has_value()) << c.in << " gave " << *r;
      EXPECT_EQ(r.error().message(), c.err) << c.in;
    }
  }
  // NaN is checked separately because NaN never compares equal to itself, so the table's EXPECT_EQ
  // could not match it.
  Result<double> nan = ParseFloat("NaN");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(NumberTextTest, FormatFloat) {
  const std::pair<double, const char*> cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {2.7, "2.7"},
      {0.1, "0.1"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1e21, "1e+21"},
      {-1.5e-7, "-1.5e-07"},
      {1e100, "1e+100"},
      {INFINITY, "+Inf"},
      {-INFINITY, "-Inf"},
      {NAN, "NaN"},
      {100, "100"},
      {12.5, "12.5"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatFloat(d), want) << want;
}

}  // namespace
}  // namespace qv::flag
