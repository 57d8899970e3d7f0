/*
 * Gathers the application log and the library log, masks passwords in them and packs them with a
 * generated environment.txt into one zip archive. CollectDiagnostics drives the work:
 * AppendLogFile reads, describes and masks one log at a time, and EnvironmentText follows because
 * it quotes the notes those calls leave. The archive is built in memory, and writing to the
 * destination starts only after the logs have been read, so a read failure leaves it untouched.
 */
#include "diagnostics/diagnostics_collector.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <span>

#include "logging/build_identity.h"
#include "shell/private_file_store.h"

namespace brennvale::feedback {
namespace {

// A bracketed time stamp: '[', 23 characters, ']'.
constexpr size_t kPrefixBytes = 25;
constexpr char kRedacted[] = "[redacted]";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool EndsSecret(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == ','; }

// Closes the descriptor it holds.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    // A failed open leaves -1 here, and there is nothing to close.
    if (fd_ >= 0) close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Tests separators at fixed places instead of parsing: "[YYYY-MM-DD hh:mm:ss.mmm]" has '-' at 5, a
// space at 11 and ']' at 24. Lines without that shape are passed over. First and last go by
// position in the file, so a single stamped line yields the same time twice.
std::string TimeRange(const std::string& buffer) {
  std::string first;
  std::string last;
  for (size_t start = 0; start < buffer.size();) {
    if (buffer.size() - start >= kPrefixBytes && buffer[start] == '[' && buffer[start + 5] == '-' &&
        buffer[start + 11] == ' ' && buffer[start + 24] == ']') {
      last = buffer.substr(start + 1, 23);
      if (first.empty()) first = last;
    }
    const size_t feed = buffer.find('\n', start);
    if (feed == std::string::npos) break;
    start = feed + 1;
  }
  return first.empty() ? "timestamps unavailable" : first + " to " + last;
}

std::string EnvironmentText(const std::string& version, std::time_t export_time, const std::string& notes) {
  std::string text;
  text += "Brennvale diagnostics\n";
  text += "Version: " + version + "\n";
  text += std::string("Brennvale commit: ") + kAppRevision + "\n";
  text += std::string("Brennvale source state: ") + kAppBuildState + "\n";
  text += std::string("Sorvane commit: ") + kLibRevision + "\n";
  text += std::string("Sorvane source state: ") + kLibBuildState + "\n";
  text += "Platform: Linux\n";
  text += "Process bits: " + std::to_string(sizeof(void*) * 8) + "\n";
  text += "Exported UTC: " + FormatTime(export_time, "%Y-%m-%d %H:%M:%S", true) + "\n";
  // Each note brings its own line feed, so the text that follows starts on a new line.
  text += notes;
  // The logs go with their passwords masked; the note must say what was done.
  text += "Passwords in the included logs are redacted; everything else is as logged.\n";
  text += "Configuration files and screen previews are not included.\n";
  text += "Review the logs before sharing. GitHub issue attachments are public.\n";
  return text;
}

}  // namespace

// Returns an empty string when the time can't be converted, and also when the result doesn't fit
// the buffer, since strftime then returns 0.
std::string FormatTime(std::time_t seconds, const char* pattern, bool utc) {
  std::tm fields{};
  if (!(utc ? gmtime_r(&seconds, &fields) : localtime_r(&seconds, &fields))) return {};
  char buffer[128];
  const size_t n = std::strftime(buffer, sizeof(buffer), pattern, &fields);
  return std::string(buffer, n);
}

std::string DiagnosticsBundleName() {
  return "Brennvale-diagnostics-" + FormatTime(std::time(nullptr), "%Y%m%d-%H%M%S", false) + ".zip";
}

std::string RedactSecrets(std::string text) {
  // A transmission id: nine digits, "@", the password up to white space or
  // a quote. A lone digit run longer than nine is a number, not an id.
  for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + 1)) {
    // Fewer than nine characters come before the "@"; at - 9 would wrap around, being unsigned.
    if (at < 9) continue;
    bool id = true;
    for (size_t i = at - 9; i < at; ++i) id = id && IsDigit(text[i]);
    // In "1234567890@x" the "@" is at 10 and text[0] is a tenth digit, so this is no id.
    if (!id || (at >= 10 && IsDigit(text[at - 10]))) continue;
    size_t end = at + 1;
    while (end < text.size() && !EndsSecret(text[end])) ++end;
    if (end == at + 1) continue;
    text.replace(at + 1, end - at - 1, kRedacted);
    // Steps to the marker's last character: with "123456789@pw" at goes from 9 to 19, and the
    // search resumes at 20, behind the marker.
    at += sizeof(kRedacted) - 1;
  }
  // A "password" member of a logged JSON text.
  static const std::string kKey = "\"password\"";
  for (size_t at = text.find(kKey); at != std::string::npos; at = text.find(kKey, at + 1)) {
    size_t colon = at + kKey.size();
    while (colon < text.size() && text[colon] == ' ') ++colon;
    // The quoted word without a colon after it is a value or plain text, not a member name.
    if (colon >= text.size() || text[colon] != ':') continue;
    size_t open = colon + 1;
    while (open < text.size() && text[open] == ' ') ++open;
    if (open >= text.size() || text[open] != '"') continue;
    // A backslash moves the scan by two, so the escaped quote in "a\"b" doesn't end the value.
    // That step can pass the end of the text, hence the >= in the check after the loop.
    size_t close = open + 1;
    while (close < text.size() && text[close] != '"' && text[close] != '\n') close += text[close] == '\\' ? 2 : 1;
    if (close >= text.size() || text[close] != '"') continue;
    text.replace(open + 1, close - open - 1, kRedacted);
  }
  return text;
}

