#include "version_checker/version_checker.h"

#include <httplib.h>
#include <openssl/err.h>

#include <nlohmann/json.hpp>

#include "logging/app_logger.h"
#include "updates/https_deadline.h"
#include "updates/maintenance_status.h"
#include "updates/package_download.h"
#include "updates/update_envelope.h"

#ifndef BV_VERSION_HOST
#define BV_VERSION_HOST "version.brennvale.com"
#endif
#ifndef BV_PRODUCT_WEB_DOMAIN
#define BV_PRODUCT_WEB_DOMAIN "brennvale.com"
#endif

namespace brennvale {
namespace {

using nlohmann::json;

void LogHttpError(const httplib::Result& result, long verify_result) {
  BV_LOG_WARN("Failed to fetch version.json: error={}, message={}", static_cast<int>(result.error()),
              httplib::to_string(result.error()));
  BV_LOG_WARN("version.json SSL error={}, OpenSSL error={}", verify_result, ERR_peek_last_error());
}

// "https://host[:port]/path" split up; false for anything but https.
bool SplitHttpsUrl(const std::string& url, std::string& host, int& port, std::string& path) {
  static const std::string kScheme = "https://";
  if (url.rfind(kScheme, 0) != 0) return false;
  const size_t slash = url.find('/', kScheme.size());
  std::string authority = url.substr(kScheme.size(), slash == std::string::npos ? std::string::npos : slash - kScheme.size());
  path = slash == std::string::npos ? "/" : url.substr(slash);
  port = 443;
  const size_t colon = authority.rfind(':');
  if (colon != std::string::npos && authority.find(']') == std::string::npos) {
    try {
      port = std::stoi(authority.substr(colon + 1));
    } catch (...) {
      return false;
    }
    authority.resize(colon);
  }
  host = authority;
  return !host.empty() && port > 0 && port < 65536;
}

}  // namespace

VersionHost DefaultVersionHost() {
  VersionHost host;
  host.host = BV_VERSION_HOST;
  updater::UpdateMirror(host.host, host.port);
  return host;
}

std::string ProductWebSite() { return std::string("https://") + BV_PRODUCT_WEB_DOMAIN; }

UpdateCheckResult CheckUpdate() { return CheckUpdate(DefaultVersionHost()); }

UpdateCheckResult CheckUpdate(const VersionHost& where) {
  std::string host = where.host;
  int port = where.port;
  std::string path = "/version.json";
  const auto deadline = std::chrono::steady_clock::now() + where.overall_limit;
  for (int redirects = 0;; ++redirects) {
    httplib::SSLClient client(host, port);
    client.set_connection_timeout(5, 0);
    client.set_read_timeout(5, 0);
    client.set_write_timeout(5, 0);
    client.enable_server_certificate_verification(true);
    // Redirects are followed here, by hand, so none leaves https.
    client.set_follow_location(false);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    std::optional<httplib::Result> result;
    ERR_clear_error();
    updater::RunWithDeadline(client, std::max(left, std::chrono::milliseconds(1)), [&] { result.emplace(client.Get(path)); });
    if (!*result) {
      LogHttpError(*result, client.get_openssl_verify_result());
      return UpdateCheckError{result->error() == httplib::Error::SSLServerVerification};
    }
    const httplib::Response& response = result->value();
    if (response.status >= 300 && response.status < 400 && response.has_header("Location") &&
        redirects < where.max_redirects) {
      std::string next_path;
      if (!SplitHttpsUrl(response.get_header_value("Location"), host, port, next_path)) {
        BV_LOG_WARN("Failed to fetch version.json: redirect off https refused");
        return UpdateCheckError{};
      }
      path = next_path;
      continue;
    }
    if (response.status != 200) {
      BV_LOG_WARN("Failed to fetch version.json: HTTP status={}", response.status);
      return UpdateCheckError{};
    }
    try {
      const json manifest = json::parse(response.body);
      std::optional<VersionInfo> info = ParseVersionInfo(manifest);
      if (!info) {
        BV_LOG_WARN("version.json does not contain a valid version");
        return UpdateCheckError{};
      }
      const std::string platform = updater::CurrentPlatform(updater::CurrentExecutablePath().string());
      const std::string text = manifest.dump();
      info->download_url = updater::DownloadPageUrl(text, platform, info->version);
      if (info->download_url != ProductWebSite()) {
        info->update_envelope = updater::UpdateEnvelopeFromManifest(text, platform);
      }
      BV_LOG_INFO("Fetched version.json: latest_version={}, releaseDate={}, patch={}", info->version,
                  info->release_date, info->patch);
      return *info;
    } catch (const std::exception& e) {
      BV_LOG_WARN("Failed to parse version.json: {}", e.what());
      return UpdateCheckError{};
    }
  }
}

VersionChecker::VersionChecker(std::string current_version, std::function<UpdateCheckResult()> check)
    : current_version_(std::move(current_version)), check_(std::move(check)) {}

VersionChecker::~VersionChecker() {
  stopping_ = true;
  if (pending_.valid()) pending_.wait();
}

void VersionChecker::Stop() {
  stopping_ = true;
  if (pending_.valid()) {
    pending_.wait();
    pending_ = {};
  }
}

bool VersionChecker::CheckNow(std::time_t) {
  if (stopping_ || pending_.valid() || !check_) return false;
  try {
    pending_ = std::async(std::launch::async, check_);
  } catch (const std::exception& e) {
    BV_LOG_WARN("Version check could not start: {}", e.what());
    status_ = 4;
    return false;
  }
  status_ = 1;
  return true;
}

bool VersionChecker::Poll(std::time_t) {
  if (!pending_.valid() || pending_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
  UpdateCheckResult result;
  try {
    result = pending_.get();
  } catch (const std::exception& e) {
    BV_LOG_WARN("Version check failed: {}", e.what());
    result = UpdateCheckError{};
  }
  pending_ = {};
  if (const auto* error = std::get_if<UpdateCheckError>(&result)) {
    status_ = error->certificate_error ? 5 : 4;
    return true;
  }
  latest_ = std::get<VersionInfo>(std::move(result));
  flag_ = AvailableUpdateLabel(current_version_, *latest_).has_value();
  // 3: an update is offered (the prompt says so), 2: up to date.
  status_ = flag_ ? 3 : 2;
  return true;
}

}  // namespace brennvale

namespace brennvale::updater {

std::string DownloadPageUrl(const std::string& manifest, const std::string& platform, const std::string& version) {
  try {
    const nlohmann::json parsed = nlohmann::json::parse(manifest);
    const nlohmann::json& entry = parsed.at("downloads").at(platform);
    const std::string name = ReleaseFileName(platform, version);
    const std::string url = DownloadBaseUrl() + "/" + name;
    if (entry.at("version") == version && entry.at("filename") == name && entry.at("url") == url) return url;
  } catch (const std::exception&) {
  }
  return ProductWebSite();
}

std::string UpdateEnvelopeFromManifest(const std::string& manifest, const std::string& platform) {
  try {
    return nlohmann::json::parse(manifest).at("downloads").at(platform).at("update").dump();
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace brennvale::updater
