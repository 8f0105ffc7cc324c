#include "proxy/base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

TEST(Base64Test, EncodePadsToWholeQuanta) {
  const struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foobar", "Zm9vYmFy"},
      {std::string("\x89PNG\r\n\x1a\n", 8), "iVBORw0KGgo="},
      {"\xff\xfe", "//4="},
      {std::string("\0\0\0", 3), "AAAA"},
  };
  for (const auto& c : cases) EXPECT_EQ(Base64Encode(c.in), c.want) << c.in;
}

TEST(Base64Test, DecodeTable) {
  // want_error empty: the text decodes to `want`.
  const struct {
    const char* in;
    std::string want;
    const char* want_error;
  } cases[] = {
      {"", "", ""},
      {"Zg==", "f", ""},
      {"Zm8=", "fo", ""},
      {"Zm9vYmFy", "foobar", ""},
      {"iVBORw0KGgo=", std::string("\x89PNG\r\n\x1a\n", 8), ""},
      {"//4=", "\xff\xfe", ""},
      // Line breaks count for nothing, padding included.
      {"Zm9v\r\nYmFy\n", "foobar", ""},
      {"\n", "", ""},
      {"Zg\n=\r\n=\n", "f", ""},
      // Out-of-place bytes, with Go's offsets.
      {"iVBO!w0K", "", "illegal base64 data at input byte 4"},
      {"Zm 9v", "", "illegal base64 data at input byte 2"},
      {"Z", "", "illegal base64 data at input byte 0"},
      {"Zm9vY", "", "illegal base64 data at input byte 4"},
      {"iVBORw0KGgo", "", "illegal base64 data at input byte 8"},
      {"Zg", "", "illegal base64 data at input byte 0"},
      {"Zg=", "", "illegal base64 data at input byte 3"},
      {"Zg=x", "", "illegal base64 data at input byte 2"},
      {"=", "", "illegal base64 data at input byte 0"},
      {"Zm9v=", "", "illegal base64 data at input byte 4"},
      {"Zm8=Zm8=", "", "illegal base64 data at input byte 4"},
      {"Zm8=\nx", "", "illegal base64 data at input byte 5"},
      {"Zm8-", "", "illegal base64 data at input byte 3"},
  };
  for (const auto& c : cases) {
    Result<std::string> got = Base64Decode(c.in);
    if (*c.want_error == '\0') {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().message(), c.want_error) << c.in;
    }
  }
}

TEST(Base64Test, RoundTripsEveryByteAtEveryLength) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  for (size_t n = 0; n <= 6; ++n) {
    const std::string in = bytes.substr(256 - n) + bytes;
    Result<std::string> back = Base64Decode(Base64Encode(in));
    ASSERT_TRUE(back.has_value()) << n;
    EXPECT_EQ(*back, in) << n;
  }
}

}  // namespace
}  // namespace qv
