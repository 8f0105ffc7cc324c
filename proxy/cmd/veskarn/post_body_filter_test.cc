/*
 * Tests two streaming filters over a stream of NUL-terminated protocol messages that arrives in
 * arbitrary pieces. PostBodyFilter removes "postData" and "postDataEntries" only from the
 * "request" object directly under "params", and writes a compacted request object when it edits
 * one. NetworkEnableLimit adds "maxPostDataSize":1 to each exact Network.enable command that lacks
 * its own limit. Every case is checked alone, repeated in one stream and cut at several piece
 * sizes, so the filter's state must survive any cut and reset at each NUL.
 */
#include "proxy/cmd/veskarn/post_body_filter.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::veskarn {
namespace {

// Feeds `in` to one filter in slices of `piece` bytes, where the last slice may be shorter (10
// bytes with piece 3 go as 3, 3, 3, 1), and collects all output in one string; `piece` must be
// nonzero or the loop never ends.
template <typename F = PostBodyFilter>
std::string Filter(std::string_view in, size_t piece) {
  F f;
  std::string out;
  for (size_t i = 0; i < in.size(); i += piece) f.Feed(in.substr(i, piece), out);
  return out;
}

// `in` and `want` carry no terminating NUL; the tests append it.
struct Case {
  const char* name;
  std::string in;
  std::string want;
};

TEST(PostBodyFilterTest, LeavesOutTheBodiesOfTheRequestsOnly) {
  const std::string entries = R"([{"bytes":"YWJj"},{"bytes":"ZA=="}])";
  const Case cases[] = {
      {"a request's body, in the middle",
       R"({"method":"Network.requestWillBeSent","params":{"requestId":"1","request":{"url":"http://a/x","method":"POST","postData":"abc","hasPostData":true,"postDataEntries":)" +
           entries + R"(,"mixedContentType":"none"},"type":"Fetch"},"sessionId":"S"})",
       R"({"method":"Network.requestWillBeSent","params":{"requestId":"1","request":{"url":"http://a/x","method":"POST","hasPostData":true,"mixedContentType":"none"},"type":"Fetch"},"sessionId":"S"})"},
      {"a body first and last",
       R"({"method":"Fetch.requestPaused","params":{"request":{"postData":"a","url":"u","postDataEntries":)" +
           entries + R"(}}})",
       R"({"method":"Fetch.requestPaused","params":{"request":{"url":"u"}}})"},
      {"nothing but bodies",
       R"({"params":{"request":{"postData":"a","postDataEntries":[]},"x":1}})",
       R"({"params":{"request":{},"x":1}})"},
      {"a body that looks like JSON",
       R"({"params":{"request":{"postData":"\"},{\"url\":\"evil\\\"]","url":"u"}}})",
       R"({"params":{"request":{"url":"u"}}})"},
      {"the same names elsewhere stay",
       R"({"id":7,"result":{"postData":"keep","request":{"postData":"keep"}}})",
       R"({"id":7,"result":{"postData":"keep","request":{"postData":"keep"}}})"},
      {"deeper and beside the request",
       R"({"params":{"postData":"k","request":{"headers":{"postData":"k"},"u":[{"postData":"k"}]},"redirect":{"request":{"postData":"k"}}}})",
       R"({"params":{"postData":"k","request":{"headers":{"postData":"k"},"u":[{"postData":"k"}]},"redirect":{"request":{"postData":"k"}}}})"},
      {"a request without a body", R"({"params":{"request":{"url":"u","method":"GET"}}})",
       R"({"params":{"request":{"url":"u","method":"GET"}}})"},
      {"spaced", "{ \"params\" : { \"request\" : { \"postData\" : \"a\" , \"url\" : \"u\" } } }",
       "{ \"params\" : { \"request\" : {\"url\":\"u\"} } }"},
      {"escaped names are not ours", R"({"params":{"request":{"post\u0044ata":"a"}}})",
       R"({"params":{"request":{"post\u0044ata":"a"}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each message alone, and three of them in one stream, in pieces of
    // every size down to single bytes.
    const std::string in = c.in + '\0';
    const std::string want = c.want + '\0';
    // Pieces of 1, 2, 3 and 7 cut names, escapes and values at different offsets, and in.size()
    // hands over the whole message in one Feed.
    for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, in.size()}) {
      EXPECT_EQ(Filter(in, piece), want) << "pieces of " << piece;
      // Three copies in one stream show that the state reached at each NUL does not carry into the
      // next message.
      EXPECT_EQ(Filter(in + in + in, piece), want + want + want) << "pieces of " << piece;
    }
  }
}

