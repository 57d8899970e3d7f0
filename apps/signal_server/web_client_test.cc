// The built server serving the web client on its TLS port: the page and
// its files with their headers, upgrades on the same port, every other
// request refused as before, another copy from --web-client-root (or the
// configuration file), none with --no-web-client.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "testing/raw_ws_peer.h"
#include "testing/signal_server_process.h"
#include "testing/test_pki.h"
#include "testing/ws_test_client.h"

namespace brennvale::signal_server {
namespace {

namespace fs = std::filesystem;
using brennvale::testing::RawWsPeer;
using brennvale::testing::SignalServerOptions;
using brennvale::testing::SignalServerProcess;
using brennvale::testing::TestPki;
using brennvale::testing::WsTestClient;
using namespace std::chrono_literals;

std::string ReadFile(const fs::path& path) {
  // Binary mode, because the result is compared byte for byte with what the server sent. A file
  // that cannot be opened reads as empty.
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string Lower(std::string text) {
  // std::tolower is undefined for negative values, hence the cast to unsigned char first. The
  // length does not change, so an offset found in the lowered copy fits the original.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A quoted run of 16 lower-case hexadecimal digits.
bool IsEtag(const std::string& value) {
  // 18 characters are two quotes and 16 digits.
  if (value.size() != 18 || value.front() != '"' || value.back() != '"') return false;
  // Starting behind the opening quote, the first character that is no digit has to be the closing
  // quote at 17. Capital letters stop the search earlier and fail.
  return value.find_first_not_of("0123456789abcdef", 1) == 17;
}

// A <script> element without a src attribute: code inside the page.
bool HasInlineScript(const std::string& page) {
  const std::string lower = Lower(page);
  for (size_t at = lower.find("<script"); at != std::string::npos; at = lower.find("<script", at + 1)) {
    // The text of the opening tag, without its ">".
    const std::string tag = lower.substr(at, lower.find('>', at) - at);
    const size_t src = tag.find("src=");
    // A letter or digit before "src=" means the end of a longer word such as "xsrc=", which loads
    // nothing. The tag starts with "<script", so src - 1 stays in range.
    if (src == std::string::npos || std::isalnum(static_cast<unsigned char>(tag[src - 1]))) return true;
  }
  return false;
}

// An attribute that runs code or styles an element inline: on...= or style=.
bool HasInlineHandlerOrStyle(const std::string& page) {
  const std::string lower = Lower(page);
  // Starts at 1 because the character before is examined: an attribute name follows white space.
  for (size_t i = 1; i < lower.size(); ++i) {
    if (!std::isspace(static_cast<unsigned char>(lower[i - 1]))) continue;
    if (lower.compare(i, 6, "style=") == 0) return true;
    // For " onclick=" the scan passes the letters of "click" and stops at "=". Ordinary text such
    // as " on the" stops at the blank and is not reported.
    if (lower.compare(i, 2, "on") != 0) continue;
    size_t end = i + 2;
    while (end < lower.size() && lower[end] >= 'a' && lower[end] <= 'z') ++end;
    if (end > i + 2 && end < lower.size() && lower[end] == '=') return true;
  }
  return false;
}

struct Reply {
  int status = 0;
  std::string head;
  std::string body;
  bool closed_after = false;  // nothing more came, the server closed

  // The value of a header, empty when the head has none.
  std::string Header(const std::string& name) const {
    // Searched without regard to case, yet the value is cut from the original head. The line break
    // in front keeps "Type" from matching inside "Content-Type", and the first line of the head
    // from being taken for a header.
    const std::string lower = Lower(head), wanted = "\r\n" + Lower(name) + ": ";
    const size_t at = lower.find(wanted);
    if (at == std::string::npos) return {};
    const size_t start = at + wanted.size(), end = head.find("\r\n", start);
    return end == std::string::npos ? std::string() : head.substr(start, end - start);
  }
};

// Starts the built server per test and talks to it over TLS. The test certificates are made once
// for the suite and shared, while the folder and the server belong to one test. A test calls
// StartServer first, because Send and Get use the server's port.
class WebClientServingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = std::make_unique<TestPki>(); }
  static void TearDownTestSuite() { pki_.reset(); }

  void SetUp() override {
    std::string pattern = (fs::path(::testing::TempDir()) / "bv-web-client-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    // Set only once the folder exists; the ASSERT above returns from SetUp otherwise.
    dir_ = pattern;
  }
  void TearDown() override {
    // Stopped before the folder goes, since the server may have been started with a configuration
    // or page from it. The pointer is null in a test that did not call StartServer.
    if (server_) server_->Stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void StartServer(std::vector<std::string> extra = {}) {
    SignalServerOptions options;
    options.cert_path = pki_->valid().cert_path;
    options.key_path = pki_->valid().key_path;
    options.extra_args = std::move(extra);
    server_ = std::make_unique<SignalServerProcess>(options);
    std::string error;
    // A failed ASSERT in a helper returns from the helper alone. Callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE, or they would go on with a server that is not running.
    ASSERT_TRUE(server_->Start(&error)) << error;
  }

  // One request on a connection of its own, as browsers make them here.
  Reply Send(const std::string& request) {
    Reply reply;
    RawWsPeer peer;
    // A failed connection, handshake or write leaves status 0, which none of the expectations
    // accepts.
    if (!peer.ConnectTcp("127.0.0.1", static_cast<uint16_t>(server_->port())) || !peer.Tls()) return reply;
    if (!peer.SendRaw(request)) return reply;
    reply.status = peer.ReadResponseHead(&reply.head);
    const std::string length = reply.Header("Content-Length");
    // A HEAD reply announces a length with no body behind it, so trying to read one would not
    // succeed.
    if (!length.empty() && request.rfind("HEAD ", 0) != 0) {
      // A body shorter than announced becomes a marker text, so a comparison of the body fails
      // visibly.
      reply.body = peer.ReadBytes(std::stoul(length)).value_or("<short body>");
    }
    // The extra read has to come back empty: a byte that still arrives means the server sent more
    // than it announced, such as a body after HEAD.
    reply.closed_after = peer.WaitClosed(5s) && !peer.ReadBytes(1, 100ms);
    return reply;
  }

  // The extra text is made of whole header lines, each with its own line end; the blank line that
  // ends the request is added here.
  Reply Get(const std::string& target, const std::string& method = "GET", const std::string& extra = "") {
    return Send(method + " " + target + " HTTP/1.1\r\nHost: localhost:" + std::to_string(server_->port()) + "\r\n" +
                extra + "\r\n");
  }

  static std::unique_ptr<TestPki> pki_;
  std::unique_ptr<SignalServerProcess> server_;
  fs::path dir_;
};

std::unique_ptr<TestPki> WebClientServingTest::pki_;

// The page's own folder in the build tree, as the build made it.
const fs::path kSite = BV_WEB_CLIENT_SITE;

TEST_F(WebClientServingTest, ThePageAndEveryFileOfItAreServedWithTheirHeaders) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // Written out rather than taken from ContentSecurityPolicy, so a change of the policy has to be
  // made here as well. The host is the one that Get sends, port included.
  const std::string policy = "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
                             "media-src 'self' blob:; font-src 'self'; connect-src 'self' wss://localhost:" +
                             std::to_string(server_->port()) +
                             "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
  const std::vector<std::pair<std::string, std::string>> types = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"}, {".svg", "image/svg+xml"}};
  size_t served = 0;
  // Walks the folder of the build and asks for each entry by name, so an entry the server leaves
  // out, a subfolder for one, fails with its name in the trace.
  for (const fs::directory_entry& entry : fs::directory_iterator(kSite)) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    const Reply reply = Get("/" + name);
    ASSERT_EQ(reply.status, 200) << reply.head;
    EXPECT_EQ(reply.body, ReadFile(entry.path()));
    // Stays empty for a suffix missing from the table, and the comparison below then fails: a new
    // kind of file in the page needs a row here.
    std::string type;
    for (const auto& [suffix, expected] : types) {
      if (entry.path().extension() == suffix) type = expected;
    }
    EXPECT_EQ(reply.Header("Content-Type"), type);
    EXPECT_EQ(reply.Header("Content-Security-Policy"), policy);
    EXPECT_EQ(reply.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(reply.Header("Cache-Control"), "no-cache");
    EXPECT_EQ(reply.Header("Referrer-Policy"), "no-referrer");
    EXPECT_TRUE(IsEtag(reply.Header("ETag"))) << reply.head;
    EXPECT_TRUE(reply.closed_after);
    // Counted because a folder with few or no files would otherwise pass, the loop having checked
    // next to nothing.
    ++served;
  }
  // The page, its style, its modules, the generated texts and the icon.
  EXPECT_GE(served, 14u);

  // "/" is the page; a query is the page's own business.
  const Reply root = Get("/");
  ASSERT_EQ(root.status, 200);
  // Without this, both requests could agree on a wrong page.
  EXPECT_EQ(root.body, ReadFile(kSite / "index.html"));
  EXPECT_EQ(Get("/?lang=de").body, root.body);
  EXPECT_EQ(Get("/texts.js?x=1").body, ReadFile(kSite / "texts.js"));

  // HEAD: the headers and the length, no body.
  const Reply head = Get("/", "HEAD");
  EXPECT_EQ(head.status, 200);
  // The length is that of the GET body, although none is sent; closed_after confirms that nothing
  // followed the head.
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(root.body.size()));
  EXPECT_EQ(head.Header("ETag"), root.Header("ETag"));
  EXPECT_TRUE(head.closed_after);

  // An unchanged file costs a 304 without body; a changed one comes again.
  const std::string etag = root.Header("ETag");
  struct Row {
    std::string if_none_match;
    int status;
  };
  // A match may stand second in a list, be marked weak, or be the star. The last row sends the
  // opening quote and seven digits of the real tag and must get the full page: a tag has to match
  // as a whole.
  const std::vector<Row> rows = {
      {etag, 304}, {"\"0000000000000000\", " + etag, 304}, {"W/" + etag, 304}, {"*", 304},
      {"\"0000000000000000\"", 200}, {etag.substr(0, 8), 200},
  };
  for (const Row& row : rows) {
    const Reply reply = Get("/", "GET", "If-None-Match: " + row.if_none_match + "\r\n");
    EXPECT_EQ(reply.status, row.status) << row.if_none_match;
    if (row.status == 304) {
      EXPECT_EQ(reply.Header("ETag"), etag);
      // Header gives an empty text when the header is missing, so this states that a 304 names no
      // length.
      EXPECT_EQ(reply.Header("Content-Length"), "");
      EXPECT_TRUE(reply.closed_after);
    }
  }

  // The policy leaves no room for inline code: the page has none.
  EXPECT_FALSE(HasInlineScript(root.body)) << "an inline script";
  EXPECT_FALSE(HasInlineHandlerOrStyle(root.body)) << "an inline handler or style";
  // The policy's style-src 'self' blocks style elements as well, not just the attributes searched
  // for above.
  EXPECT_EQ(root.body.find("<style"), std::string::npos);
}

// A Host that could break the policy open is left out of it.
TEST_F(WebClientServingTest, AHostHeaderThatIsNoPlainHostStaysOutOfThePolicy) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // Built by hand, because Get sends a proper Host. The value holds both a semicolon and a space,
  // either of which is enough to make it unfit.
  const Reply reply = Send("GET / HTTP/1.1\r\nHost: evil; script-src *\r\n\r\n");
  ASSERT_EQ(reply.status, 200);
  // The page is still served; the semicolon right behind 'self' shows that no WebSocket source was
  // added.
  EXPECT_NE(reply.Header("Content-Security-Policy").find("connect-src 'self'; "), std::string::npos) << reply.head;
  EXPECT_EQ(reply.Header("Content-Security-Policy").find("evil"), std::string::npos);
}

// Page requests and WebSocket sessions share one port, so the page is fetched both before and
// during a session.
TEST_F(WebClientServingTest, UpgradesStillWorkOnThePortThatServesThePage) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_EQ(Get("/").status, 200);
  // The client gets the test authority's certificate, which the server's certificate has to be
  // checked against.
  WsTestClient client(pki_->ca_cert_path());
  std::string error;
  ASSERT_TRUE(client.Connect(server_->LocalhostUrl(), &error)) << error;
  ASSERT_TRUE(client.SendJson({{"type", "login"}, {"user_id", "web-upgrade-1"}}));
  const std::optional<nlohmann::json> login = client.ReceiveType("login", 5s);
  ASSERT_TRUE(login.has_value()) << server_->Output();
  EXPECT_EQ(login->value("status", ""), "success");
  // The page is served beside a session, and the session goes on.
  EXPECT_EQ(Get("/app.js").status, 200);
  // A second exchange after the page request: a successful login by itself would not show that the
  // session outlived it.
  ASSERT_TRUE(client.SendJson({{"type", "recent_connections_presence"}, {"devices", {"123456789"}}}));
  EXPECT_TRUE(client.ReceiveType("presence", 5s).has_value());
  client.Close();
}

