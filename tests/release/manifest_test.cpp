// Release manifests and the shared HTTPS client, against a real local HTTPS
// server.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "base/http.h"
#include "stick/release.h"
#include "support/https_server.h"

using namespace stick;
using testing_support::HttpConn;
using testing_support::HttpRequest;
using testing_support::HttpsServer;
using testing_support::ScopedEnv;

namespace {

// Already trimmed, lower case and 64 hex digits, so a record built with it compares equal before
// and after check() has normalised it.
const std::string kDigest(64, 'a');

// Arguments go in as raw JSON tokens, so a string must bring its own quotes: version "\"1\"" gives
// "version":"1", while size 1 stays a bare number. That lets a case pass an escape such as \t or a
// value of the wrong type.
std::string manifest(std::string_view version, std::string_view url, std::string_view sha, std::string_view size) {
  return fmt::format(R"({{"version":{},"url":{},"sha256":{},"size":{}}})", version, url, sha, size);
}

// A server answering every request with one body.
struct DocServer {
  explicit DocServer(std::string body, int status = 200, std::string reason = "OK")
      : server([body, status, reason](const HttpRequest&, HttpConn& c) { c.respond(status, reason, body); }),
        trusted(server.trust()) {}
  // Must stay declared above trusted: members are built in this order, and trusted comes from a
  // call on the finished server. Destruction runs the other way, so the environment setting goes
  // before the server does.
  HttpsServer server;
  std::unique_ptr<ScopedEnv> trusted;
};

// Decoding errors and rule errors both come back as the result's error. The returned record is the
// one check() has already normalised.
Result<Release> checked(std::string_view doc) {
  Release r;
  if (auto d = decodeRelease(doc, r); !d) return base::fail(d.error());
  if (auto c = r.check(); !c) return base::fail(c.error());
  return r;
}

}  // namespace

