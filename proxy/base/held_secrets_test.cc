#include "proxy/base/held_secrets.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "proxy/base/base64.h"
#include "proxy/base/redact.h"

namespace qv {
namespace {

class HeldSecretsTest : public ::testing::Test {
 protected:
  void SetUp() override { ForgetHeldSecretsForTesting(); }
  void TearDown() override { ForgetHeldSecretsForTesting(); }
};

// A refresh token with the characters escaping changes, quoted by a peer
// the ways peers quote: nowhere near a name that would give it away.
TEST_F(HeldSecretsTest, EverySpellingIsMaskedWhereverItStands) {
  constexpr char kToken[] = "REFRESH1-796358b5ac64+x/y=882b3473";
  HoldSecret(kToken);
  struct Case {
    const char* spelling;
    std::string in;
  };
  const Case cases[] = {
      {"raw, in prose", fmt::format("upstream said no; raw {} (spent)", kToken)},
      {"URL-escaped", "see /r?x=1&t2=REFRESH1-796358b5ac64%2Bx%2Fy%3D882b3473 end"},
      {"URL-escaped, lower-case hex", "got REFRESH1-796358b5ac64%2bx%2fy%3d882b3473 back"},
      {"JSON-escaped with \\/", R"({"detail":"token REFRESH1-796358b5ac64+x\/y=882b3473"})"},
      {"base64", "echo " + Base64Encode(kToken) + " ok"},
      // Inside a longer base64 text, at each alignment.
      {"base64, one byte in", "blob " + Base64Encode(std::string("u") + kToken + "!") + " ok"},
      {"base64, two bytes in", "blob " + Base64Encode(std::string("ab") + kToken) + " ok"},
      {"base64, three bytes in", "blob " + Base64Encode(std::string("abc") + kToken) + " ok"},
  };
  for (const Case& c : cases) {
    const std::string out = RedactText(c.in);
    EXPECT_NE(out.find(kRedacted), std::string::npos) << c.spelling << ": " << out;
    for (const std::string& s : SecretSpellings(kToken)) {
      EXPECT_EQ(out.find(s), std::string::npos) << c.spelling << ": " << out;
    }
    // What stands around the secret stays readable.
    EXPECT_TRUE(out.ends_with(c.in.substr(c.in.size() - 2))) << c.spelling << ": " << out;
  }
  // A text without it is left as it was.
  EXPECT_EQ(RedactText("REFRESH1-796358b5ac65 is another"), "REFRESH1-796358b5ac65 is another");
}

TEST_F(HeldSecretsTest, AddressesGiveTheirCredentialsAndValues) {
  HoldURLSecrets(
      "wss://alice:NAV%2FPASS-77@b.example/connect?region=eu&sig=TSIG-4455aa#k=FRAG-998877");
  EXPECT_EQ(MaskHeldSecrets("pw NAV/PASS-77, sig TSIG-4455aa, frag FRAG-998877, region eu"),
            "pw ***, sig ***, frag ***, region eu");
  // The user name alone is shorter than a secret is taken to be.
  EXPECT_EQ(MaskHeldSecrets("alice"), "alice");
}

TEST_F(HeldSecretsTest, ShortValuesAreNotHeldAndTheOldestGiveWay) {
  HoldSecret("short");
  EXPECT_EQ(MaskHeldSecrets("a short word"), "a short word");
  HoldSecret("oldest-secret-0");
  for (size_t i = 1; i < kMaxHeldSecrets; ++i) HoldSecret(fmt::format("secret-{:08}", i));
  EXPECT_EQ(MaskHeldSecrets("oldest-secret-0"), "***");
  HoldSecret("newest-secret");
  EXPECT_EQ(MaskHeldSecrets("oldest-secret-0 newest-secret secret-00000001"),
            "oldest-secret-0 *** ***");
}

}  // namespace
}  // namespace qv
