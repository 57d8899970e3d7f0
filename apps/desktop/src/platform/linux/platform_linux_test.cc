#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/linux/executable_path.h"
#include "platform/linux/peer_credentials.h"
#include "platform/linux/power_off_watch.h"
#include "platform/linux/process_exit_watch.h"
#include "platform/linux/property_list.h"

namespace brennvale::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Without an override the path is the running image's; with one, that path.
TEST(ExecutablePathTest, AsksForSizeThenFills) {
  const std::string own = fs::canonical("/proc/self/exe").string();
  struct Row {
    std::string program;  // set with SetExecutablePath; empty clears it
    std::string expected;
  } rows[] = {{"", own}, {"/opt/brennvale/bin/brennvale", "/opt/brennvale/bin/brennvale"}, {"", own}};
  for (const Row& row : rows) {
    SetExecutablePath(row.program);
    uint32_t size = 0;
    EXPECT_EQ(GetExecutablePath(nullptr, &size), -1);
    ASSERT_GT(size, 1u);
    std::string buffer(size, 'x');
    uint32_t small = size - 1;
    EXPECT_EQ(GetExecutablePath(buffer.data(), &small), -1);
    EXPECT_EQ(small, size);
    ASSERT_EQ(GetExecutablePath(buffer.data(), &size), 0);
    EXPECT_EQ(fs::path(buffer.c_str()), fs::path(row.expected)) << "set to \"" << row.program << "\"";
    EXPECT_EQ(size, row.expected.size() + 1);
  }
}

TEST(PeerCredentialsTest, SocketPairPeerIsThisUser) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  uid_t uid = 12345;
  gid_t gid = 12345;
  ASSERT_EQ(GetPeerEid(fds[0], &uid, &gid), 0);
  EXPECT_EQ(uid, geteuid());
  EXPECT_EQ(gid, getegid());
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(GetPeerEid(0x7fff, &uid, &gid), -1);
}

TEST(ProcessExitWatchTest, SeesChildExit) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[1]);
    char c;
    (void)!read(pipe_fds[0], &c, 1);
    _exit(0);
  }
  close(pipe_fds[0]);
  ProcessExitWatch watch(child);
  ASSERT_TRUE(watch.Valid());
  EXPECT_EQ(watch.WaitFor(50ms), ProcessExitWatch::Wait::kTimeout);
  close(pipe_fds[1]);  // lets the child exit
  EXPECT_EQ(watch.WaitFor(5000ms), ProcessExitWatch::Wait::kExited);
  waitpid(child, nullptr, 0);
  ProcessExitWatch none(-5);
  EXPECT_FALSE(none.Valid());
}

TEST(PowerOffWatchTest, SigtermAndAnnounceStopTheWatch) {
  const pid_t child = fork();
  if (child == 0) {
    PowerOffWatch watch;
    if (!watch.ShouldContinue()) _exit(10);
    raise(SIGTERM);  // handled, not fatal
    _exit(watch.ShouldContinue() ? 11 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  PowerOffWatch watch;
  EXPECT_TRUE(watch.ShouldContinue());
  PowerOffWatch::Announce();
  EXPECT_FALSE(watch.ShouldContinue());
}

TEST(PropertyListTest, RoundTripKeepsEveryValueKind) {
  const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>Label</key>
	<string>Brennvale &amp; &lt;co&gt;</string>
	<key>KeepAlive</key>
	<false/>
	<key>Nice</key>
	<integer>-5</integer>
	<key>Ratio</key>
	<real>1.5</real>
	<key>When</key>
	<date>2024-01-01T00:00:00Z</date>
	<key>Blob</key>
	<data>AAEC</data>
	<key>Empty</key>
	<string/>
	<key>Env</key>
	<dict>
		<key>A</key>
		<string>b</string>
	</dict>
	<key>ProgramArguments</key>
	<array>
		<string>/x</string>
	</array>
</dict>
</plist>
)";
  auto parsed = ParsePropertyList(xml);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->type, PlistValue::Type::kDict);
  EXPECT_EQ(parsed->Find("Label")->text, "Brennvale & <co>");
  EXPECT_FALSE(parsed->Find("KeepAlive")->boolean);
  EXPECT_EQ(parsed->Find("Nice")->text, "-5");
  EXPECT_EQ(parsed->Find("Env")->Find("A")->text, "b");
  EXPECT_EQ(parsed->Find("ProgramArguments")->array.at(0).text, "/x");
  EXPECT_EQ(parsed->Find("Empty")->text, "");
  const std::string again = SerializePropertyList(*parsed);
  auto reparsed = ParsePropertyList(again);
  ASSERT_TRUE(reparsed);
  EXPECT_EQ(SerializePropertyList(*reparsed), again);
  EXPECT_EQ(again.substr(0, 5), "<?xml");
}

TEST(PropertyListTest, MalformedInputsAreRefused) {
  const char* rows[] = {
      "",
      "<plist version=\"1.0\"><dict><key>a</key></dict></plist>",
      "<plist><dict><key>a</key><string>x</string></plist>",
      "<plist><dict><key>a</key><string>x</string><key>a</key><true/></dict></plist>",
      "<plist><string>&bogus;</string></plist>",
      "<plist><unknown/></plist>",
      "<plist><string>x</string></plist>trailing",
      "not xml at all",
  };
  for (const char* row : rows) EXPECT_FALSE(ParsePropertyList(row)) << row;
  std::string deep = "<plist>";
  for (int i = 0; i < 100; ++i) deep += "<array>";
  for (int i = 0; i < 100; ++i) deep += "</array>";
  deep += "</plist>";
  EXPECT_FALSE(ParsePropertyList(deep));
}

TEST(PropertyListTest, AtomicWriteAndDictionaryRead) {
  char tmpl[] = "/tmp/bv-plist-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  PlistValue root = PlistValue::Dict();
  root.Set("Label", PlistValue::String("Brennvale"));
  root.Set("RunAtLoad", PlistValue::Bool(true));
  ASSERT_TRUE(WritePropertyListAtomically(dir / "a.plist", root));
  auto read = ReadPropertyListDictionary(dir / "a.plist");
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->Find("RunAtLoad")->boolean);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  std::ofstream(dir / "array.plist") << "<plist><array/></plist>";
  EXPECT_FALSE(ReadPropertyListDictionary(dir / "array.plist"));
  EXPECT_FALSE(WritePropertyListAtomically(dir / "missing" / "b.plist", root));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace brennvale::platform
