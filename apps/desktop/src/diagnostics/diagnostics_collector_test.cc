/*
 * Runs the diagnostics collector on real files in a temporary folder and checks the resulting
 * archive from outside, with Python's zipfile, unzip and stat. The fixture passes one folder as
 * both log directories and exports to a file in its "out" subfolder. A test writes its logs first,
 * then calls Collect, then reads member names or contents back from the finished archive. Version
 * and export time are fixed, so the environment text and the archive bytes can be compared
 * exactly. Redaction is checked twice, as a plain string function and again through the exported
 * archive.
 */
#include "diagnostics/diagnostics_collector.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "shell/testing/temp_dir.h"
#include "diagnostics/testing/python_zip_reader.h"
#include "testing/desktop_services.h"

namespace brennvale::feedback {
namespace {

namespace fs = std::filesystem;

constexpr std::time_t kExportTime = 1781000000;  // 2026-06-09 10:13:20 UTC

// A file that cannot be opened gives an empty string, not an error, so the tests assert a
// successful export before calling this.
std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class DiagnosticsTest : public ::testing::Test {
 public:
  // Public, because the lambdas in OutcomeTable reach these helpers through a reference to the
  // base fixture, which protected access would not allow.
  fs::path Dir() const { return temp_.Path(); }
  fs::path Zip() const { return temp_.Path() / "out" / "d.zip"; }
  // The output folder has to exist before an export: the collector is expected to report
  // WriteFailed when it is missing, not to create it.
  void SetUp() override { fs::create_directories(temp_.Path() / "out"); }
  // The stream is a temporary, so it is flushed and closed at the end of the statement and the log
  // is complete on disk before Collect runs.
  void WriteLog(const std::string& name, const std::string& body) { std::ofstream(Dir() / name, std::ios::binary) << body; }
  ExportResult Collect() { return CollectDiagnostics(Dir(), Dir(), Zip(), "1.7.9", kExportTime); }
  // Member names, comma-separated, as Python's zipfile reads them.
  std::string Members() {
    const testing::ZipMembers members = testing::ReadZipWithPython(Zip());
    // EXPECT, since the ASSERT macros need a function returning void. After a failed read there
    // are no names and the result is a lone newline, which matches no expected list.
    EXPECT_TRUE(members.error.empty()) << members.error;
    std::string out;
    for (const std::string& name : members.names) out += (out.empty() ? "" : ",") + name;
    return out + "\n";
  }
  // Starts Python again on every call. A missing member records a failure and returns an empty
  // string, so the test carries on to its remaining checks.
  std::string Member(const std::string& name) {
    const testing::ZipMembers members = testing::ReadZipWithPython(Zip());
    for (size_t i = 0; i < members.names.size(); ++i)
      if (members.names[i] == name) return members.contents[i];
    ADD_FAILURE() << name << " not in the archive " << members.error;
    return {};
  }

  brennvale::testing::TempDir temp_;
};

// Two lines carry a full time and two do not, one having no bracket and one being too short. The
// range must therefore run from 10:00:00.001 to 10:05:00.250, with the unusable last line passed
// over.
const char kLog[] =
    "[2026-06-09 10:00:00.001] [info] start\n"
    "no prefix here\n"
    "[2026-06-09 10:05:00.250] [warning] later\n"
    "[short]\n";

TEST_F(DiagnosticsTest, BothLogsAndTheEnvironmentText) {
  WriteLog("brennvale.log", kLog);
  WriteLog("sorvane.log", "plain\nlines\n");
  ASSERT_EQ(Collect(), ExportResult::Exported);
  EXPECT_EQ(Members(), "environment.txt,brennvale.log,sorvane.log\n");
  EXPECT_EQ(Member("brennvale.log"), kLog);
  const std::string environment = Member("environment.txt");
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test. The commit value itself varies by build and is left out.
  EXPECT_EQ(environment.rfind("Brennvale diagnostics\nVersion: 1.7.9\nBrennvale commit: ", 0), 0u) << environment;
  // Each expected text has a newline at both ends, so it must match a whole line and not part of a
  // longer one.
  for (const char* line :
       {"\nPlatform: Linux\n", "\nProcess bits: 64\n", "\nExported UTC: 2026-06-09 10:13:20\n",
        "\nbrennvale.log: 2026-06-09 10:00:00.001 to 2026-06-09 10:05:00.250\n",
        "\nsorvane.log: timestamps unavailable\n", "\nPasswords in the included logs are redacted; everything else is as logged.\n",
        "\nReview the logs before sharing. GitHub issue attachments are public.\n"})
    EXPECT_NE(environment.find(line), std::string::npos) << line << " in\n" << environment;
  EXPECT_EQ(environment.find("unredacted"), std::string::npos) << environment;
  EXPECT_LT(environment.find("brennvale.log:"), environment.find("sorvane.log:"));
  EXPECT_EQ(environment.find('\r'), std::string::npos);
  struct stat status {};
  ASSERT_EQ(stat(Zip().c_str(), &status), 0);
  // The mask drops the file type bits and leaves the permissions, which must be read and write for
  // the owner alone.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  std::string out;
  EXPECT_EQ(brennvale::testing::RunCommand({"unzip", "-t", Zip().string()}, &out, std::chrono::seconds(60)), 0) << out;
  // The same inputs give the same bytes.
  const std::string first = Slurp(Zip());
  // The second export also has to replace the archive already at the destination.
  ASSERT_EQ(Collect(), ExportResult::Exported);
  EXPECT_EQ(Slurp(Zip()), first);
}

TEST_F(DiagnosticsTest, OutcomeTable) {
  // The members pointer doubles as a switch: null means that no archive may be left at the
  // destination.
  struct Row {
    const char* what;
    std::function<void(DiagnosticsTest&)> prepare;
    ExportResult result;
    const char* members;  // when exported
  } rows[] = {
      {"none", [](DiagnosticsTest&) {}, ExportResult::NoLogsFound, nullptr},
      {"both empty",
       [](DiagnosticsTest& t) {
         t.WriteLog("brennvale.log", "");
         t.WriteLog("sorvane.log", "");
       },
       ExportResult::NoLogsFound, nullptr},
      {"library log only", [](DiagnosticsTest& t) { t.WriteLog("sorvane.log", kLog); }, ExportResult::Exported,
       "environment.txt,sorvane.log\n"},
      {"at the limit", [](DiagnosticsTest& t) { t.WriteLog("brennvale.log", std::string(kMaxLogBytes, 'x')); },
       ExportResult::Exported, "environment.txt,brennvale.log\n"},
      {"over the limit",
       [](DiagnosticsTest& t) {
         t.WriteLog("brennvale.log", std::string(kMaxLogBytes + 1, 'x'));
         // A folder under this name gives ReadFailed when it is examined, as the "folder" row
         // shows. Getting TooLarge instead proves that the oversized application log ends the
         // export first.
         fs::create_directory(t.Dir() / "sorvane.log");  // never looked at
       },
       ExportResult::TooLarge, nullptr},
      {"link", [](DiagnosticsTest& t) {
         t.WriteLog("real.log", kLog);
         // The link points to a readable log with good contents, so ReadFailed can come only from
         // its being a link.
         fs::create_symlink(t.Dir() / "real.log", t.Dir() / "brennvale.log");
       },
       ExportResult::ReadFailed, nullptr},
      {"folder", [](DiagnosticsTest& t) { fs::create_directory(t.Dir() / "sorvane.log"); }, ExportResult::ReadFailed,
       nullptr},
      {"destination folder missing",
       [](DiagnosticsTest& t) {
         t.WriteLog("brennvale.log", kLog);
         fs::remove_all(t.Dir() / "out");
       },
       ExportResult::WriteFailed, nullptr},
  };
  for (const Row& row : rows) {
    // The rows share one fixture, so each starts by clearing what earlier rows left. remove_all is
    // needed because a log name may be a folder by now; for a link it removes the link, not its
    // target.
    for (const char* name : {"brennvale.log", "sorvane.log", "real.log"}) fs::remove_all(Dir() / name);
    fs::create_directories(Dir() / "out");
    // An archive from an earlier row would otherwise make the check for no output fail.
    fs::remove(Zip());
    row.prepare(*this);
    EXPECT_EQ(Collect(), row.result) << row.what;
    if (row.members) {
      EXPECT_EQ(Members(), row.members) << row.what;
    } else {
      EXPECT_FALSE(fs::exists(Zip())) << row.what;
    }
  }
}

TEST_F(DiagnosticsTest, TimeRangeAndNotes) {
  std::vector<ArchiveEntry> entries;
  std::string notes;
  // The last line is too short to carry a time; the first qualifying and the
  // last qualifying lines give the range.
  WriteLog("a.log", "[2026-01-01 00:00:00.000] x\n[2026-01-02 00:00:00.000] y\n[2026-01-03 00:00:00.000");
  // The third line has the whole time but lacks the closing bracket, so it does not qualify and
  // the range ends on 2 January.
  EXPECT_EQ(AppendLogFile(notes, entries, Dir() / "a.log", "a.log"), 0);
  EXPECT_EQ(notes, "a.log: 2026-01-01 00:00:00.000 to 2026-01-02 00:00:00.000\n");
  // A missing file must leave the list alone, so the single entry counted next is the one from
  // a.log.
  EXPECT_EQ(AppendLogFile(notes, entries, Dir() / "missing.log", "m"), 1);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(FormatTime(0, "%Y-%m-%d %H:%M:%S", true), "1970-01-01 00:00:00");
  const std::string name = DiagnosticsBundleName();
  EXPECT_EQ(name.rfind("Brennvale-diagnostics-", 0), 0u);
  // The name holds the current local time, so only its prefix and length can be checked.
  EXPECT_EQ(name.size(), std::string("Brennvale-diagnostics-20260101-000000.zip").size()) << name;
}

// An id is exactly nine digits before the "@": eight or ten digits leave the text alone. The
// redacted part runs to the space or closing quote, so a second "@" and an escaped quote count as
// part of the password. An empty password and an unquoted number stay as they are.
TEST(RedactSecretsTest, TransmissionIdsAndPasswordMembers) {
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {
      {"join 123456789@hunter2 now", "join 123456789@[redacted] now"},
      {"{\"transmission_id\":\"123456789@p@ss\"}", "{\"transmission_id\":\"123456789@[redacted]\"}"},
      {"{\"password\": \"se\\\"cret\", \"x\": 1}", "{\"password\": \"[redacted]\", \"x\": 1}"},
      {"mail someone@example.com", "mail someone@example.com"},
      {"1234567890@notanid", "1234567890@notanid"},
      {"12345678@short", "12345678@short"},
      {"123456789@", "123456789@"},
      {"\"password\":5", "\"password\":5"},
  };
  for (const Row& row : rows) EXPECT_EQ(RedactSecrets(row.in), row.out) << row.in;
}

TEST_F(DiagnosticsTest, ArchivedLogsCarryNoSecrets) {
  WriteLog("brennvale.log", "[2026-06-09 10:00:00.001] [info] join 987654321@letmein\n");
  WriteLog("sorvane.log", "request {\"password\": \"opensesame\"}\n");
  ASSERT_EQ(Collect(), ExportResult::Exported);
  // Members are stored uncompressed, so a search of the raw archive bytes would find a secret in
  // any of them.
  const std::string archive = Slurp(Zip());
  for (const char* secret : {"letmein", "opensesame"}) EXPECT_EQ(archive.find(secret), std::string::npos) << secret;
  // The digits before the "@" must survive; only the password goes.
  EXPECT_NE(Member("brennvale.log").find("987654321@[redacted]"), std::string::npos);
  EXPECT_NE(Member("sorvane.log").find("{\"password\": \"[redacted]\"}"), std::string::npos);
  // The note the user reads says what was done to the logs.
  const std::string note = "\nPasswords in the included logs are redacted; everything else is as logged.\n";
  EXPECT_NE(Member("environment.txt").find(note), std::string::npos);
}

}  // namespace
}  // namespace brennvale::feedback