// Each failing row but one breaks a single rule. The row with an empty version, an http URL, the
// digest "x" and size 0 breaks all four and must report the version, which pins that rule as the
// first.
TEST(ReleaseCheck, RulesInOrder) {
  const std::string good = R"("https://h/x.iso")";
  const std::string sha = "\"" + kDigest + "\"";
  struct Case {
    std::string doc;
    std::string error;  // empty: passes
  } cases[] = {
      {manifest("\"1\"", good, "\"  " + std::string(64, 'A') + "\\t\"", "1"), ""},
      {manifest("\" \"", good, sha, "1"), ""},                    // blanks are a version
      {manifest("\"1\"", "\"https://\"", sha, "1"), ""},          // exactly the scheme
      {manifest("\"\"", good, sha, "1"), "the release manifest has no version"},
      {manifest("\"\"", "\"http://h\"", "\"x\"", "0"), "the release manifest has no version"},
      {manifest("\"1\"", "\"http://h/x.iso\"", sha, "1"), "the release manifest has no https download URL"},
      {manifest("\"1\"", "\"HTTPS://h/x.iso\"", sha, "1"), "the release manifest has no https download URL"},
      {manifest("\"1\"", "\"https:/\"", sha, "1"), "the release manifest has no https download URL"},
      {manifest("\"1\"", good, "\"" + std::string(63, 'a') + "\"", "1"), "the release manifest has no valid SHA256"},
      {manifest("\"1\"", good, "\"" + std::string(65, 'a') + "\"", "1"), "the release manifest has no valid SHA256"},
      {manifest("\"1\"", good, "\"" + std::string(63, 'a') + "g\"", "1"), "the release manifest has no valid SHA256"},
      {manifest("\"1\"", good, "\"" + std::string(32, 'a') + " " + std::string(31, 'a') + "\"", "1"),
       "the release manifest has no valid SHA256"},
      {manifest("\"1\"", good, sha, "0"), "the release manifest has no size"},
      {manifest("\"1\"", good, sha, "-1"), "the release manifest has no size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto r = checked(c.doc);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  // The digest keeps its normalised form even when a later rule fails.
  Release r{"1", "http://h", "  " + std::string(64, 'B') + " ", 1, ""};
  // The digest is well formed here and the failure comes from the plain http URL. check() trims
  // and lower-cases SHA256 in the caller's record, so a false result does not mean the record is
  // unchanged.
  EXPECT_FALSE(r.check());
  EXPECT_EQ(r.SHA256, std::string(64, 'b'));
}

TEST(ReleaseDecode, KeysAndTypes) {
  Release r;
  // Keys match whatever their case, unknown keys are skipped with their nested values, and reading
  // stops at the object's closing brace, so the broken text after it does no harm. "checksum" does
  // not stand in for "sha256".
  ASSERT_TRUE(decodeRelease(R"({"Version":"2","URL":"https://h/a","SHA256":")" + kDigest +
                                R"(","Size":7,"checksum":"x","DATE":"2024-05-01","extra":{"a":[1]}} trailing {)",
                            r));
  EXPECT_EQ(r, (Release{"2", "https://h/a", kDigest, 7, "2024-05-01"}));

  Release nulls;
  // Null is accepted for strings and for the integer. The record starts out empty, so this shows
  // no value was set, not whether null would clear an earlier one.
  ASSERT_TRUE(decodeRelease(R"({"version":null,"size":null,"date":null})", nulls));
  EXPECT_EQ(nulls, Release{});

  const char* bad[] = {
      R"({"size":"5"})",                   // a string for an integer
      R"({"size":5.5})",                   // a fraction
      R"({"size":1e3})",                   // a number written as a fraction
      R"({"size":9223372036854775808})",   // beyond signed 64 bits
      R"({"size":true})",
      R"({"version":1})",                  // a number for a string
      R"({"url":["https://h"]})",
      R"([{"version":"1"}])",              // an array for the object
      R"("text")",
      R"({"version":"1")",                 // cut short
      "",
  };
  for (const char* doc : bad) {
    Release x;
    EXPECT_FALSE(decodeRelease(doc, x)) << doc;
  }
  Release big;
  ASSERT_TRUE(decodeRelease(R"({"size":9223372036854775807})", big));
  // The largest signed 64-bit value must arrive exactly, while the same number plus one is among
  // the refused documents. Going through a double would round both to 2^63 and lose the
  // difference.
  EXPECT_EQ(big.Size, INT64_MAX);
}

TEST(ReleaseJson, DateLeftOutWhenEmpty) {
  // ordered_json keeps the order in which keys were added, so the whole text can be compared. The
  // plain json type would sort the keys.
  nlohmann::ordered_json j = Release{"1", "https://h", kDigest, 5, ""};
  EXPECT_EQ(j.dump(), R"({"version":"1","url":"https://h","sha256":")" + kDigest + R"(","size":5})");
  j = Release{"1", "https://h", kDigest, 5, "2024-01-02"};
  EXPECT_EQ(j["date"], "2024-01-02");
}

TEST(FetchRelease, ReturnsTheNormalisedRecord) {
  DocServer s(manifest("\"1.2\"", "\"https://h/i.iso\"", "\" " + std::string(64, 'F') + " \"", "42"));
  auto r = FetchRelease(base::Context::background(), s.server.url("/installer/latest.json"));
  ASSERT_TRUE(r) << r.error().text();
  // The digest was sent as 64 'F' between two blanks and comes back as 64 'f', so the fetch hands
  // out the record after check(), not the raw decoded one.
  EXPECT_EQ(*r, (Release{"1.2", "https://h/i.iso", std::string(64, 'f'), 42, ""}));
  const auto reqs = s.server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/installer/latest.json");
  EXPECT_FALSE(reqs[0].header("Range"));
}

TEST(FetchRelease, ManifestRuleFailsTheFetch) {
  DocServer s(manifest("\"1\"", "\"http://h\"", "\"" + kDigest + "\"", "1"));
  auto r = FetchRelease(base::Context::background(), s.server.url("/m"));
  ASSERT_FALSE(r);
  // The whole text is compared: a rule failure passes through without the "not valid JSON" prefix
  // that decoding failures carry.
  EXPECT_EQ(r.error().text(), "the release manifest has no https download URL");
}

TEST(FetchReleases, KeepsPassingEntriesInOrder) {
  const std::string e1 = manifest("\"1\"", "\"https://h/1\"", "\"" + kDigest + "\"", "1");
  const std::string e2 = R"({"version":"2","sha256":")" + kDigest + R"(","size":1})";
  const std::string e3 = manifest("\"3\"", "\"https://h/3\"", "\"" + kDigest + "\"", "3");
  const std::string e4 = manifest("\"1\"", "\"https://h/1b\"", "\"" + kDigest + "\"", "1");
  // e2 has no url and is dropped without failing the list, so indexes 0, 1 and 2 hold e1, e3 and
  // e4. The capital in "Releases" also shows that the outer key matches in either case.
  DocServer s(R"({"Releases":[)" + e1 + "," + e2 + "," + e3 + "," + e4 + "]}");
  auto list = FetchReleases(base::Context::background(), s.server.url("/r"));
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].URL, "https://h/1");
  EXPECT_EQ((*list)[1].Version, "3");
  EXPECT_EQ((*list)[2].URL, "https://h/1b");  // same version, kept
}