// Returns 0 when the log was added, 1 when it is missing or empty, 2 when it can't be read or
// isn't a regular file, and 4 when it exceeds the limit. Notes and entries are touched only on the
// way to 0.
int AppendLogFile(std::string& notes, std::vector<ArchiveEntry>& entries, const std::filesystem::path& path,
                  const std::string& member_name) {
  struct stat link_status {};
  // lstat reports a symbolic link as itself, so a link fails the regular file test below.
  if (lstat(path.c_str(), &link_status) != 0) return errno == ENOENT ? 1 : 2;
  if (!S_ISREG(link_status.st_mode)) return 2;
  // No following links, and the file opened must be the one looked at.
  FileDescriptor file(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) return 2;
  struct stat status {};
  // A file swapped in between lstat and open shows another device or inode number. The negative
  // size is ruled out before the cast to unsigned.
  if (fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_dev != link_status.st_dev ||
      status.st_ino != link_status.st_ino || status.st_size < 0)
    return 2;
  const uint64_t size = static_cast<uint64_t>(status.st_size);
  // Checked before the buffer is allocated, so the limit also bounds the memory used for one log.
  if (size > kMaxLogBytes) return 4;
  if (size == 0) return 1;
  std::string buffer(size, '\0');
  size_t done = 0;
  while (done < size) {
    // Reads up to the size fstat gave; lines the logger appends meanwhile are left out.
    const ssize_t n = pread(file.get(), buffer.data() + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 2;  // shrank (rotation) or failed
    done += static_cast<size_t>(n);
  }
  // Has to come before the masking, which moves the buffer away.
  notes += member_name + ": " + TimeRange(buffer) + "\n";
  ArchiveEntry entry;
  entry.name = member_name;
  entry.data = RedactSecrets(std::move(buffer));
  entries.push_back(std::move(entry));
  return 0;
}

ExportResult CollectDiagnostics(const std::filesystem::path& app_log_directory,
                                const std::filesystem::path& library_log_directory,
                                const std::filesystem::path& destination, const std::string& version,
                                std::time_t export_time) {
  std::vector<ArchiveEntry> entries;
  try {
    std::string notes;
    for (const auto& [directory, name] : {std::pair{app_log_directory, "brennvale.log"},
                                          std::pair{library_log_directory, "sorvane.log"}}) {
      const int result = AppendLogFile(notes, entries, directory / name, name);
      // One unreadable or oversized log ends the whole export, whereas a missing or empty one (1)
      // is passed over.
      if (result == 2) return ExportResult::ReadFailed;
      if (result == 4) return ExportResult::TooLarge;
    }
    if (entries.empty()) return ExportResult::NoLogsFound;
    ArchiveEntry environment;
    environment.name = "environment.txt";
    environment.data = EnvironmentText(version, export_time, notes);
    // Built last but placed first in the archive.
    entries.insert(entries.begin(), std::move(environment));
  } catch (...) {
    return ExportResult::ReadFailed;
  }
  // A separate try, so that exceptions from packing or storing are reported as WriteFailed and not
  // as ReadFailed.
  try {
    const std::string archive = BuildZipArchive(entries);
    PrivateFileStore::Write(destination,
                            std::span(reinterpret_cast<const uint8_t*>(archive.data()), archive.size()));
  } catch (...) {
    return ExportResult::WriteFailed;
  }
  return ExportResult::Exported;
}

}  // namespace brennvale::feedback
