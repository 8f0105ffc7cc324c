#include "proxy/internal/policymode/policymode.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::policymode {
namespace {

// The three words as the settings file, a session start and the worker's
// configuration may write them, and what is refused, quoted as written.
TEST(ParseModeTest, ThreeWordsWhateverTheirCaseAndSpacing) {
  struct Case {
    std::string raw;
    Mode mode;
    const char* error;  // "" when it parses
  };
  const Case cases[] = {
      {"off", Mode::kOff, ""},
      {"warn", Mode::kWarn, ""},
      {"enforce", Mode::kEnforce, ""},
      {"ENFORCE", Mode::kEnforce, ""},
      {" Warn\t\n", Mode::kWarn, ""},
      {"oFf", Mode::kOff, ""},
      {"", Mode::kOff, R"(guardrail mode must be one of off/warn/enforce, got "")"},
      {"strict", Mode::kOff, R"(guardrail mode must be one of off/warn/enforce, got "strict")"},
      {"en force", Mode::kOff, R"(guardrail mode must be one of off/warn/enforce, got "en force")"},
      {"warn,enforce", Mode::kOff,
       R"(guardrail mode must be one of off/warn/enforce, got "warn,enforce")"},
      {std::string("off\0", 4), Mode::kOff,
       R"(guardrail mode must be one of off/warn/enforce, got "off\x00")"},
      // Only ASCII letters fold: a dotless capital I is another letter.
      {"\xc4\xb0gnore", Mode::kOff,
       R"(guardrail mode must be one of off/warn/enforce, got "İgnore")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    Result<Mode> got = ParseMode(c.raw, "guardrail mode");
    if (*c.error == 0) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.mode);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// Each mode's name reads back as that mode, so what is written into the
// settings file or sent to the worker is taken back unchanged.
TEST(ParseModeTest, EveryNameReadsBackAsItsMode) {
  for (Mode mode : {Mode::kOff, Mode::kWarn, Mode::kEnforce}) {
    Result<Mode> back = ParseMode(ModeName(mode), "nav scope mode");
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, mode);
  }
  EXPECT_EQ(ModeName(Mode::kOff), "off");
  EXPECT_EQ(ModeName(Mode::kWarn), "warn");
  EXPECT_EQ(ModeName(Mode::kEnforce), "enforce");
}

}  // namespace
}  // namespace qv::policymode