TEST_F(WebClientServingTest, EveryOtherRequestIsStillRefused) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::string host = "Host: localhost\r\n";
  // Left without the closing blank line, so that a row can add a version header, or nothing,
  // before ending the request.
  const std::string upgrade = "GET / HTTP/1.1\r\n" + host +
                              "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  // Paths are taken as they stand: an escaped letter, a doubled slash or ".." is not resolved to a
  // file that exists. A full URL as the target does not begin with a slash and is refused too. The
  // last two rows ask for an upgrade, but not with version 13.
  const std::vector<std::pair<const char*, std::string>> rows = {
      {"a file the page does not have", "GET /nothing.js HTTP/1.1\r\n" + host + "\r\n"},
      {"a path out of the folder", "GET /../CMakeLists.txt HTTP/1.1\r\n" + host + "\r\n"},
      {"a folder below it", "GET /site/index.html HTTP/1.1\r\n" + host + "\r\n"},
      {"a doubled slash", "GET //index.html HTTP/1.1\r\n" + host + "\r\n"},
      {"a trailing slash", "GET /index.html/ HTTP/1.1\r\n" + host + "\r\n"},
      {"an escaped name", "GET /%69ndex.html HTTP/1.1\r\n" + host + "\r\n"},
      {"an absolute target", "GET https://localhost/ HTTP/1.1\r\n" + host + "\r\n"},
      {"POST", "POST / HTTP/1.1\r\n" + host + "\r\n"},
      {"PUT of a file", "PUT /app.js HTTP/1.1\r\n" + host + "\r\n"},
      {"OPTIONS", "OPTIONS / HTTP/1.1\r\n" + host + "\r\n"},
      {"an upgrade of another version", upgrade + "Sec-WebSocket-Version: 8\r\n\r\n"},
      {"an upgrade without a version", upgrade + "\r\n"},
  };
  for (const auto& [what, request] : rows) {
    SCOPED_TRACE(what);
    const Reply reply = Send(request);
    // 426 asks the client to upgrade, and the version header names the one the server speaks.
    EXPECT_EQ(reply.status, 426) << reply.head;
    EXPECT_EQ(reply.Header("Sec-WebSocket-Version"), "13");
    // The policy belongs to the page's answers, so an empty value shows that this one came from
    // the refusal.
    EXPECT_EQ(reply.Header("Content-Security-Policy"), "");
    EXPECT_TRUE(reply.closed_after);
  }
  // After the refusals, the same server still has to accept a proper upgrade.
  RawWsPeer peer;
  ASSERT_TRUE(peer.ConnectTcp("127.0.0.1", static_cast<uint16_t>(server_->port())));
  ASSERT_TRUE(peer.Tls());
  EXPECT_EQ(peer.Upgrade("localhost"), 101);
}

