#include "proxy/knowledge/fingerprint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::knowledge {
namespace {

using Words = std::vector<std::string>;

TEST(ElementFingerprintTest, GoldenAndNormalisation) {
  // printf '%s' 'button|save changes|main form' | sha256sum
  const std::string golden = "321e06721cdc3240829e567c4c3c19f9dfc6df2e02b10fc6e9e8c454fdb198d1";
  EXPECT_EQ(ComputeElementFingerprint("button", "save changes", "main form"), golden);
  // Letter case and any white space (Unicode spaces included) do not count.
  EXPECT_EQ(ComputeElementFingerprint(" Button", "  Save \t\n Changes  ", "Main\u00a0\u2003Form"),
            golden);
  EXPECT_NE(ComputeElementFingerprint("button", "save change", "main form"), golden);

  // Only the first 2048 bytes of a field count.
  std::string base(2048, 'a');
  EXPECT_EQ(ComputeElementFingerprint("button", base + "X", ""),
            ComputeElementFingerprint("button", base + "Y", ""));
  EXPECT_NE(ComputeElementFingerprint("button", base.substr(1) + "X", ""),
            ComputeElementFingerprint("button", base.substr(1) + "Y", ""));

  // printf '%s' '||' | sha256sum
  EXPECT_EQ(ComputeElementFingerprint("", "", ""),
            "565d240f5343e625ae579a4d45a770f1f02c6368b5ed4d06da4fbe6f47c28866");
}

TEST(ElementFingerprintTest, NormaliseFieldLowersUnicode) {
  EXPECT_EQ(NormalizeElementField("  \u00c4RGER\u00a0Knopf  \u0416 "), "\u00e4rger knopf \u0436");
  EXPECT_EQ(NormalizeElementField(""), "");
  EXPECT_EQ(NormalizeElementField(" \t "), "");
}

TEST(BugFingerprintTest, Golden) {
  const std::string desc = "Semantic Summary: the \"Total\" column shows \"NaN\"";
  EXPECT_EQ(ExtractSymptomTerms(desc), (Words{"nan", "total"}));
  // printf '%s' 'semantic|/orders/{id}|nan,total' | sha256sum
  EXPECT_EQ(ComputeFingerprint("semantic", "https://shop.test/orders/12", desc),
            "242bd1233afc0527c6a96d6fe9fa227d9912978350b74c4eedb865670321096d");
  // The prefix in any case, the type trimmed and lower-cased, another id on
  // the same route: the same fingerprint.
  EXPECT_EQ(ComputeFingerprint(" SEMANTIC ", "/orders/57?x=1",
                               "  sEmAnTiC sUmMaRy:the \"total\" shows \"NaN\""),
            "242bd1233afc0527c6a96d6fe9fa227d9912978350b74c4eedb865670321096d");
  EXPECT_NE(ComputeFingerprint("semantic", "/customers/12", desc),
            "242bd1233afc0527c6a96d6fe9fa227d9912978350b74c4eedb865670321096d");

  // Without quotes the content words, sorted; an empty URL reads "/".
  // printf '%s' 'console_error|/|button,checkout,freezes' | sha256sum
  EXPECT_EQ(ComputeFingerprint("console_error", "", "Checkout button freezes"),
            "0b25c175ccfe19d4c7fd886ed1cb3735ba0b575352c2a7d6cd8228e9f4875882");
}

TEST(SymptomTermsTest, QuotedTerms) {
  struct Case {
    std::string text;
    Words want;
  };
  const std::string forty(40, 'a');
  const std::string forty_one(41, 'a');
  const Case cases[] = {
      {"\"Order 123 failed\" appears", {"order 123 failed"}},
      {"\"x\" is too short", {}},
      {"\"  ab  \"", {"ab"}},
      {"\"" + forty + "\"", {forty}},
      // More than 40 characters between the quotes: no term, and the scan
      // goes on after the opening quote.
      {"\"" + forty_one + "\"", {}},
      {"\u201cPay Now\u201d and \u2018Cancel\u2019", {"pay now", "cancel"}},
      // A closing curly quote opens nothing.
      {"\u201dnot\u201d", {}},
      // Apostrophes pair with each other, possessives included.
      {"the user's name isn't saved", {"s name isn"}},
      {"'one' \"two\" 'three'", {"one", "two", "three"}},
  };
  for (const Case& c : cases) EXPECT_EQ(FindQuotedTerms(c.text), c.want) << c.text;

  std::string many;
  for (int i = 0; i < 15; ++i) many += "\"t" + std::to_string(i + 10) + "\" ";
  EXPECT_EQ(FindQuotedTerms(many).size(), 12u);
}

TEST(SymptomTermsTest, ContentWords) {
  EXPECT_EQ(ContentWords("The checkout Button freezes forever on the data error page; button!"),
            (Words{"checkout", "button", "freezes", "forever"}));
  // Digits separate words; words need 4 bytes; Latin letters beyond ASCII
  // and Arabic letters are word characters.
  EXPECT_EQ(ContentWords("abc1defg x2 Überweisung \u0645\u0631\u062d\u0628\u0627"),
            (Words{"defg", "\u00fcberweisung", "\u0645\u0631\u062d\u0628\u0627"}));
  EXPECT_EQ(ContentWords("alpha bravo charlie delta echoo foxtrot golf hotel india juliet"),
            (Words{"alpha", "bravo", "charlie", "delta", "echoo", "foxtrot", "golf", "hotel"}));
  // Stop words never count.
  EXPECT_EQ(ContentWords("data error page value values message validation"), Words{});
  // Terms are the sorted content words when nothing is quoted.
  EXPECT_EQ(ExtractSymptomTerms("zeta alpha gamma"), (Words{"alpha", "gamma", "zeta"}));
}

TEST(SymptomSignalsTest, DigitRunsFoldInQuotedSignals) {
  EXPECT_EQ(FoldDigitRuns("a12b3-"), "a{n}b{n}-");
  SymptomSignals s = ExtractSymptomSignals("\"Order 123 failed\" then \"Order 9 failed\" now");
  EXPECT_EQ(s.quoted, (Words{"order {n} failed"}));
  EXPECT_EQ(s.words, (Words{"failed", "order"}));  // "then" is a stop word
  EXPECT_EQ(ExtractSymptomTerms("\"Order 123 failed\""), (Words{"order 123 failed"}));
  EXPECT_NE(ComputeFingerprint("semantic", "/o", "\"Order 123 failed\""),
            ComputeFingerprint("semantic", "/o", "\"Order 456 failed\""));
}

TEST(SymptomsOverlapTest, Table) {
  auto words = [](Words w) { return SymptomSignals{{}, std::move(w)}; };
  auto quoted = [](Words q) { return SymptomSignals{std::move(q), {"shared"}}; };
  struct Case {
    SymptomSignals a, b;
    bool want;
  };
  const Case cases[] = {
      {words({"checkout", "button", "freezes"}),
       words({"checkout", "button", "spinner", "forever"}), true},  // 2 of 5
      {words({"checkout", "freezes"}), words({"payment", "spinner", "forever"}), false},
      // Exactly the threshold: 3 shared of 10 distinct.
      {words({"s1", "s2", "s3", "a1", "a2", "a3", "a4"}),
       words({"s1", "s2", "s3", "b1", "b2", "b3"}), true},
      {words({"s1", "s2", "a1", "a2", "a3", "a4", "a5"}), words({"s1", "s2", "b1", "b2", "b3"}),
       false},
      {words({}), words({}), false},
      {quoted({"order {n} failed"}), quoted({"x", "order {n} failed"}), true},
      {quoted({"a"}), quoted({"b"}), false},
      // Quotes on one side only never overlap, whatever the words.
      {quoted({"a"}), words({"shared"}), false},
      {words({"shared"}), quoted({"a"}), false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(SymptomsOverlap(cases[i].a, cases[i].b, 0.3), cases[i].want) << "case " << i;
  }
}

}  // namespace
}  // namespace qv::knowledge
