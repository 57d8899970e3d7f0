/*
 * Gives each test a fresh folder and its own log sink, while the process-wide logger is set up
 * once, by the first SetUp, and serves the later tests too. SetUp has to run before a helper uses
 * path_ or sink_, and TearDown detaches the sink before it deletes the folder. The read helpers
 * open config.ini anew on each call, so they show what is on disk and not what an object under
 * test holds in memory.
 */
#pragma once

// A private temporary folder for one config.ini, helpers to read and write
// it, and a capture of the application log lines written meanwhile.

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "logging/app_logger.h"

namespace brennvale {

// The process's one logger writes into a folder of this test program's own,
// removed when the program exits.
class ConfigTestLogFolder {
 public:
  ConfigTestLogFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "bv-config-test-logs-XXXXXX").string();
    // mkdtemp fills in the X characters in place. On failure path_ stays empty, which SetUp checks
    // and the destructor skips.
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ConfigTestLogFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ConfigTestLogFolder(const ConfigTestLogFolder&) = delete;
  ConfigTestLogFolder& operator=(const ConfigTestLogFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class ConfigFileFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp edits the name in place.
    char pattern[] = "/tmp/bv-config-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ / "config.ini";
    // Static, so that the folder outlives the single test and the logger keeps a place to write
    // until the program exits.
    static const ConfigTestLogFolder log_folder;
    ASSERT_FALSE(log_folder.path().empty()) << "no folder for the test log";
    static const bool logger_ready = [] {
      InitLogger(log_folder.path().string(), "config-test");
      return true;
    }();
    (void)logger_ready;
    // Holds the newest 256 lines; older ones drop out, so LogCount never exceeds 256.
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
    // Level, bar, message: Logged depends on this exact layout.
    sink_->set_pattern("%l|%v");
    GetLogger()->sinks().push_back(sink_);
  }

  void TearDown() override {
    auto& sinks = GetLogger()->sinks();
    // Without this the shared logger would collect one more sink with every test.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void WriteConfig(const std::string& body) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << body;
  }

  std::string ReadConfig() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
  }

  // The key = value lines of the file, in order.
  std::vector<std::pair<std::string, std::string>> Entries() const {
    std::vector<std::pair<std::string, std::string>> entries;
    std::istringstream in(ReadConfig());
    std::string line;
    while (std::getline(in, line)) {
      // Splits at the first " = ": "language = 1" has it at 8, giving "language" and "1". A line
      // without it, such as "[Settings]", is skipped.
      const size_t eq = line.find(" = ");
      if (eq == std::string::npos) continue;
      entries.emplace_back(line.substr(0, eq), line.substr(eq + 3));
    }
    return entries;
  }

  std::vector<std::string> Keys() const {
    std::vector<std::string> keys;
    for (const auto& entry : Entries()) keys.push_back(entry.first);
    return keys;
  }

  // The value in the file, or "<absent>".
  std::string FileValue(const std::string& key) const {
    for (const auto& [k, v] : Entries()) {
      if (k == key) return v;
    }
    return "<absent>";
  }

  bool Logged(const std::string& level, const std::string& text) const {
    for (const std::string& line : sink_->last_formatted()) {
      // rfind at position 0 is a prefix test, so the level must open the line; the text may stand
      // anywhere in it.
      if (line.rfind(level + "|", 0) == 0 && line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  size_t LogCount() const { return sink_->last_formatted().size(); }

  std::vector<std::string> TempFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      if (name.find(".tmp-") != std::string::npos) names.push_back(name);
    }
    return names;
  }

  // Makes every later write fail: the folder disappears.
  void BreakFolder() { std::filesystem::remove_all(dir_); }
  // Brings back an empty folder; a config.ini that was in it stays gone.
  void RestoreFolder() { std::filesystem::create_directories(dir_); }

  std::filesystem::path dir_;
  std::filesystem::path path_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace brennvale
