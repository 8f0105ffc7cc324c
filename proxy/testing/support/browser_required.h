// Whether the tests that need Chromium, the driver and its Node may skip
// here, and what they lack.
//
// On a developer's machine a browser test without a browser skips. Where
// the run has to prove the browser works (CI set, or QV_REQUIRE_BROWSER=1,
// which ./dev test sets) the same test fails instead, with a line naming
// what is missing; QV_REQUIRE_BROWSER=0 lets a developer run a subset
// without a browser even there.
#ifndef QV_TESTING_SUPPORT_BROWSER_REQUIRED_H_
#define QV_TESTING_SUPPORT_BROWSER_REQUIRED_H_

#include <gtest/gtest.h>

#include <string>

namespace qv::testsupport {

// Whether a missing browser fails the test rather than skipping it.
bool BrowserRequired();

// What a browser test lacks here, "" when nothing: Chromium at
// QUORVALENT_CHROMIUM_PATH (else /usr/bin/chromium), the driver, a Node
// that can run it.
std::string BrowserMissing();

// The Node that runs the build's driver (the pinned one beside it), for the
// test programs written for Node; "node" (looked up on PATH) when there is
// none.
std::string DriverNode();

// The note a failing test adds to what is missing.
inline constexpr const char* kBrowserRequiredNote =
    " (tests of the browser and the keyring must run here because CI or QV_REQUIRE_BROWSER=1 "
    "is set; QV_REQUIRE_BROWSER=0 skips them)";

}  // namespace qv::testsupport

// In a test or its SetUp: with `missing` ("" when nothing is) not empty,
// fails the test when BrowserRequired(), else skips it; either way the test
// goes no further.
#define QV_SKIP_OR_FAIL_WITHOUT(missing)                                                   \
  if (const std::string qv_missing_ = (missing); qv_missing_.empty()) {                    \
  } else if (::qv::testsupport::BrowserRequired()) {                                       \
    GTEST_FAIL() << "missing: " << qv_missing_ << ::qv::testsupport::kBrowserRequiredNote; \
  } else                                                                                   \
    GTEST_SKIP() << qv_missing_

#endif  // QV_TESTING_SUPPORT_BROWSER_REQUIRED_H_