// Two kinds of bad entry are kept apart. One that decodes but breaks a rule is skipped, and a list
// left empty is an error. One with a wrong type, such as size "1", fails the whole document even
// beside a sound entry.
TEST(FetchReleases, NoValidReleasesAndWholeDocumentFailures) {
  const std::string bad = manifest("\"\"", "\"https://h\"", "\"" + kDigest + "\"", "1");
  const std::string sound = manifest("\"1\"", "\"https://h\"", "\"" + kDigest + "\"", "1");
  struct Case {
    std::string body;
    std::string error;  // the whole text, or its start followed by "..."
  } cases[] = {
      {"{}", "the release list has no valid releases"},
      {R"({"releases":[]})", "the release list has no valid releases"},
      {R"({"releases":null})", "the release list has no valid releases"},
      {R"({"releases":[)" + bad + "," + bad + "]}", "the release list has no valid releases"},
      {R"({"releases":[)" + sound + R"(,{"version":"2","size":"1"}]})", "the release manifest is not valid JSON: ..."},
      {R"([)" + sound + "]", "the release manifest is not valid JSON: ..."},
      {R"({"releases":{}})", "the release manifest is not valid JSON: ..."},
      {"not json", "the release manifest is not valid JSON: ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    DocServer s(c.body);
    auto list = FetchReleases(base::Context::background(), s.server.url("/r"));
    ASSERT_FALSE(list);
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(list.error().text().starts_with(c.error.substr(0, c.error.size() - 3))) << list.error().text();
      // The prefix is three characters shorter than c.error because the dots are cut off, so this
      // asks for more than three characters of detail after it.
      EXPECT_GT(list.error().text().size(), c.error.size());
    } else {
      EXPECT_EQ(list.error().text(), c.error);
    }
  }
}

TEST(FetchJson, OneMebibyteCap) {
  const std::string doc = manifest("\"1\"", "\"https://h\"", "\"" + kDigest + "\"", "1");
  // The object ends well inside the first MiB; the rest is never read.
  DocServer within(doc + std::string((2u << 20) - doc.size(), ' '));
  auto ok = FetchRelease(base::Context::background(), within.server.url("/m"));
  EXPECT_TRUE(ok) << ok.error().text();

  // The object's last byte lies one past the cap.
  std::string padded = R"({"version":"1","url":"https://h","sha256":")" + kDigest + R"(","size":1,"pad":")";
  // The filler brings the text to exactly kManifestCap bytes, and the closing quote and brace
  // follow. A reader stopping at the cap therefore sees an unterminated string. The subtraction is
  // unsigned, so the text before the filler must be shorter than the cap.
  padded += std::string(kManifestCap - padded.size(), 'x') + "\"}";
  DocServer past(padded);
  auto cut = FetchRelease(base::Context::background(), past.server.url("/m"));
  ASSERT_FALSE(cut);
  // An oversized manifest has no error of its own: the cut makes it look like broken JSON.
  EXPECT_TRUE(cut.error().text().starts_with("the release manifest is not valid JSON: ")) << cut.error().text();
}

TEST(FetchJson, StatusOtherThan200) {
  struct Case {
    int status;
    std::string reason;
  } cases[] = {{204, "No Content"}, {304, "Not Modified"}, {404, "Not Found"}, {206, "Partial Content"},
               {302, "Found"}};  // a redirect without an address is an answer
  for (const auto& c : cases) {
    // The body "{}" would decode and then fail for its missing version, so getting the status text
    // instead shows that the status is judged first. Success codes such as 204 and 206 are refused
    // as well.
    DocServer s("{}", c.status, c.reason);
    const auto url = s.server.url("/installer/latest.json");
    auto r = FetchRelease(base::Context::background(), url);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              fmt::format("the download server answered {} {} for {}", c.status, c.reason, url));
  }
}