TEST_F(WebClientServingTest, NoWebClientServesNothing) {
  const fs::path config = dir_ / "server.conf";
  WriteFile(config, "no-web-client = true\n");
  // The same option given in two ways, on the command line and in the file, must have the same
  // effect; each round runs a server of its own.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--no-web-client"},
                                               std::vector<std::string>{"--config", config.string()}}) {
    SCOPED_TRACE(args[0]);
    ASSERT_NO_FATAL_FAILURE(StartServer(args));
    for (const char* target : {"/", "/index.html", "/app.js", "/text_table.js"}) {
      const Reply reply = Get(target);
      EXPECT_EQ(reply.status, 426) << target;
      EXPECT_EQ(reply.body, "") << target;
    }
    // Serving no page must not switch off the WebSocket side.
    RawWsPeer peer;
    ASSERT_TRUE(peer.ConnectTcp("127.0.0.1", static_cast<uint16_t>(server_->port())));
    ASSERT_TRUE(peer.Tls());
    EXPECT_EQ(peer.Upgrade("localhost"), 101);
    peer.Close();
    // Ends this round's process before StartServer replaces it in the next one; TearDown stops
    // just the last.
    server_->Stop();
  }
}

TEST_F(WebClientServingTest, AnotherRootServesItsOwnCopy) {
  const fs::path root = dir_ / "other";
  // Two of the five files made here qualify. The others fail for one reason each: the kind, the
  // leading dot, and lying in a subfolder.
  fs::create_directories(root / "sub");
  WriteFile(root / "index.html", "<!doctype html><p>another copy</p>");
  WriteFile(root / "extra.css", "p { color: red; }");
  WriteFile(root / "notes.txt", "not of a kind the page uses");
  WriteFile(root / ".hidden.js", "hidden");
  WriteFile(root / "sub" / "deeper.js", "below the folder");
  const fs::path config = dir_ / "server.conf";
  WriteFile(config, "web-client-root = " + root.string() + "\n");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--web-client-root", root.string()},
                                               std::vector<std::string>{"--config", config.string()}}) {
    SCOPED_TRACE(args[0]);
    ASSERT_NO_FATAL_FAILURE(StartServer(args));
    EXPECT_EQ(Get("/").body, "<!doctype html><p>another copy</p>");
    const Reply css = Get("/extra.css");
    EXPECT_EQ(css.status, 200);
    EXPECT_EQ(css.Header("Content-Type"), "text/css; charset=utf-8");
    // "/app.js" belongs to the build's page: refusing it shows that the named folder replaces that
    // page and is not merged with it.
    for (const char* refused : {"/notes.txt", "/.hidden.js", "/sub/deeper.js", "/sub", "/app.js"}) {
      EXPECT_EQ(Get(refused).status, 426) << refused;
    }
    // The count in the server's message confirms that the three unfit files were not loaded, which
    // a refused request alone would not tell.
    EXPECT_NE(server_->Output().find("Serving the web client from " + root.string() + " (2 files)"),
              std::string::npos)
        << server_->Output();
    server_->Stop();
  }
}

// A named copy that cannot be served stops the start, with why.
TEST_F(WebClientServingTest, ARootWithoutAPageStopsTheServer) {
  fs::create_directories(dir_ / "empty");
  // The expected words are parts of the messages that Load writes for a missing folder and for one
  // without index.html.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {(dir_ / "missing").string(), "cannot read the web client folder"},
      {(dir_ / "empty").string(), "holds no index.html"},
  };
  for (const auto& [root, said] : rows) {
    SCOPED_TRACE(root);
    SignalServerOptions options;
    options.cert_path = pki_->valid().cert_path;
    options.key_path = pki_->valid().key_path;
    options.extra_args = {"--web-client-root", root};
    // Bounds the wait for a server that is expected not to come up.
    options.start_timeout = 5000ms;
    // A local process, since StartServer would treat the refusal this test wants as a fatal
    // failure.
    SignalServerProcess server(options);
    std::string error;
    EXPECT_FALSE(server.Start(&error));
    // The reason has to reach whoever starts the server, so a failed start with another message is
    // not enough.
    EXPECT_NE(error.find(said), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace brennvale::signal_server
