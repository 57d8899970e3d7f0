#pragma once

// Downloads the package an envelope names into the update's work folder and
// checks it against the envelope's size and SHA-256. Never writes more than
// the announced size.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "updates/update_envelope.h"

namespace brennvale::updater {

struct DownloadHost {
  std::string host;  // empty: the host of DownloadBaseUrl()
  int port = 443;
  std::chrono::milliseconds overall_limit{1800000};
};

// BRENNVALE_UPDATE_HOST ("host" or "host:port"): an update mirror of one's
// own, which serves version.json and the packages alike. False when unset;
// the port stays as it was when none is given or it is out of range.
bool UpdateMirror(std::string& host, int& port);
// The build's download host, or the update mirror. The signed package
// address still names the build's host: the mirror only serves the bytes,
// which the envelope's size and SHA-256 bind.
DownloadHost DefaultDownloadHost();

// Throws std::runtime_error: "Cannot create update download", "Update
// cancelled", "Update download failed", or VerifyPackage's reasons; on any
// failure after the file was made, the partial file is removed.
void DownloadPackage(const Artifact& artifact, const std::filesystem::path& destination,
                     std::atomic<int32_t>& progress, const std::atomic<bool>& cancel,
                     const DownloadHost& host = {});
void VerifyPackage(const std::filesystem::path& path, const Artifact& artifact);

}  // namespace brennvale::updater