TEST(FetchJson, DeadlineWhileTheBodyStreams) {
  HttpsServer server([](const HttpRequest&, HttpConn& c) {
    const std::string body = R"({"version":"1","url":"https://h","sha256":")" + kDigest + R"(","size":1})";
    // The head goes out at once, so the deadline strikes during the body and the error is the
    // decoding one, not "could not reach". The 118 body bytes at 100 ms each would take nearly 12
    // seconds, far beyond both the 800 ms deadline and the 3-second bound below.
    c.head(200, "OK", {{"Content-Length", std::to_string(body.size())}});
    for (char ch : body) {
      if (!c.write(std::string_view(&ch, 1)) || !c.sleep(std::chrono::milliseconds(100))) return;
    }
  });
  auto trusted = server.trust();
  // The caller's own deadline ends the exchange the way the 30-second
  // limit does, only sooner.
  auto ctx = base::Context::withTimeout(base::Context::background(), std::chrono::milliseconds(800));
  const auto started = std::chrono::steady_clock::now();
  auto r = FetchRelease(ctx, server.url("/m"));
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_TRUE(r.error().text().starts_with("the release manifest is not valid JSON: ")) << r.error().text();
  // The deadline must stay recognisable beneath the JSON message, so that callers can tell a
  // timeout from a malformed manifest.
  EXPECT_TRUE(base::isDeadline(r.error()));
}

TEST(FetchJson, NoResponse) {
  HttpsServer rogue([](const HttpRequest&, HttpConn& c) { c.respond(200, "OK", "{}"); },
                    HttpsServer::Options{.untrusted = true});
  auto trusted = rogue.trust();
  auto r = FetchRelease(base::Context::background(), rogue.url("/m"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("could not reach the download server: ")) << r.error().text();
  // The connection fails before any HTTP request gets through, even though trust() was called for
  // this server too.
  EXPECT_EQ(rogue.requestCount(), 0);

  auto cancelled = base::Context::withCancel(base::Context::background());
  cancelled->cancel();
  DocServer s("{}");
  auto c = FetchRelease(cancelled, s.server.url("/m"));
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().text().starts_with("could not reach the download server: ")) << c.error().text();
  EXPECT_TRUE(base::isCancelled(c.error()));
}

// No server is needed, since the request cannot be built. The error keeps its own "parse" text and
// does not gain the "could not reach" prefix.
TEST(FetchJson, UnparsableAddressIsTheBuildersError) {
  for (const char* url : {"", "no scheme", "https://", "https://bad host/"}) {
    auto r = FetchRelease(base::Context::background(), url);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("parse \"")) << url << ": " << r.error().text();
  }
}

TEST(HttpClient, Redirects) {
  const std::string doc = manifest("\"1\"", "\"https://h\"", "\"" + kDigest + "\"", "1");
  // The handler refers to doc rather than copying it, so doc has to be declared before the server
  // and outlive it.
  HttpsServer server([&](const HttpRequest& req, HttpConn& c) {
    const auto& t = req.target;
    if (t.starts_with("/hop/")) {
      // /hop/N takes N redirects to reach the document: /hop/2 leads to /hop/1, then to /hop/0,
      // which answers 200. Ten are followed, and an eleventh is refused.
      const int n = std::stoi(t.substr(5));
      if (n == 0) return void(c.respond(200, "OK", doc));
      return void(c.respond(302, "Found", "", {{"Location", "/hop/" + std::to_string(n - 1)}}));
    }
    if (t == "/loop") return void(c.respond(301, "Moved Permanently", "", {{"Location", "/loop"}}));
    if (t == "/ftp") return void(c.respond(302, "Found", "", {{"Location", "ftp://127.0.0.1/x"}}));
    if (t == "/file") return void(c.respond(307, "Temporary Redirect", "", {{"Location", "file:///etc/passwd"}}));
    c.respond(404, "Not Found", "");
  });
  auto trusted = server.trust();
  const auto bg = base::Context::background();

  auto ten = FetchRelease(bg, server.url("/hop/10"));
  EXPECT_TRUE(ten) << ten.error().text();

  struct Case {
    std::string path;
    std::string detail;
  } refused[] = {{"/hop/11", "stopped after 10 redirects"},
                 {"/loop", "stopped after 10 redirects"},
                 {"/ftp", "ftp://127.0.0.1/x"},
                 {"/file", "file:///etc/passwd"}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.path);
    const int before = server.requestCount();
    auto r = FetchRelease(bg, server.url(c.path));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("could not reach the download server: ")) << r.error().text();
    EXPECT_NE(r.error().text().find(c.detail), std::string::npos) << r.error().text();
    // Eleven is the first request plus ten followed redirects. The server's count keeps growing
    // across cases, hence the difference from before.
    EXPECT_LE(server.requestCount() - before, 11);
  }
}

