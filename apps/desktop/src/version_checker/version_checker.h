#pragma once

// The version check: "version.json" from the version host over HTTPS, read
// into a VersionInfo with this installation's package address and signed
// update envelope attached.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <variant>

#include "updates/version_info.h"

namespace brennvale {

struct UpdateCheckError {
  bool certificate_error = false;
};

using UpdateCheckResult = std::variant<UpdateCheckError, VersionInfo>;

// Where the manifest comes from; the defaults are the build settings.
struct VersionHost {
  std::string host;
  int port = 443;
  std::chrono::milliseconds overall_limit{15000};
  // Redirects to other https addresses are followed this many times; one
  // to plain http ends the check.
  int max_redirects = 5;
};

// The build's version host, or BRENNVALE_UPDATE_HOST ("host" or
// "host:port") for an update mirror of one's own.
VersionHost DefaultVersionHost();
// "https://" + the product's web domain.
std::string ProductWebSite();

UpdateCheckResult CheckUpdate();
UpdateCheckResult CheckUpdate(const VersionHost& host);

class VersionChecker {
 public:
  VersionChecker(std::string current_version, std::function<UpdateCheckResult()> check);
  ~VersionChecker();
  VersionChecker(const VersionChecker&) = delete;
  VersionChecker& operator=(const VersionChecker&) = delete;

  void Stop();
  // Starts a check on a job of its own unless one runs; status 1 meanwhile.
  bool CheckNow(std::time_t now);
  // Takes a finished check: status 2 up to date, 3 an update is offered
  // (flag set, latest filled), 4 failed, 5 the certificate was refused.
  // True when it took one.
  bool Poll(std::time_t now);

  const std::string& current_version() const { return current_version_; }
  const std::optional<VersionInfo>& latest() const { return latest_; }
  int32_t status() const { return status_; }
  bool flag() const { return flag_; }

 private:
  std::string current_version_;
  std::function<UpdateCheckResult()> check_;
  std::future<UpdateCheckResult> pending_;
  std::optional<VersionInfo> latest_;
  int32_t status_ = 0;
  bool flag_ = false;
  bool stopping_ = false;
};

}  // namespace brennvale

namespace brennvale::updater {

std::string DownloadPageUrl(const std::string& manifest, const std::string& platform, const std::string& version);
std::string UpdateEnvelopeFromManifest(const std::string& manifest, const std::string& platform);

}  // namespace brennvale::updater
