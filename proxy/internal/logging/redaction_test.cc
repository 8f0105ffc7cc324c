// What a log line keeps of the URLs written into it, judged by the URL
// reader the navigation checks use: whatever that reader takes for user
// information, a query value or a fragment value must not reach the line.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "proxy/base/log.h"
#include "proxy/base/query.h"
#include "proxy/internal/logging/logging.h"
#include "proxy/lib/url/web.h"

namespace qv::logging {
namespace {

// Every secret of a generated URL holds this followed by a number, so the
// line is searched for each one the reader finds.
constexpr std::string_view kMarker = "S3cr";

// The markers inside `part` as the reader holds it (percent-decoded, so a
// blank the browser encodes reads as one again).
std::vector<std::string> MarkersIn(std::string_view part) {
  std::string text(part);
  if (auto decoded = QueryUnescape(text)) text = *decoded;
  std::vector<std::string> out;
  for (size_t at = text.find(kMarker); at != std::string::npos; at = text.find(kMarker, at + 1)) {
    size_t end = at + kMarker.size();
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    out.push_back(text.substr(at, end - at));
  }
  return out;
}

// The values of "a=b&c=d" (a parameter without "=" has none).
std::vector<std::string> ParameterValues(std::string_view params) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t amp = params.find('&', start);
    std::string_view pair = params.substr(start, amp == std::string_view::npos ? amp : amp - start);
    if (const size_t eq = pair.find('='); eq != std::string_view::npos) {
      out.emplace_back(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) return out;
    start = amp + 1;
  }
}

// What the reader holds secret in `url`.
std::vector<std::string> SecretsTheReaderSees(const url::WebURL& u) {
  std::vector<std::string> out;
  auto add = [&out](std::string_view part) {
    for (std::string& m : MarkersIn(part)) out.push_back(std::move(m));
  };
  add(u.username);
  add(u.password);
  if (u.query) {
    for (const std::string& v : ParameterValues(*u.query)) add(v);
  }
  if (u.fragment) {
    for (const std::string& v : ParameterValues(*u.fragment)) add(v);
  }
  return out;
}

struct Generated {
  std::string url;
  std::string text;
};

// URLs as users and apps write them: each spelling of the scheme and its
// slashes, with a delimiter real apps put inside query values, at each place
// in a parameter; tabs and line breaks the browser drops inside each part;
// and the URL at each place in a message.
std::vector<Generated> Generate() {
  const std::vector<std::string> spellings = {
      "http://",   "http:/",   "http:",   "http:\\\\", "HTTP:///",
      "http:////", "HtTpS://", "wss:\\/", "h\tttp://", "http:/\n/",
  };
  const std::vector<std::string> delimiters = {"[", "]", "(", ")", "'", "$", " ", "%20", ","};
  const std::vector<std::string> dropped = {"\t", "\n", "\r\n"};
  const std::vector<std::pair<std::string, std::string>> places = {
      {"", ""},
      {"mcp: navigation outside session target scope ", " (warn)"},
      {"Get \"", "\": dial tcp: connection refused"},
      {"link [", "] clicked"},
      {"url=", " next=1"},
  };
  int n = 0;
  auto marker = [&n] { return std::string(kMarker) + std::to_string(++n); };
  std::vector<std::string> urls;
  for (const std::string& scheme : spellings) {
    for (const std::string& d : delimiters) {
      // The delimiter before, inside and after a secret value, and in a
      // parameter's name; the token parameter always follows.
      const std::vector<std::string> first_values = {d + marker(), marker() + d,
                                                     "x" + d + marker() + d + "y", marker()};
      for (size_t i = 0; i < first_values.size(); ++i) {
        const std::string name = i == 3 ? "f" + d + "ilter" : "filter";
        urls.push_back(scheme + "alice:" + marker() + "@127.0.0.2:5/api?" + name + "=" +
                       first_values[i] + "&token=" + marker() + "#access_token=" + marker() +
                       "&state=" + marker());
      }
    }
    for (const std::string& d : dropped) {
      urls.push_back(scheme + "al" + d + "ice:" + marker() + d + "@127.0.0.2:5/p" + d + "ath?q=" +
                     marker() + d + "&t" + d + "oken=" + d + marker() + "#k=" + d + marker());
    }
  }
  std::vector<Generated> out;
  for (const std::string& u : urls) {
    for (const auto& [before, after] : places) out.push_back({u, before + u + after});
  }
  return out;
}

TEST(RedactionByTheReader, NoSecretTheReaderSeesReachesTheLine) {
  std::vector<std::string> lines;
  LogRing ring;
  auto logger = NewJSONLogger([&lines](std::string_view l) { lines.emplace_back(l); }, &ring,
                              {{"service", "proxy"}});
  for (const Generated& g : Generate()) {
    SCOPED_TRACE(g.text);
    Result<url::WebURL> read = url::ParseWeb(g.url);
    ASSERT_TRUE(read) << read.error().message();
    const std::vector<std::string> secrets = SecretsTheReaderSees(*read);
    // Each URL is made so that the reader finds its secrets; one where it
    // finds none would test nothing.
    ASSERT_FALSE(secrets.empty()) << read->Href();
    lines.clear();
    LogTo(*logger, ::qv::LogLevel::kWarn, g.text, {{"url", g.url}, {"href", read->Href()}});
    ASSERT_EQ(lines.size(), 1u);
    for (const std::string& s : secrets) {
      EXPECT_EQ(lines[0].find(s), std::string::npos) << s << " in " << lines[0];
    }
    // What is no secret stays readable: the host the URL names.
    EXPECT_NE(lines[0].find("127.0.0.2"), std::string::npos) << lines[0];
  }
  // The ring holds what the lines held.
  const std::string held = ring.Snapshot();
  for (const Generated& g : Generate()) {
    for (const std::string& s : SecretsTheReaderSees(*url::ParseWeb(g.url))) {
      ASSERT_EQ(held.find(s), std::string::npos) << s;
    }
  }
}

}  // namespace
}  // namespace qv::logging
