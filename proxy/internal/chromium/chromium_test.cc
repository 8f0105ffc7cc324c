/*
 * Tests for Download, run against a local page server that stands in for both sources. Each test
 * builds a zip with libzip, pins its digest through `pinned_digests`, and serves it under the /cdn
 * and /mirror routes for linux at revision 1200. The fixture points the data directory and TMPDIR
 * into a fresh temporary root, so the target folder, its siblings and the downloader's temporary
 * files can all be inspected afterwards. Options() copies `pinned_` when it is called, so Pin or
 * any assignment to `pinned_` has to come before it.
 */
#include "proxy/internal/chromium/chromium.h"

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "proxy/base/files.h"
#include "proxy/base/sha256.h"
#include "proxy/base/spawn.h"
#include "proxy/internal/paths/paths.h"
#include "proxy/testing/pageserver/page_server.h"
#include "proxy/testing/rawbroker/tls_peer.h"
#include "proxy/testing/support/scoped_env.h"

namespace qv::chromium {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One archive entry. `mode` carries both the file type bits and the permissions, and BuildZip
// stores it as the entry's Unix mode.
struct ZipEntry {
  std::string name;
  std::string content;
  mode_t mode = S_IFREG | 0644;  // S_IFDIR for folders, S_IFLNK for links
};

// A zip archive of `entries`, in order, with Unix modes.
std::string BuildZip(const std::string& scratch, const std::vector<ZipEntry>& entries) {
  // The archive is written to a file in scratch and then read back. Scratch lies outside the data
  // and tmp folders, so the tree checks never see it.
  const std::string path = scratch + "/build.zip";
  int err = 0;
  // ZIP_TRUNCATE lets a test reuse the same path in a loop and still start each archive empty.
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(z, nullptr);
  for (const ZipEntry& e : entries) {
    zip_int64_t idx;
    if (S_ISDIR(e.mode)) {
      idx = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      // With freep 0, libzip reads the buffer only at zip_close and does not free it. `entries`
      // outlives the loop, so the contents are still valid at that point.
      zip_source_t* src = zip_source_buffer(z, e.content.data(), e.content.size(), 0);
      idx = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_RAW);
    }
    EXPECT_GE(idx, 0) << e.name << ": " << zip_strerror(z);
    // A Unix mode sits in the high 16 bits of the external attributes. For example, S_IFREG | 0755
    // (0100755) is stored as 0100755 << 16.
    zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(e.mode) << 16);
  }
  EXPECT_EQ(zip_close(z), 0);
  auto bytes = ReadFile(path);
  fs::remove(path);
  // Returns an empty string when the file cannot be read back, so a broken build surfaces as a
  // digest or unpack failure rather than a crash.
  return bytes ? *bytes : "";
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX, which gives each test its own root.
    char tmpl[] = "/tmp/qv-chromium-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ + "/tmp");
    fs::create_directories(root_ + "/scratch");
    // Both variables are set before any path is computed. The paths the tests check then resolve
    // under root_, and the downloader's temporary files land in root_/tmp, which the tests expect
    // to find empty.
    data_env_.emplace("QUORVALENT_DATA_DIR", root_ + "/data");
    tmp_env_.emplace("TMPDIR", root_ + "/tmp");
    auto s = pageserver::Server::Start();
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
  }
  void TearDown() override {
    // Stops the server before its files are removed. The ScopedEnv members restore the environment
    // later, when the fixture is destroyed.
    server_.reset();
    fs::remove_all(root_);
  }

  // Serves `zip` at the CDN's (or mirror's) address for linux at 1200.
  void Serve(const std::string& route_base, const std::string& zip, int status = 200) {
    // Only the linux archive of revision 1200 is served, which is the default revision and the
    // platform Options() asks for. `zip` is captured by value, so the handler keeps its own copy.
    server_->Handle(route_base + "/1200/chromium-linux.zip", [zip,
                                                              status](const pageserver::Request&) {
      return pageserver::Reply{.status = status, .content_type = "application/zip", .body = zip};
    });
  }
  // Makes `zip`'s digest the one the downloads accept.
  void Pin(const std::string& zip) { pinned_ = DigestTable{{"linux", Sha256Hex(zip)}}; }

  // `revision` is left empty, so Download uses kPinnedRevision, which matches the route Serve
  // registers.
  DownloadOptions Options() {
    return DownloadOptions{.platform = "linux",
                           .http_client = httpclient::NewCurlClient(std::chrono::seconds(20)),
                           .progress = &progress_,
                           .cdn_base_url = server_->Url("/cdn"),
                           .mirror_base_url = server_->Url("/mirror"),
                           .pinned_digests = pinned_};
  }

  // The folder the archive is unpacked into. Its siblings in paths::BrowsersDir() hold any staging
  // or old copies.
  std::string Target() const { return paths::ChromiumDir("1200"); }
  std::string CDNURL() const { return server_->Url("/cdn/1200/chromium-linux.zip"); }
  std::string MirrorURL() const { return server_->Url("/mirror/1200/chromium-linux.zip"); }

  // Every path below `dir`, relative to it, sorted.
  static std::vector<std::string> Tree(const std::string& dir) {
    std::vector<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      out.push_back(fs::relative(e.path(), dir).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // A single top folder, chrome-linux. The tests expect Download to drop it, so its contents sit
  // directly in the target.
  std::vector<ZipEntry> Browser() const {
    return {{"chrome-linux/", "", S_IFDIR | 0755},
            {"chrome-linux/chrome", "#!/bin/sh\n", S_IFREG | 0755},
            {"chrome-linux/locales/en-US.pak", "pak", S_IFREG | 0644}};
  }

  std::string root_;
  std::optional<testsupport::ScopedEnv> data_env_;
  std::optional<testsupport::ScopedEnv> tmp_env_;
  // Empty by default. Under an empty table no platform has a digest, so every download is refused
  // until Pin or an assignment sets one.
  DigestTable pinned_;
  std::unique_ptr<pageserver::Server> server_;
  std::ostringstream progress_;
};

// A CDN success fetches nothing from the mirror, unpacks without the top folder, and stamps the
// digest.
TEST_F(DownloadTest, VerifiedArchiveFromTheCDNIsUnpackedWithoutItsTopFolder) {
  const std::string zip = BuildZip(root_ + "/scratch", Browser());
  Pin(zip);
  Serve("/cdn", zip);

  Outcome out = Download(Context::Background(), Options());
  ASSERT_FALSE(out.error) << out.error->message();
  ASSERT_TRUE(out.result);
  EXPECT_EQ(*out.result, (Result{"1200", "linux", Target(), Sha256Hex(zip), "playwright-cdn"}));

  EXPECT_THAT(Tree(Target()), ::testing::ElementsAre(".quorvalent-sha256", "chrome", "locales",
                                                     "locales/en-US.pak"));
  EXPECT_EQ(*ReadFile(Target() + "/chrome"), "#!/bin/sh\n");
  struct stat st;
  ASSERT_EQ(stat((Target() + "/chrome").c_str(), &st), 0);
  // The archive's executable bits survive unpacking.
  EXPECT_EQ(st.st_mode & 0111, 0111u) << std::oct << st.st_mode;
  ASSERT_EQ(stat((Target() + "/.quorvalent-sha256").c_str(), &st), 0);
  // The stamp file is 0600 and the target folder is 0700, whatever modes the archive gives.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(Target().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(*ReadFile(Target() + "/.quorvalent-sha256"), Sha256Hex(zip));
  EXPECT_TRUE(StampPresent(Target()));

  // An archive of a few hundred bytes is reported as 0 MB.
  EXPECT_EQ(progress_.str(), "fetching Chromium 1200 from " + CDNURL() + "\ndownloaded 0 MB\n");
  EXPECT_TRUE(server_->RequestsFor("/mirror/1200/chromium-linux.zip").empty());
  EXPECT_TRUE(Tree(root_ + "/tmp").empty());
  // Only the target itself is left beside it: no staging or old copies.
  EXPECT_THAT(Tree(paths::BrowsersDir()), ::testing::Contains("chromium-1200"));
  // No staging or old copies remain next to the target.
  for (const auto& p : fs::directory_iterator(paths::BrowsersDir())) {
    EXPECT_EQ(p.path().filename(), "chromium-1200");
  }
}

// A second request with a valid copy present returns early, while forcing or a changed stamp
// triggers a fresh download.
TEST_F(DownloadTest, AlreadyPresentUnlessForcedOrStampDiffers) {
  const std::string zip = BuildZip(root_ + "/scratch", Browser());
  Pin(zip);
  Serve("/cdn", zip);
  ASSERT_FALSE(Download(Context::Background(), Options()).error);
  // The request count after the first download, used to show that the early return makes no
  // request.
  const size_t fetched = server_->Requests().size();

  // A stamp with a trailing newline is still a valid installation.
  ASSERT_TRUE(WriteFileAtomic(Target() + "/.quorvalent-sha256", Sha256Hex(zip) + "\n"));
  Outcome again = Download(Context::Background(), Options());
  ASSERT_TRUE(again.error);
  EXPECT_TRUE(Is(*again.error, kErrAlreadyPresent));
  ASSERT_TRUE(again.result);
  EXPECT_EQ(*again.result, (Result{"1200", "linux", Target(), Sha256Hex(zip), "already-present"}));
  // The already-present outcome is decided from the stamp alone, without a request.
  EXPECT_EQ(server_->Requests().size(), fetched);

  // Forced: the folder is rebuilt from nothing.
  ASSERT_TRUE(WriteFileAtomic(Target() + "/stale", "old"));
  DownloadOptions forced = Options();
  forced.force = true;
  Outcome rebuilt = Download(Context::Background(), forced);
  ASSERT_FALSE(rebuilt.error) << rebuilt.error->message();
  EXPECT_FALSE(PathExists(Target() + "/stale"));
  EXPECT_TRUE(PathExists(Target() + "/chrome"));

  // Another digest in the stamp is not an installation.
  ASSERT_TRUE(WriteFileAtomic(Target() + "/.quorvalent-sha256", std::string(64, '0')));
  Outcome replaced = Download(Context::Background(), Options());
  ASSERT_FALSE(replaced.error) << replaced.error->message();
  EXPECT_EQ(replaced.result->source, "playwright-cdn");
  EXPECT_EQ(*ReadFile(Target() + "/.quorvalent-sha256"), Sha256Hex(zip));
}

// A 404 from the CDN makes Download try the mirror, and the progress output records the CDN's
// error.
TEST_F(DownloadTest, FallsBackToTheMirrorWhenTheCDNFails) {
  const std::string zip = BuildZip(root_ + "/scratch", Browser());
  Pin(zip);
  Serve("/cdn", "gone", 404);
  Serve("/mirror", zip);

  Outcome out = Download(Context::Background(), Options());
  ASSERT_FALSE(out.error) << out.error->message();
  EXPECT_EQ(out.result->source, "quorvalent-mirror");
  EXPECT_THAT(progress_.str(), HasSubstr("CDN failed (GET " + CDNURL() +
                                         ": status 404); trying mirror " + MirrorURL() + "\n"));
  EXPECT_TRUE(PathExists(Target() + "/chrome"));
  EXPECT_TRUE(Tree(root_ + "/tmp").empty());
}

// A digest that no source matches means both sources are fetched and both fail. The error quotes
// each mismatch, and nothing is created at the target.
TEST_F(DownloadTest, WrongDigestIsNeverUnpacked) {
  const std::string zip = BuildZip(root_ + "/scratch", Browser());
  pinned_ = DigestTable{{"linux", std::string(64, 'a')}};
  Serve("/cdn", zip);
  Serve("/mirror", zip);

  Outcome out = Download(Context::Background(), Options());
  ASSERT_TRUE(out.error);
  EXPECT_FALSE(out.result);
  const std::string mismatch =
      fmt::format("sha256 mismatch: got {}, want {}", Sha256Hex(zip), std::string(64, 'a'));
  EXPECT_EQ(
      out.error->message(),
      fmt::format("chromium download failed on CDN ({}) and mirror ({})", mismatch, mismatch));
  // One request per source: the mismatch is not retried on the same source.
  EXPECT_EQ(server_->Requests().size(), 2u);
  EXPECT_FALSE(PathExists(Target()));
  EXPECT_TRUE(Tree(root_ + "/tmp").empty());
}

// A source that sends more than an archive may hold is cut off as it
// passes the bound, on both sources, and nothing of it is kept.
TEST_F(DownloadTest, AnArchivePastTheBoundIsRefusedAsItArrives) {
  const std::string zip = BuildZip(root_ + "/scratch", Browser());
  Pin(zip);
  Serve("/cdn", zip);
  Serve("/mirror", zip);
  const uint64_t bytes = zip.size();
  DownloadOptions options = Options();
  // With a bound one byte below the archive's size, both sources are refused. A second run with a
  // bound equal to the size succeeds, so the bound itself is allowed.
  options.max_archive_bytes = bytes - 1;
  Outcome out = Download(Context::Background(), options);
  ASSERT_TRUE(out.error);
  EXPECT_FALSE(out.result);
  auto refused = [&](const std::string& source) {
    return fmt::format("GET {}: refused: the archive is larger than {} bytes",
                       server_->Url("/" + source + "/1200/chromium-linux.zip"), bytes - 1);
  };
  EXPECT_EQ(out.error->message(),
            fmt::format("chromium download failed on CDN ({}) and mirror ({})", refused("cdn"),
                        refused("mirror")));
  EXPECT_FALSE(PathExists(Target()));
  EXPECT_TRUE(Tree(root_ + "/tmp").empty());

  // At the bound itself the archive is taken.
  options.max_archive_bytes = bytes;
  out = Download(Context::Background(), options);
  ASSERT_FALSE(out.error) << out.error->message();
}

// A run killed while unpacking leaves its staging folder; the next run
// clears it, and leaves alone one of a process that is still running.
TEST_F(DownloadTest, FoldersLeftByARunThatDiedAreCleared) {
  const std::string zip = BuildZip(root_ + "/scratch", Browser());
  Pin(zip);
  Serve("/cdn", zip);
  // The process has exited and been reaped before the folders are made, so its pid belongs to no
  // running process.
  auto gone = Spawn({.argv = {"/bin/true"}});
  ASSERT_TRUE(gone) << gone.error().message();
  ASSERT_TRUE(WaitPid(gone->pid));
  const std::string dead = fmt::format("{}.partial-{}", Target(), gone->pid);
  const std::string dead_old = fmt::format("{}.old-{}", Target(), gone->pid);
  // The parent of the test process is still running, so its staging folder must be left alone.
  const std::string alive = fmt::format("{}.partial-{}", Target(), ::getppid());
  for (const std::string& dir : {dead, dead_old, alive}) {
    ASSERT_TRUE(MakeDirs(dir + "/locales", 0700));
    ASSERT_TRUE(WriteFileAtomic(dir + "/locales/en-US.pak", "half", 0600));
  }
  Outcome out = Download(Context::Background(), Options());
  ASSERT_FALSE(out.error) << out.error->message();
  EXPECT_FALSE(PathExists(dead));
  EXPECT_FALSE(PathExists(dead_old));
  EXPECT_TRUE(PathExists(alive + "/locales/en-US.pak"));
}

// The sources are https addresses that may hand the download on to a mirror
// or CDN elsewhere: another https address is followed, plain http is not.
// Two TLS fronts on loopback are the two https addresses, both passing on to
// the page server, which is also the plain http address.
TEST_F(DownloadTest, RedirectsAreFollowedOnlyWhereTheArchiveStaysOnHTTPS) {
  // Proxy variables are cleared so the client connects directly to the loopback fronts.
  std::vector<std::unique_ptr<testsupport::ScopedEnv>> no_proxy;
  for (const char* name :
       {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    no_proxy.push_back(std::make_unique<testsupport::ScopedEnv>(name, nullptr));
  }
  rawbroker::TestCA ca;
  ASSERT_TRUE(ca.WriteBundle(root_ + "/ca.pem"));
  testsupport::ScopedEnv trust("SSL_CERT_FILE", root_ + "/ca.pem");
  const rawbroker::KeyAndCert cert = ca.Issue("IP:127.0.0.1");
  // Both fronts forward every path to the page server. `origin` serves the configured sources, and
  // `other` is a distinct https address to redirect to.
  auto origin = rawbroker::TlsFront::Start(cert, {{"/", server_->port()}});
  auto other = rawbroker::TlsFront::Start(cert, {{"/", server_->port()}});
  ASSERT_TRUE(origin && other);
  auto https = [](const rawbroker::TlsFront& front, const std::string& path) {
    return fmt::format("https://127.0.0.1:{}{}", front.port(), path);
  };

  const std::string zip = BuildZip(root_ + "/scratch", Browser());
  Pin(zip);
  const std::string archive = "/1200/chromium-linux.zip";
  server_->Handle("/edge" + archive, [zip](const pageserver::Request&) {
    return pageserver::Reply{.status = 200, .content_type = "application/zip", .body = zip};
  });
  // A relative 307 hop from /hop to /edge on the same front keeps the download on https.
  server_->Redirect("/hop" + archive, "/edge" + archive, 307);
  // Redirects to itself endlessly, which tests the redirect limit.
  server_->Redirect("/loop" + archive, "/loop" + archive);

  struct Case {
    std::string name;
    std::string location;  // where the source's first answer sends the download
    std::string refusal;   // after "GET <source>: "; empty when the archive is taken
  };
  const std::string to_http = server_->Url("/edge" + archive);
  const Case cases[] = {
      {"to another https address", https(**other, "/edge" + archive), ""},
      {"through a relative hop", "/hop" + archive, ""},
      {"to plain http", to_http,
       "refused the redirect to " + to_http + ": an https download never goes on over plain http"},
      {"to another scheme", "ftp://127.0.0.1/x.zip",
       "refused the redirect to ftp://127.0.0.1/x.zip: only http and https are fetched"},
      {"without an address", "", "refused the redirect to \"\": not an address"},
      {"round and round", "/loop" + archive, "refused: more than 10 redirects"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* source : {"/cdn", "/mirror"}) {
      // Replaces both sources' answers with this case's redirect.
      server_->Redirect(source + archive, c.location);
    }
    DownloadOptions o = Options();
    o.cdn_base_url = https(**origin, "/cdn");
    o.mirror_base_url = https(**origin, "/mirror");
    // Removes the target so every case downloads again instead of returning already-present.
    fs::remove_all(Target());
    Outcome out = Download(Context::Background(), o);
    if (c.refusal.empty()) {
      ASSERT_FALSE(out.error) << out.error->message();
      // The CDN succeeds, so the mirror is never the reported source.
      EXPECT_EQ(out.result->source, "playwright-cdn");
      EXPECT_EQ(*ReadFile(Target() + "/chrome"), "#!/bin/sh\n");
    } else {
      ASSERT_TRUE(out.error);
      // Each refusal is reached on both sources, so the error names the same refusal twice.
      EXPECT_EQ(out.error->message(),
                fmt::format("chromium download failed on CDN (GET {}: {}) and mirror (GET {}: {})",
                            https(**origin, "/cdn" + archive), c.refusal,
                            https(**origin, "/mirror" + archive), c.refusal));
      EXPECT_FALSE(PathExists(Target()));
    }
    EXPECT_TRUE(Tree(root_ + "/tmp").empty());
  }
  // At least one download actually went through the second https address.
  EXPECT_GE((*other)->Accepted(), 1);
  // Every archive the server sent went out over TLS.
  for (const pageserver::Request& r : server_->RequestsFor("/edge" + archive)) {
    // A request made over plain http would carry the server's own host and port. Every /edge
    // request came through a TLS front instead.
    EXPECT_NE(r.host, server_->address() + ":" + std::to_string(server_->port()));
  }
}

TEST_F(DownloadTest, EscapingEntriesRefuseTheWholeArchive) {
  // Forward-slash and backslash forms of `..`, both at the top and inside the folder.
  for (const char* bad : {"../x", "chrome-linux/../../x", "..\\x", "chrome-linux\\..\\..\\x"}) {
    SCOPED_TRACE(bad);
    std::vector<ZipEntry> entries = Browser();
    entries.push_back({bad, "escaped"});
    const std::string zip = BuildZip(root_ + "/scratch", entries);
    // The archive differs each pass, so the digest is pinned and the archive served again.
    Pin(zip);
    Serve("/cdn", zip);

    Outcome out = Download(Context::Background(), Options());
    ASSERT_TRUE(out.error);
    // Extraction runs from the temporary archive file, named chromium-… under TMPDIR. A single bad
    // entry refuses the whole archive, even though the other entries were valid.
    EXPECT_THAT(out.error->message(), StartsWith("extract " + root_ + "/tmp/chromium-"));
    EXPECT_THAT(out.error->message(), HasSubstr(std::string("zip entry escapes target: ") + bad));
    EXPECT_TRUE(Tree(paths::BrowsersDir()).empty());
    EXPECT_TRUE(Tree(root_ + "/tmp").empty());
    EXPECT_FALSE(PathExists(root_ + "/data/browsers/x"));
    EXPECT_FALSE(PathExists(root_ + "/data/x"));
  }
}

// Two distinct top folders (top-a and the absolute name's first part) mean nothing is stripped.
TEST_F(DownloadTest, AbsoluteNamesAndLinksStayInsideTheTarget) {
  const std::string zip =
      BuildZip(root_ + "/scratch", {{"top-a/chrome", "bin", S_IFREG | 0755},
                                    {root_ + "/abs-escape", "abs"},
                                    {"link", root_ + "/outside-target", S_IFLNK | 0777}});
  Pin(zip);
  Serve("/cdn", zip);

  Outcome out = Download(Context::Background(), Options());
  ASSERT_FALSE(out.error) << out.error->message();
  // Two different top folders: names are kept as they are.
  EXPECT_TRUE(PathExists(Target() + "/top-a/chrome"));
  EXPECT_FALSE(PathExists(root_ + "/abs-escape"));
  // A leading slash does not escape: the absolute name is placed below the target.
  EXPECT_EQ(*ReadFile(Target() + root_ + "/abs-escape"), "abs");
  // The link entry is a plain file holding the link text.
  EXPECT_FALSE(fs::is_symlink(Target() + "/link"));
  EXPECT_EQ(*ReadFile(Target() + "/link"), root_ + "/outside-target");
}

// A platform without a digest and a revision containing path parts are both refused before any
// request or progress output. `force` is set so the already-present check cannot be what stops the
// download.
TEST_F(DownloadTest, RefusedBeforeAnyRequest) {
  struct Case {
    std::string platform;
    std::string revision;
    std::string want;
  };
  pinned_ = DigestTable{{"linux", std::string(64, 'b')}};
  for (const Case& c : {
           Case{"plan9", "",
                "chromium: no SHA256 pinned for platform \"plan9\" — refusing unverified download"},
           Case{"linux", "../../../elsewhere", "chromium: invalid revision \"../../../elsewhere\""},
       }) {
    SCOPED_TRACE(c.platform + " " + c.revision);
    DownloadOptions o = Options();
    o.platform = c.platform;
    o.revision = c.revision;
    o.force = true;
    Outcome out = Download(Context::Background(), o);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->message(), c.want);
  }
  EXPECT_TRUE(server_->Requests().empty());
  EXPECT_TRUE(progress_.str().empty());
}

}  // namespace
}  // namespace qv::chromium
