// The signalling service's announcements as the client's catalog reads
// them, and the catalog file it keeps. An input's first byte chooses: the
// rest as the stored catalog file, read at the next login; or as lines of
// JSON, the first one (with the low bit set) the login response that names
// the catalog, the others service messages ("announcement_catalog" pages,
// "announcement_body" replies) and application requests
// ("announcements_list") in any order. The signalling dispatch target does
// not reach this: its peer has no catalog set up. The seeds are what our
// signalling server sends for a catalog like the one its tests publish,
// followed by list and body requests (BV_FUZZ_CAPTURE=DIR writes them).

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pc/announcement_catalog.h"
#include "common/logger.h"
#include "signal_server/test_announcements.h"
#include "testing/fuzz_capture.h"
#include "testing/fuzz_scratch.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr char kUrl[] = "wss://signal.test:443/ws";
constexpr char kUser[] = "123456789";
const std::string kCatalogId(32, 'c');

const fs::path& Directory() {
  static const brennvale::testing::FuzzScratch directory("announcement-fuzz");
  return directory.path();
}

json LoginResponse() {
  return {{"status", "success"}, {"announcement_sync_version", 2}, {"catalog_id", kCatalogId}, {"catalog_revision", 7}};
}

// Where the catalog of kUrl and kUser is kept.
const fs::path& CatalogFile() {
  static const fs::path file = [] {
    sorvane::AnnouncementCatalog catalog(Directory());
    catalog.ReadLoginResponse(LoginResponse(), kUrl, kUser);
    return catalog.FilePath();
  }();
  return file;
}

void Feed(sorvane::AnnouncementCatalog& catalog, const json& message) {
  std::optional<json> to_service;
  std::optional<json> reply;
  if (message.value("type", "") == "announcements_list") {
    catalog.HandleOutgoingMessage(message, to_service, reply);
  } else {
    catalog.HandleIncomingMessage(message, reply);
  }
}

// A catalog as our server's tests publish one, and what the server sends
// for it; then a client's list and body requests and the server's answers.
std::vector<std::string> ServerTraffic() {
  brennvale::signal_server::TestAnnouncementCatalog published;
  published.catalog_id = kCatalogId;
  published.revision = 7;
  for (int id = 1; id <= 40; ++id) {
    published.items.push_back({{"id", id},
                               {"revision", 1 + id % 3},
                               {"updated_at", 1'790'000'000 + id},
                               {"title", "Notice " + std::to_string(id)},
                               {"body", std::string(50 + id, 'b')}});
  }
  std::string lines = LoginResponse().dump() + "\n";
  for (const json& page : brennvale::signal_server::AnnouncementCatalogPages(published)) lines += page.dump() + "\n";
  lines += json{{"type", "announcements_list"}, {"request_id", "r1"}, {"offset", 0}, {"summary_only", false}}.dump() +
           "\n";
  const json body_request = {{"type", "announcement_body"}, {"request_id", "b1"}, {"id", 2}, {"revision", 1}};
  lines += json{{"type", "announcements_list"}, {"request_id", "b1"}, {"detail_id", 2}, {"revision", 1}}.dump() + "\n";
  lines += brennvale::signal_server::AnnouncementBodyReply(published, body_request).dump() + "\n";

  // The file the catalog keeps after that.
  sorvane::AnnouncementCatalog catalog(Directory());
  std::string_view rest(lines);
  bool first = true;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const json message = json::parse(rest.substr(0, end), nullptr, false);
    if (first) {
      catalog.ReadLoginResponse(message, kUrl, kUser);
    } else if (message.is_object()) {
      Feed(catalog, message);
    }
    first = false;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  std::ifstream in(CatalogFile(), std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return {"\1" + lines, "\2" + file};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Refused input is logged line by line; nothing of it is under test.
  sorvane::GetLogger()->set_level(spdlog::level::off);
  if (brennvale::testing::WriteCaptureSeeds("announcements", ServerTraffic())) std::exit(0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::error_code ignored;
  fs::remove(CatalogFile(), ignored);
  if ((data[0] & 3) == 2) {
    std::ofstream(CatalogFile(), std::ios::binary).write(input.data(), static_cast<std::streamsize>(input.size()));
  }
  sorvane::AnnouncementCatalog catalog(Directory());
  json login = {{"type", "login"}};
  catalog.AddLoginFields(login, kUrl, kUser);
  if ((data[0] & 3) == 2) {
    // The file is read with the login; then the application lists it.
    catalog.ReadLoginResponse(LoginResponse(), kUrl, kUser);
    Feed(catalog, {{"type", "announcements_list"}, {"request_id", "r"}, {"offset", 0}, {"summary_only", false}});
    return 0;
  }
  std::string_view rest = input;
  bool first = (data[0] & 1) != 0;
  if (!first) catalog.ReadLoginResponse(LoginResponse(), kUrl, kUser);
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const json message = json::parse(rest.substr(0, end), nullptr, false);
    if (first) {
      catalog.ReadLoginResponse(message, kUrl, kUser);
    } else if (message.is_object()) {
      Feed(catalog, message);
    }
    first = false;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return 0;
}
