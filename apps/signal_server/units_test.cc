// Parser, configuration, credentials and secrets: pure functions.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <system_error>
#include <nlohmann/json.hpp>

#include "signal_server/ice_config_builder.h"
#include "signal_server/message_parser.h"
#include "signal_server/secret_hash.h"
#include "signal_server/server_config.h"
#include "signal_server/web_client_site.h"

namespace brennvale::signal_server {
namespace {

using nlohmann::json;

// Rows run with a limit of 100 bytes, so the ones meant to fail for another reason have to stay
// below that length themselves.
TEST(MessageParserTest, Table) {
  struct Row {
    std::string text;
    ParseStatus status;
    const char* type;
  };
  // The depth limit is 32 and the outer object counts as one level: 31 arrays inside it make 32
  // and pass, 32 arrays make 33 and fail, as do 33 bare arrays. Brackets inside a string add no
  // depth, so the second row is accepted. The byte \xff is not valid UTF-8 and makes the text no
  // JSON. The last row is 119 bytes long, 100 letters and 19 bytes around them.
  const std::vector<Row> rows = {
      {R"({"type":"login","user_id":"1"})", ParseStatus::kOk, "login"},
      {R"({"type":"x","s":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["})", ParseStatus::kOk, "x"},
      {"", ParseStatus::kNotJson, ""},
      {"{", ParseStatus::kNotJson, ""},
      {"{\"type\":\"a\xff\"}", ParseStatus::kNotJson, ""},
      {"[]", ParseStatus::kNotObject, ""},
      {"\"text\"", ParseStatus::kNotObject, ""},
      {"{}", ParseStatus::kNoType, ""},
      {R"({"type":1})", ParseStatus::kNoType, ""},
      {R"({"type":""})", ParseStatus::kNoType, ""},
      {std::string(33, '[') + std::string(33, ']'), ParseStatus::kTooDeep, ""},
      {"{\"type\":\"x\",\"a\":" + std::string(32, '[') + std::string(32, ']') + "}",
       ParseStatus::kTooDeep, ""},
      {"{\"type\":\"x\",\"a\":" + std::string(31, '[') + std::string(31, ']') + "}",
       ParseStatus::kOk, "x"},
      {"{\"type\":\"x\",\"p\":\"" + std::string(100, 'a') + "\"}", ParseStatus::kTooLarge, ""},
  };
  for (const Row& row : rows) {
    ParsedMessage parsed = ParseClientMessage(row.text, 100);
    EXPECT_EQ(parsed.status, row.status) << row.text;
    // Refused rows expect an empty type, so a caller cannot mistake a half-read message for a
    // typed one.
    EXPECT_EQ(parsed.type, row.type) << row.text;
  }
}

TEST(MessageParserTest, NestingDepthIgnoresEscapedQuotes) {
  // The object is level 1. The escaped quote does not end the string, so its three brackets are
  // skipped, and the array under "b" brings the depth to 2.
  EXPECT_EQ(NestingDepth(R"({"a":"\"[[[","b":[1]})", 10), 2);
  EXPECT_EQ(NestingDepth("[[[]]]", 10), 3);
  // Closing brackets without an opener do not take the depth below zero; otherwise the two openers
  // after them would end at -1 instead of 2.
  EXPECT_EQ(NestingDepth("]]][[", 10), 2);
}

// Fixes the argument type, so that tests can write a braced list of literals.
ParseResult Parse(std::vector<std::string> args) { return ParseServerArgs(args); }

// Pins the values used when no flag is given, then sets many flags at once to values that differ
// from them, so a flag that is read but not stored shows up.
TEST(ServerConfigTest, DefaultsAndFlags) {
  ParseResult none = Parse({});
  ASSERT_TRUE(none.config);
  EXPECT_EQ(none.config->port, 9099);
  EXPECT_EQ(none.config->heartbeat_seconds, 20);
  EXPECT_EQ(none.config->max_message_bytes, 1024u * 1024u);
  EXPECT_TRUE(none.config->cert_file.empty());
  EXPECT_EQ(none.config->routed_bytes_per_second, 128 * 1024);
  EXPECT_EQ(none.config->routed_burst_bytes, 384 * 1024);
  EXPECT_TRUE(none.config->web_client_root.empty());
  EXPECT_FALSE(none.config->no_web_client);

  // Mixes both spellings, "--name value" and "--name=value", and gives the switches without a
  // value, which means true. Port 0 is accepted here, although 65536 is refused in the errors
  // test.
  ParseResult all = Parse({"--listen", "::1", "--port=0", "--cert", "c.pem", "--key", "k.pem",
                           "--heartbeat-seconds", "60", "--stun", "stun:h:1",
                           "--fault-withhold-pongs", "--fault-close-code", "1001",
                           "--fault-refuse-login-retry-after=4", "--fault-duplicate-delivery",
                           "--routed-bytes-per-second", "1", "--routed-burst-bytes=5000",
                           "--fault-withhold-password-change-replies-after", "2"});
  ASSERT_TRUE(all.config) << all.error;
  const ServerConfig& c = *all.config;
  EXPECT_EQ(c.listen_address, "::1");
  EXPECT_EQ(c.port, 0);
  EXPECT_EQ(c.cert_file, "c.pem");
  EXPECT_EQ(c.heartbeat_seconds, 60);
  EXPECT_EQ(c.stun_urls, std::vector<std::string>{"stun:h:1"});
  EXPECT_TRUE(c.fault.withhold_pongs);
  EXPECT_TRUE(c.fault.duplicate_delivery);
  EXPECT_EQ(c.fault.close_code, 1001);
  EXPECT_EQ(c.fault.refuse_login_retry_after, 4);
  EXPECT_EQ(c.fault.withhold_password_change_replies_after, 2);
  // Read from the parse without arguments: unset is -1, which stays distinct from a count of 0.
  EXPECT_EQ(none.config->fault.withhold_password_change_replies_after, -1);
  EXPECT_EQ(c.routed_bytes_per_second, 1);
  EXPECT_EQ(c.routed_burst_bytes, 5000);
  EXPECT_TRUE(Parse({"--help"}).help);

  // A switch also takes =false, while a word that is no truth value is an error and not a silent
  // true. An empty root is an error too; it does not fall back to the default page.
  ParseResult page = Parse({"--web-client-root", "/srv/page", "--no-web-client"});
  ASSERT_TRUE(page.config) << page.error;
  EXPECT_EQ(page.config->web_client_root, "/srv/page");
  EXPECT_TRUE(page.config->no_web_client);
  EXPECT_FALSE(Parse({"--no-web-client=false"}).config->no_web_client);
  EXPECT_FALSE(Parse({"--no-web-client=maybe"}).config);
  EXPECT_FALSE(Parse({"--web-client-root="}).config);
}

TEST(ServerConfigTest, Errors) {
  // Each row holds one mistake, or one missing partner: a certificate needs its key, and a TURN
  // URL needs a secret. 65536 is one above the largest port, and "12x" shows that digits followed
  // by other characters are not cut down to 12. "--port" alone lacks its value.
  const std::vector<std::vector<std::string>> rows = {
      {"--port", "65536"},
      {"--port", "12x"},
      {"--port"},
      {"--bogus"},
      {"stray"},
      {"--cert", "only-cert.pem"},
      {"--turn", "turn:h:3478"},  // no secret
      {"--turn-secret-file", "/nonexistent/secret"},
      {"--stun", "http://h"},
      {"--fault-withhold-pongs=maybe"},
      {"--config", "/nonexistent/file"},
      {"--routed-bytes-per-second", "0"},
      {"--routed-burst-bytes", "4095"},  // below one candidate message
  };
  for (const auto& args : rows) {
    ParseResult result = Parse(args);
    EXPECT_FALSE(result.config) << args[0];
    // A refusal has to say why, so an empty error text fails the row as well.
    EXPECT_FALSE(result.error.empty()) << args[0];
  }
}

// --help is the reference of the installed server and of its manual page.
TEST(ServerConfigTest, UsageListsEveryOption) {
  const std::string usage = ServerUsage();
  for (const std::string& name : ServerOptionNames()) {
    // The spaces around the name matter: without the one behind it, "--turn" would be found inside
    // "--turn-secret-file" and a missing entry would go unnoticed.
    EXPECT_NE(usage.find(" --" + name + " "), std::string::npos) << name;
  }
}

// Each test's files in a folder of its own, removed after it.
class ServerConfigFileTest : public ::testing::Test {
 protected:
  // mkdtemp writes the chosen name over the XXXXXX in place, so it needs the string's own writable
  // buffer.
  void SetUp() override {
    std::string pattern = (std::filesystem::path(::testing::TempDir()) / "bv-server-config-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    // Reached only when the folder exists, since a failed ASSERT returns from SetUp; until then
    // dir_ stays empty.
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    // TearDown runs after a failed SetUp too, hence the check for an empty path. With the error
    // code overload a file that cannot be removed does not throw out of the test.
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  std::string PathOf(const std::string& name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
};

TEST_F(ServerConfigFileTest, ReadsAFileOfNameValueLines) {
  const std::string secret = PathOf("secret.txt");
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // parser reads it. The newline is there to be dropped: the secret is expected as "shared".
  std::ofstream(secret) << "shared\n";
  const std::string file = PathOf("server.conf");
  // Covers the line forms of the file: a comment, a name and value around "=", and a bare switch.
  // Names are those of the command line without the dashes.
  std::ofstream(file) << "# comment\nport = 1234\nturn = turn:127.0.0.1:3478\nturn-secret-file = "
                      << secret << "\nfault-duplicate-delivery\n";
  // Options from the file and from the command line end up in one configuration.
  ParseResult result = Parse({"--config", file, "--heartbeat-seconds", "60"});
  ASSERT_TRUE(result.config) << result.error;
  EXPECT_EQ(result.config->port, 1234);
  EXPECT_EQ(result.config->turn_secret, "shared");
  EXPECT_TRUE(result.config->fault.duplicate_delivery);
  EXPECT_EQ(result.config->heartbeat_seconds, 60);

  std::ofstream(file) << "port = 1\nnonsense = 2\n";
  ParseResult bad = Parse({"--config", file});
  EXPECT_FALSE(bad.config);
  EXPECT_NE(bad.error.find(":2:"), std::string::npos) << bad.error;
}

// The bound is inclusive: 4097 bytes are refused and 4096 accepted. The file has no newline, so
// the size of the secret equals the size of the file.
TEST_F(ServerConfigFileTest, TurnSecretFileIsShort) {
  const std::string file = PathOf("long-secret.txt");
  std::ofstream(file) << std::string(4097, 's');
  ParseResult result = Parse({"--turn-secret-file", file});
  EXPECT_FALSE(result.config);
  EXPECT_NE(result.error.find("longer than 4096 bytes"), std::string::npos) << result.error;
  std::ofstream(file, std::ios::trunc) << std::string(4096, 's');
  result = Parse({"--turn-secret-file", file});
  ASSERT_TRUE(result.config) << result.error;
  EXPECT_EQ(result.config->turn_secret.size(), 4096u);
}

// Each test's page in a folder of its own.
class WebClientSiteTest : public ServerConfigFileTest {
 protected:
  // Replaces a file of that name. The stream closes within the statement, so a Load on the next
  // line sees the whole text.
  void Write(const std::string& name, const std::string& text) { std::ofstream(PathOf(name)) << text; }
};

TEST_F(WebClientSiteTest, AnswersOnlyGetAndHeadOfThePagesFiles) {
  Write("index.html", "<p>page</p>");
  Write("app.js", "export {};");
  Write("readme.md", "not served");
  WebClientSite site;
  std::string error;
  ASSERT_TRUE(site.Load(dir_.string(), &error)) << error;
  // The third file is skipped for its kind without making Load fail.
  EXPECT_EQ(site.file_count(), 2u);
  struct Row {
    const char* method;
    const char* target;
    int status;
    const char* body;
    bool send_body;
  };
  // Status 0 leaves the request to the caller. The query is cut off before the lookup; the rest
  // must equal "/" plus a loaded name exactly. "//app.js" looks for "/app.js" and "/./app.js" for
  // "./app.js", and neither is a loaded name. A HEAD answer still holds the body, from which its
  // length can be told, with send_body false.
  const std::vector<Row> rows = {
      {"GET", "/", 200, "<p>page</p>", true},
      {"GET", "/index.html", 200, "<p>page</p>", true},
      {"GET", "/?lang=he", 200, "<p>page</p>", true},
      {"HEAD", "/app.js", 200, "export {};", false},
      {"GET", "/readme.md", 0, "", false},
      {"GET", "/app.js/", 0, "", false},
      {"GET", "//app.js", 0, "", false},
      {"GET", "/./app.js", 0, "", false},
      {"GET", "app.js", 0, "", false},
      {"GET", "", 0, "", false},
      {"POST", "/", 0, "", false},
      {"DELETE", "/app.js", 0, "", false},
  };
  for (const Row& row : rows) {
    const WebClientSite::Response answer = site.Answer(row.method, row.target, "localhost:9099", "");
    EXPECT_EQ(answer.status, row.status) << row.method << " " << row.target;
    // An answer with status 0 has no body to compare.
    if (row.status == 0) continue;
    EXPECT_EQ(answer.body, row.body) << row.target;
    EXPECT_EQ(answer.send_body, row.send_body) << row.target;
  }
  const WebClientSite::Response first = site.Answer("GET", "/", "localhost:9099", "");
  std::string etag;
  for (const auto& [name, value] : first.headers) {
    if (name == "ETag") etag = value;
  }
  ASSERT_FALSE(etag.empty());
  // The blanks and the W/ prefix have to be stripped before the comparison, or the tag would not
  // match and the whole page would be sent again.
  const WebClientSite::Response again = site.Answer("GET", "/", "localhost:9099", " W/" + etag + " ");
  EXPECT_EQ(again.status, 304);
  EXPECT_FALSE(again.send_body);
  Write("index.html", "<p>changed</p>");
  // A second object is needed because Load reads the disk once: the first one would go on
  // answering with the old text and its old tag.
  WebClientSite changed;
  ASSERT_TRUE(changed.Load(dir_.string(), &error)) << error;
  EXPECT_EQ(changed.Answer("GET", "/", "localhost:9099", etag).status, 200);
}

// The folder is repaired step by step, so that each Load has one reason to fail: no folder, then
// no index.html, then a file that is too big.
TEST_F(WebClientSiteTest, AFolderWithoutAPageOrOverTheBoundsIsRefused) {
  WebClientSite site;
  std::string error;
  EXPECT_FALSE(site.Load(PathOf("missing"), &error));
  EXPECT_NE(error.find("cannot read"), std::string::npos) << error;
  Write("app.js", "export {};");
  EXPECT_FALSE(site.Load(dir_.string(), &error));
  EXPECT_NE(error.find("holds no index.html"), std::string::npos) << error;
  // A failed Load leaves no files behind, not even app.js, which was fit to serve.
  EXPECT_TRUE(site.empty());
  Write("index.html", "<p>page</p>");
  // One byte over the bound for a single file; index.html exists by now, so this file is the cause
  // the error must name.
  std::ofstream(PathOf("big.js"), std::ios::binary) << std::string(WebClientSite::kMaxFileBytes + 1, 'x');
  EXPECT_FALSE(site.Load(dir_.string(), &error));
  EXPECT_NE(error.find("big.js"), std::string::npos) << error;
}

TEST(WebClientPolicyTest, ConnectsOnlyToItsOwnOrigin) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"example.org:9099", "connect-src 'self' wss://example.org:9099;"},
      {"[::1]:9099", "connect-src 'self' wss://[::1]:9099;"},
      {"", "connect-src 'self';"},
      {"a b", "connect-src 'self';"},
      {"x;script-src *", "connect-src 'self';"},
      {std::string(256, 'a'), "connect-src 'self';"},
  };
  for (const auto& [host, connect] : rows) {
    const std::string policy = WebClientSite::ContentSecurityPolicy(host);
    EXPECT_NE(policy.find(connect), std::string::npos) << host << ": " << policy;
    EXPECT_NE(policy.find("script-src 'self';"), std::string::npos) << policy;
    // Catches both 'unsafe-inline' and 'unsafe-eval'.
    EXPECT_EQ(policy.find("unsafe"), std::string::npos) << policy;
  }
}

TEST_F(WebClientSiteTest, TheDefaultCopyIsTheInstalledOneBesideAnInstalledServer) {
  const std::filesystem::path prefix = dir_ / "prefix";
  const std::filesystem::path installed = prefix / "share" / "brennvale-signal-server" / "web_client";
  const std::filesystem::path build = dir_ / "build-site";
  std::filesystem::create_directories(prefix / "bin");
  std::filesystem::create_directories(build);
  // No such program is created: the choice depends on the path's text and on which folders exist.
  const std::string server = (prefix / "bin" / "brennvale-signal-server").string();
  // Installed without its page, it serves none rather than the build's.
  EXPECT_EQ(DefaultWebClientRoot(server, build.string()), "");
  std::filesystem::create_directories(installed);
  EXPECT_EQ(DefaultWebClientRoot(server, build.string()), installed.string());
  // The program's folder is "build" and not "bin", so the installed copy is passed over although
  // it exists by now.
  EXPECT_EQ(DefaultWebClientRoot((dir_ / "build" / "brennvale_signal_server").string(), build.string()),
            build.string());
  EXPECT_EQ(DefaultWebClientRoot((dir_ / "build" / "brennvale_signal_server").string(), PathOf("none")), "");
  // An empty path is not absolute, and an empty build folder counts as none.
  EXPECT_EQ(DefaultWebClientRoot("", ""), "");
}

// The third argument is the expiry itself, not a lifetime, and goes into the user name in front of
// the colon. The credential is the base64 text of a 20-byte HMAC, hence its 28 characters.
TEST(IceConfigBuilderTest, TurnCredentialIsHmacSha1OfExpiryAndUser) {
  TurnCredential credential = ComputeTurnCredential("s3cr3t", "alice", 1700000000);
  EXPECT_EQ(credential.username, "1700000000:alice");
  EXPECT_EQ(credential.credential, "81msdwgTOw90Qy0i1bT/ZLAY+rG=");
  // The user name is part of the signed text, so one user's credential does not fit another.
  EXPECT_NE(ComputeTurnCredential("s3cr3t", "bob", 1700000000).credential, credential.credential);
}

TEST(IceConfigBuilderTest, SplitTurnUrl) {
  struct Row {
    const char* url;
    bool ok;
    const char* host;
    int port;
  };
  // A missing port means 3478, the query is dropped, and IPv6 brackets are removed from the host.
  // Port 0, 70000, a colon without a port, an empty address and another scheme are refused.
  const std::vector<Row> rows = {
      {"turn:127.0.0.1", true, "127.0.0.1", 3478},
      {"turn:example.org:5349?transport=tcp", true, "example.org", 5349},
      {"turn:[::1]:3479", true, "::1", 3479},
      {"turn:[::1]", true, "::1", 3478},
      {"turn:h:0", false, "", 0},
      {"turn:h:70000", false, "", 0},
      {"turn:h:", false, "", 0},
      {"turn:[]:1", false, "", 0},
      {"stun:h", false, "", 0},
  };
  for (const Row& row : rows) {
    std::string host;
    int port = 0;
    EXPECT_EQ(SplitTurnUrl(row.url, &host, &port), row.ok) << row.url;
    // Host and port are compared for accepted URLs only; their values in the refused rows are
    // fillers.
    if (row.ok) {
      EXPECT_EQ(host, row.host) << row.url;
      EXPECT_EQ(port, row.port) << row.url;
    }
  }
}

TEST(IceConfigBuilderTest, ConfigurationHasTheShapeClientsAccept) {
  ServerConfig config;
  config.stun_urls = {"stun:127.0.0.1:3478"};
  config.turn_urls = {"turn:127.0.0.1:3478?transport=udp"};
  config.turn_secret = "k";
  config.turn_ttl_seconds = 600;
  // With 1000 as the time now and a lifetime of 600 seconds, the expiry is 1600, both in the
  // configuration and in front of the TURN user name.
  json ice = BuildIceConfiguration(config, "u1", 1000);
  EXPECT_EQ(ice["version"], 1);
  std::string id = ice["id"];
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(ice["expires_at"], 1600);
  ASSERT_EQ(ice["servers"].size(), 2u);
  // STUN servers come first and carry no credentials; the TURN server follows with its own.
  EXPECT_FALSE(ice["servers"][0].contains("username"));
  EXPECT_EQ(ice["servers"][1]["username"], "1600:u1");
  EXPECT_EQ(ice["servers"][1]["expires_at"], 1600);

  // The older form describes one TURN server with host and port apart. Without a TURN URL it is
  // absent, while the newer form still lists the STUN server.
  auto legacy = BuildLegacyTurn(config, "u1", 1000);
  ASSERT_TRUE(legacy);
  EXPECT_EQ((*legacy)["host"], "127.0.0.1");
  EXPECT_EQ((*legacy)["port"], 3478);
  EXPECT_EQ((*legacy)["username"], "1600:u1");
  config.turn_urls.clear();
  EXPECT_FALSE(BuildLegacyTurn(config, "u1", 1000));
  EXPECT_TRUE(BuildIceConfiguration(config, "u1", 1000)["servers"].size() == 1);

  // The fault lifetime replaces the TURN one, below its minimum.
  ParseResult short_lived = Parse({"--fault-ice-ttl-seconds", "3"});
  ASSERT_TRUE(short_lived.config) << short_lived.error;
  // 1000 + 3 = 1003.
  EXPECT_EQ(BuildIceConfiguration(*short_lived.config, "u1", 1000)["expires_at"], 1003);
  EXPECT_FALSE(Parse({"--fault-ice-ttl-seconds", "601"}).config);
}

TEST(SecretHashTest, PasswordAndTokenHashes) {
  // The two hashes are made separately from one password, and each has to accept it.
  PasswordHash a = PasswordHash::Create("pw1234");
  PasswordHash b = PasswordHash::Create("pw1234");
  EXPECT_TRUE(a.Matches("pw1234"));
  EXPECT_TRUE(b.Matches("pw1234"));
  // A shorter beginning and a longer continuation must both fail, which rules out comparing just
  // the common part.
  EXPECT_FALSE(a.Matches("pw123"));
  EXPECT_FALSE(a.Matches("pw12345"));
  EXPECT_FALSE(a.Matches(""));
  TokenHash t = TokenHash::Create(std::string(64, 'a'));
  EXPECT_TRUE(t.Matches(std::string(64, 'a')));
  EXPECT_FALSE(t.Matches(std::string(64, 'b')));
  std::string r1 = RandomHex(32), r2 = RandomHex(32);
  // The argument counts bytes: 32 bytes give 64 digits.
  EXPECT_EQ(r1.size(), 64u);
  EXPECT_NE(r1, r2);
}

}  // namespace
}  // namespace brennvale::signal_server
