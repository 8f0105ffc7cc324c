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
      // The apostrophes of contractions and possessives quote nothing...
      {"the user's name isn't saved", {}},
      {"Can't save: it's rejected", {}},
      {"Can\u2019t save: it\u2019s rejected", {}},
      // ...while quotes around a word still do, next to one.
      {"the users' list: 'Save' isn't shown", {"save"}},
      {"'one' \"two\" 'three'", {"one", "two", "three"}},
      {"\u00abPlat\u00ebzh\u00bb \u201eZahlung\u201c \u300c\u652f\u4ed8\u300d",
       {"plat\u00ebzh", "zahlung", "\u652f\u4ed8"}},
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

TEST(SymptomTermsTest, EveryScriptGivesContentWords) {
  // Letters of every script are word characters; text without spaces gives
  // its pairs of neighbouring characters.
  EXPECT_EQ(ContentWords("Кнопка оплаты не работает"),
            (Words{"кнопка", "оплаты", "не", "работает"}));
  EXPECT_EQ(ContentWords("支付按钮"), (Words{"支付", "付按", "按钮"}));
  EXPECT_NE(ExtractSymptomTerms("Кнопка оплаты не работает"),
            ExtractSymptomTerms("Цена в корзине неверная"));
  EXPECT_FALSE(ExtractSymptomTerms("भुगतान बटन काम नहीं करता").empty());
}

TEST(DefectSignalsTest, DigitRunsFoldInQuotedSignals) {
  EXPECT_EQ(FoldDigitRuns("a12b3-"), "a{n}b{n}-");
  DefectSignals s = ExtractDefectSignals("\"Order 123 failed\" then \"Order 9 failed\" now");
  EXPECT_EQ(s.quoted, (Words{"order {n} failed"}));
  EXPECT_EQ(ExtractSymptomTerms("\"Order 123 failed\""), (Words{"order 123 failed"}));
  EXPECT_NE(ComputeFingerprint("semantic", "/o", "\"Order 123 failed\""),
            ComputeFingerprint("semantic", "/o", "\"Order 456 failed\""));
}