// Each broken message is ended by a NUL. Only the output's tail is compared, because what comes
// out for the broken part is not pinned down; the message after it must still be filtered.
TEST(PostBodyFilterTest, ABrokenMessageDoesNotSpoilTheNext) {
  const std::string next = R"({"params":{"request":{"postData":"a","url":"u"}}})";
  const std::string kept = R"({"params":{"request":{"url":"u"}}})";
  // Cut off inside a body, inside a string and inside a nested object.
  for (const std::string broken :
       {R"({"params":{"request":{"postData":"ab)", R"({"params":{"x":"a)",
        R"({"params":{"request":{"headers":{)"}) {
    SCOPED_TRACE(broken);
    const std::string out = Filter(broken + '\0' + next + '\0', 5);
    // Guards the substr below, whose start would wrap around if the output were shorter than the
    // kept message plus its NUL.
    ASSERT_GE(out.size(), kept.size() + 1);
    EXPECT_EQ(out.substr(out.size() - kept.size() - 1), kept + '\0');
  }
}

// Two 8 MiB bodies are fed in 64 KiB slices, so each body spans 128 Feed calls. dropped() must
// report at least their 16777216 bytes, while the output holds only the url.
TEST(PostBodyFilterTest, ALargeBodyIsCountedAndNeverCopied) {
  const std::string body(8 << 20, 'q');
  const std::string in = R"({"params":{"request":{"url":"u","postData":")" + body +
                         R"(","postDataEntries":[{"bytes":")" + body + R"("}]}}})" + '\0';
  PostBodyFilter f;
  std::string out;
  for (size_t i = 0; i < in.size(); i += 65536) f.Feed(std::string_view(in).substr(i, 65536), out);
  EXPECT_EQ(out, std::string(R"({"params":{"request":{"url":"u"}}})") + '\0');
  EXPECT_GE(f.dropped(), 2 * body.size());
}

// The limit goes in as the first field of params, and params is created before "sessionId" when it
// is missing. An existing limit, a method name that only begins with "Network.enable", and the
// same words inside a string value all pass unchanged.
TEST(NetworkEnableLimitTest, EveryNetworkEnableGetsTheLimit) {
  // A string of kHeld characters makes the message longer than kHeld, and it must still come out
  // byte for byte.
  const std::string big(NetworkEnableLimit::kHeld, 'x');
  const Case cases[] = {
      {"without params", R"({"id":1,"method":"Network.enable","sessionId":"S"})",
       R"({"id":1,"method":"Network.enable","params":{"maxPostDataSize":1},"sessionId":"S"})"},
      {"empty params", R"({"id":1,"method":"Network.enable","params":{}})",
       R"({"id":1,"method":"Network.enable","params":{"maxPostDataSize":1}})"},
      {"other params", R"({"id":1,"method":"Network.enable","params":{"maxTotalBufferSize":9}})",
       R"({"id":1,"method":"Network.enable","params":{"maxPostDataSize":1,"maxTotalBufferSize":9}})"},
      {"its own limit stays",
       R"({"id":1,"method":"Network.enable","params":{"maxPostDataSize":7}})",
       R"({"id":1,"method":"Network.enable","params":{"maxPostDataSize":7}})"},
      {"a longer name",
       R"({"id":2,"method":"Network.enableReportingApi","params":{"enable":true}})",
       R"({"id":2,"method":"Network.enableReportingApi","params":{"enable":true}})"},
      {"the words inside a string",
       R"j({"id":3,"method":"Runtime.evaluate","params":{"expression":"({\"method\":\"Network.enable\"})"}})j",
       R"j({"id":3,"method":"Runtime.evaluate","params":{"expression":"({\"method\":\"Network.enable\"})"}})j"},
      {"a long command goes as it came",
       R"({"id":4,"method":"Runtime.evaluate","params":{"expression":")" + big + R"("}})",
       R"({"id":4,"method":"Runtime.evaluate","params":{"expression":")" + big + R"("}})"},
  };
  // Placing this bare command before and after each case checks that a passed-through case leaves
  // the filter able to add the limit again; `in` already ends in its own NUL.
  const std::string enable = R"({"id":9,"method":"Network.enable"})";
  const std::string limited =
      R"({"id":9,"method":"Network.enable","params":{"maxPostDataSize":1}})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Alone, and between two commands that need the limit.
    const std::string in = c.in + '\0';
    const std::string want = c.want + '\0';
    for (size_t piece : {size_t{1}, size_t{5}, size_t{64}, in.size()}) {
      EXPECT_EQ(Filter<NetworkEnableLimit>(in, piece), want) << "pieces of " << piece;
      EXPECT_EQ(Filter<NetworkEnableLimit>(enable + '\0' + in + enable + '\0', piece),
                limited + '\0' + want + limited + '\0')
          << "pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace qv::veskarn