TEST(HttpClient, ProxyFromTheEnvironment) {
  DocServer s(manifest("\"1\"", "\"https://h\"", "\"" + kDigest + "\"", "1"));
  // A proxy address where nothing listens: the exchange must go through it.
  const std::string dead = "http://127.0.0.1:1";
  // Cleared first, so that settings of the machine running the test cannot bypass the dead proxy
  // or replace it.
  ScopedEnv noProxy("NO_PROXY", nullptr), lowerNoProxy("no_proxy", nullptr), lower("https_proxy", nullptr);
  {
    ScopedEnv proxy("HTTPS_PROXY", dead);
    auto r = FetchRelease(base::Context::background(), s.server.url("/m"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("could not reach the download server: ")) << r.error().text();
    // No request arrived, so a failing proxy does not make the client fall back to a direct
    // connection.
    EXPECT_EQ(s.server.requestCount(), 0);
    // The dead proxy is still set here, so success means that the host listed in NO_PROXY was
    // reached directly.
    ScopedEnv except("NO_PROXY", HttpsServer::host());
    auto bypass = FetchRelease(base::Context::background(), s.server.url("/m"));
    EXPECT_TRUE(bypass) << bypass.error().text();
  }
  {
    ScopedEnv proxy("https_proxy", dead);
    EXPECT_FALSE(FetchRelease(base::Context::background(), s.server.url("/m")));
  }
}

TEST(HttpClient, CancelEndsATransferWithinOneRead) {
  // A body that trickles in, and one that stops after its first bytes.
  const std::pair<const char*, std::chrono::milliseconds> cases[] = {{"trickling", std::chrono::milliseconds(20)},
                                                                     {"stalled", std::chrono::seconds(30)}};
  for (const auto& [name, pause] : cases) {
    SCOPED_TRACE(name);
    HttpsServer server([pause](const HttpRequest&, HttpConn& c) {
      // The promised length is far more than the handler sends during the test, so the transfer
      // cannot finish by itself before the cancel.
      c.head(200, "OK", {{"Content-Length", "100000000"}});
      const std::string chunk(1000, 'x');
      while (c.write(chunk) && c.sleep(pause)) {
      }
    });
    auto trusted = server.trust();
    auto ctx = base::Context::withCancel(base::Context::background());
    auto req = base::http::newRequest(ctx, server.url("/big"));
    ASSERT_TRUE(req);
    auto resp = base::http::send(*req);
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->status(), 200);
    EXPECT_EQ(resp->contentLength(), 100000000);
    std::vector<std::uint8_t> buf(1 << 20);
    // Reading some data before the canceller starts makes sure that the cancel lands in the middle
    // of the body and not while connecting.
    auto n = resp->read(buf);
    ASSERT_TRUE(n);
    EXPECT_GT(*n, 0u);
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ctx->cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    // Seeded with 1 so that the loop is entered. It ends on an error or on a read of 0 bytes, and
    // the latter would fail the assertion below.
    Result<std::size_t> r = std::size_t{1};
    while (r && *r > 0) r = resp->read(buf);
    // Joined before the assertions, because a failing ASSERT returns at once and destroying a
    // thread that is still joinable ends the program.
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::isCancelled(r.error())) << r.error().text();
    // In the stalled case the next chunk is 30 seconds away, so finishing within 2 seconds means
    // that the cancel woke a read that was already waiting.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  }
}