TEST(DefectSignalsTest, NumbersThatCarryMeaning) {
  struct Case {
    const char* text;
    Words numbers;
  };
  const Case cases[] = {
      {"HTTP 500 when saving", {"500"}},
      {"Saving returns 404", {"404"}},
      {"a 500 page after saving", {"500"}},
      {"Search shows 3 items", {"3"}},
      {"Cart displays 2 items, not 3", {"2", "3"}},
      // Identifiers fold: a number right after the noun it labels, long
      // numbers, numbers glued to letters, dates and prices.
      {"Order 123 failed", {}},
      {"Order 5 failed", {}},
      {"Order #77 failed", {}},
      {"Invoice 2024001 is blank", {}},
      {"Element e12 and ref f1e5 at 375px", {}},
      {"Shipped on 2026-01-02 for 19.99", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ExtractDefectSignals(c.text).numbers, c.numbers) << c.text;
}

// Cases the rule must hold whatever else it learns: the conservative
// merges, and the separations whose absence cost agents real defects.
TEST(SameDefectTest, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      // The same quoted message, the same console error, ids folded.
      {"Order \"Order 123 failed\" toast", "Toast says \"Order 456 failed\"", true},
      {"Console: \"TypeError: Cannot read properties of undefined (reading 'total')\"",
       "Opening the cart logs \"TypeError: Cannot read properties of undefined (reading "
       "'total')\"",
       true},
      {"Checkout button freezes", "Checkout button freezes", true},
      {"Кнопка оплаты не работает", "Не работает кнопка оплаты", true},
      // Descriptions without Latin words are compared, not lumped together.
      {"Кнопка оплаты не работает", "Цена в корзине неверная", false},
      {"支付按钮不起作用", "购物车中的价格不正确", false},
      // Status codes and counts distinguish.
      {"HTTP 500 when saving the profile", "HTTP 404 when saving the profile", false},
      {"Search shows 3 items", "Search shows 0 items", false},
      // A shared button name is one word among the others.
      {"Clicking \"Save\" does nothing", "Clicking \"Save\" shows a 500 page", false},
      {"Can't save: it's rejected", "Can't save: it's slow", false},
      // The same sentence about another thing.
      {"Price filter ignores the maximum", "Price filter ignores the minimum", false},
      {"CSV export misses the header row", "CSV export misses the last row", false},
      // Nothing to compare is never the same defect.
      {"!!!", "!!!", false},
      {"#12", "#12", false},
  };
  for (const Case& c : cases) {
    DefectSignals a = ExtractDefectSignals(c.a), b = ExtractDefectSignals(c.b);
    EXPECT_EQ(SameDefect(a, b), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(SameDefect(b, a), c.same) << c.b << " / " << c.a;
  }
}

// The words agents use for one thing, and a text quoted once and once not,
// compare alike in either order; what only looks alike does not.
TEST(SameDefectTest, RewordingsOfOneDefect) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"The download button is labelled \"Download {{what}}\"",
       "The download button reads Download {{what}}; the i18n variable is not interpolated", true},
      {"Icon buttons in the toolbar have no accessible name",
       "Toolbar icon buttons are unlabeled for screen readers", true},
      {"Search box accepts input but pressing Enter does nothing",
       "Typing a package name into the search and hitting Enter shows no results", true},
      {"The email field's placeholder reads \"Enter your emial\"",
       "Typo in the email field placeholder: Enter your emial", true},
      {"The Save btn does nothing", "Clicking the Save button has no effect", true},
      {"Le bouton Envoyer ne fait rien", "Cliquer sur le bouton Envoyer n'a aucun effet", true},
      // One denies, the other names a wrong outcome.
      {"Delete button does nothing", "Delete button deletes the wrong row", false},
      // Opposites.
      {"Birthdate field accepts a date in the future", "Birthdate field rejects dates before 1970",
       false},
      // Another control with the same failure.
      {"زر البحث لا يفعل شيئا", "زر الحفظ لا يفعل شيئا", false},
      {"The Save btn does nothing", "The Cancel btn does nothing", false},
      // A placeholder is a mark of its own, not any word.
      {"Variable {{count}} is shown raw in the cart summary",
       "The cart summary uses a font that is too small", false},
  };
  for (const Case& c : cases) {
    DefectSignals a = ExtractDefectSignals(c.a), b = ExtractDefectSignals(c.b);
    EXPECT_EQ(SameDefect(a, b), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(SameDefect(b, a), c.same) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace qv::knowledge

namespace qv::knowledge {
namespace {

// Each rule of the comparison has a pair that it alone decides: without
// the rule the pair would be judged the other way. A rule removed from the
// code fails its own row.
TEST(SameDefectTest, EachRuleDecidesAPairOfItsOwn) {
  struct Case {
    const char* rule;
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"another operation", "Clicking Execute on GET /posts/{id} shows \"Failed to fetch\"",
       "Pressing Execute for DELETE /posts/{id} ends in \"Failed to fetch\"", false},
      {"another route", "Execute on GET /posts fails with \"Failed to fetch\"",
       "After pressing Execute, the GET /users request fails: \"Failed to fetch\"", false},
      {"the state a filter is named by", "The Active filter shows completed todos",
       "The Completed filter shows active todos", false},
      {"opposite states", "The Commit button is disabled after typing a commit title",
       "Typing a commit title leaves the Commit button enabled", false},
      {"other counts", "Search shows 3 results for a two-letter query",
       "For a two-letter query the search lists 5 results", false},
      {"another named control", "The Star button on the repository header does not respond",
       "Clicking Watch in the header of the repository has no effect", false},
      {"another quoted name", "Pressing 'Save' on the profile form has no effect",
       "Nothing happens on the profile form after clicking 'Delete'", false},
      {"another quoted message",
       "Saving the profile shows \"Something went wrong, try again later\" in a toast",
       "Saving the profile shows the toast \"Your session has expired, sign in again\"", false},
      {"another property", "The close icon is misaligned in the dialog header",
       "The dialog header shows the close icon in a tiny size", false},
      {"another kind of control", "Opening the archive link in a row shows an empty panel",
       "The archive button in a row opens an empty panel", false},
      {"only one denies", "The export button does not download the report",
       "The export button downloads the report twice", false},
      {"opposites", "Birthdate field accepts a date in the future",
       "A date before 1970 in the birthdate field is rejected", false},
      {"one word swapped anywhere",
       "Open the shop. Add an item. The header badge then shows the wrong total.",
       "Open the shop. Add an item. The footer badge then shows the wrong total.", false},
      {"two words swapped in the first sentence", "The blue save button overlaps the header",
       "The blue cancel button overlaps the footer", false},
      {"a word swapped for its denial", "The activate switch does nothing for deactivated users",
       "The deactivate switch does nothing for deactivated users", false},
      {"one subject, another predicate",
       "The profile avatar frame in the account header becomes blurry on hover",
       "The profile avatar frame in the account header crops the picture oddly", false},
      {"a text quoted in one and plain in the other",
       "Paying for the basket with a valid Visa card brings up \"Payment declined by bank\" on a "
       "red banner over the order summary, while the bank app shows the charge approved",
       "Toast reads Payment declined by bank", true},
      {"a denial of a word that has its own", "The profile name is not saved after a reload",
       "After a reload the profile name reverts", true},
      {"one word in every language", "Le bouton Commit reste désactivé après avoir saisi un titre",
       "The Commit button stays disabled after typing a title", true},
  };
  for (const Case& c : cases) {
    DefectComparison ab = CompareDefects(ExtractDefectSignals(c.a), ExtractDefectSignals(c.b));
    DefectComparison ba = CompareDefects(ExtractDefectSignals(c.b), ExtractDefectSignals(c.a));
    EXPECT_EQ(ab.same, c.same) << c.rule << ": " << c.a << " / " << c.b << " (" << ab.apart_because
                               << ")";
    EXPECT_EQ(ba.same, c.same) << c.rule;
  }
}

}  // namespace
}  // namespace qv::knowledge
