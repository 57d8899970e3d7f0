/*
 * Loads a folder of static files into memory and answers GET and HEAD requests from that copy.
 * Load filters names and kinds, enforces the bounds and computes an entity tag per file; Answer
 * then looks the request path up in files_ and adds the caching and policy headers. Since requests
 * do not touch the disk, a file changed later is not seen until Load runs again. A separate
 * function chooses the folder by where the program lies.
 */
#include "signal_server/web_client_site.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>

namespace brennvale::signal_server {
namespace {

namespace fs = std::filesystem;

constexpr char kIndex[] = "index.html";

// Also decides what is served: a null result makes Load skip the file. The comparison is
// case-sensitive, so "A.JS" has no type.
const char* ContentType(const std::string& name) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".svg", "image/svg+xml"},
      {".png", "image/png"},                 {".ico", "image/x-icon"},
      {".json", "application/json"},         {".woff2", "font/woff2"},
  };
  for (const auto& [suffix, type] : kTypes) {
    const std::string_view end(suffix);
    // Strictly longer, so a file named just ".js" does not count.
    if (name.size() > end.size() && name.compare(name.size() - end.size(), end.size(), end) == 0) return type;
  }
  return nullptr;
}

// Names become request paths as they stand, so characters that a URL would escape are not
// accepted.
bool IsServableName(const std::string& name) {
  if (name.empty() || name.size() > 128 || name[0] == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
  });
}

// A strong validator from the content: FNV-1a over the bytes.
std::string EntityTag(const std::string& body) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : body) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  // Two quotes, 16 digits and the end mark take 19 bytes.
  char text[24];
  std::snprintf(text, sizeof text, "\"%016llx\"", static_cast<unsigned long long>(hash));
  return text;
}

std::string Trim(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return {};
  // For " a " begin is 1 and the last letter is at 1, so the length is 1.
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

// If-None-Match: "*" or a list of tags, weak ones compared weakly.
bool Matches(const std::string& if_none_match, const std::string& etag) {
  size_t start = 0;
  // Start may equal the size, which gives one last empty tag. Without a further comma, find
  // returns npos and min turns it into the size, so start becomes size + 1 and the loop ends.
  while (start <= if_none_match.size()) {
    const size_t comma = std::min(if_none_match.find(',', start), if_none_match.size());
    std::string tag = Trim(if_none_match.substr(start, comma - start));
    if (tag.rfind("W/", 0) == 0) tag = tag.substr(2);
    if (tag == "*" || tag == etag) return true;
    start = comma + 1;
  }
  return false;
}

// A Host header fit to go into the policy: a name or address, a port.
bool IsPlainHost(const std::string& host) {
  if (host.empty() || host.size() > 255) return false;
  // With no space or semicolon, the host can neither add a source nor end the directive it is put
  // into.
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == ':' || c == '[' || c == ']';
  });
}

}  // namespace

bool WebClientSite::Load(const std::string& root, std::string* error) {
  // Cleared before the first check, so a Load that fails leaves the site empty instead of serving
  // the former files.
  files_.clear();
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) {
    *error = "cannot read the web client folder " + root + ": " + ec.message();
    return false;
  }
  std::map<std::string, File> files;
  size_t total = 0;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    const char* type = ContentType(name);
    std::error_code status_error;
    // symlink_status does not follow links, so a link is no regular file and is skipped, whatever
    // it points to.
    if (!type || !IsServableName(name) || !fs::is_regular_file(it->symlink_status(status_error))) continue;
    const uintmax_t size = fs::file_size(it->path(), status_error);
    // The order matters: size is meaningless after an error, and once it is known to be at most 8
    // MiB the sum cannot overflow. The count is tested before adding, so the 64th file fits and
    // the 65th fails.
    if (status_error || size > kMaxFileBytes || files.size() == kMaxFiles || total + size > kMaxTotalBytes) {
      *error = "the web client folder " + root + " holds more than " + std::to_string(kMaxFiles) + " files or " +
               std::to_string(kMaxTotalBytes >> 20) + " MiB, or a file of more than " +
               std::to_string(kMaxFileBytes >> 20) + " MiB (" + name + ")";
      return false;
    }
    std::ifstream in(it->path(), std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
      *error = "cannot read " + it->path().string();
      return false;
    }
    total += body.size();
    File file{std::move(body), type, ""};
    // Taken from file.body, since body was moved from in the line above.
    file.etag = EntityTag(file.body);
    files.emplace(name, std::move(file));
  }
  // A failed increment makes the iterator equal to the end, so the loop stops as if the listing
  // were complete; ec tells the two apart.
  if (ec) {
    *error = "cannot read the web client folder " + root + ": " + ec.message();
    return false;
  }
  if (!files.count(kIndex)) {
    *error = "the web client folder " + root + " holds no " + kIndex;
    return false;
  }
  files_ = std::move(files);
  return true;
}

std::string WebClientSite::ContentSecurityPolicy(const std::string& host) {
  std::string connect = "'self'";
  if (IsPlainHost(host)) connect += " wss://" + host;
  return "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
         "media-src 'self' blob:; font-src 'self'; connect-src " +
         connect + "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

WebClientSite::Response WebClientSite::Answer(const std::string& method, const std::string& target,
                                              const std::string& host, const std::string& if_none_match) const {
  Response response;
  if (files_.empty() || (method != "GET" && method != "HEAD")) return response;
  // Without a "?" find returns npos, and substr keeps the whole target.
  const std::string path = target.substr(0, target.find('?'));
  if (path.empty() || path[0] != '/') return response;
  const std::string name = path == "/" ? std::string(kIndex) : path.substr(1);
  // An exact lookup among loaded names: ".." and percent escapes are not resolved, so they find
  // nothing.
  const auto file = files_.find(name);
  if (file == files_.end()) return response;
  const File& f = file->second;
  // The page's names carry no version, so every load asks whether a file
  // changed; an unchanged one costs a 304.
  response.headers = {
      {"Content-Type", f.type},
      {"Cache-Control", "no-cache"},
      {"ETag", f.etag},
      {"Content-Security-Policy", ContentSecurityPolicy(host)},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Cross-Origin-Opener-Policy", "same-origin"},
      {"Connection", "close"},
  };
  // Tested after the headers are set, so a 304 carries the tag and the policy too.
  if (!if_none_match.empty() && Matches(if_none_match, f.etag)) {
    response.status = 304;
    return response;
  }
  response.status = 200;
  response.body = f.body;
  // HEAD keeps the body in the response, so the caller can state its length without sending it.
  response.send_body = method == "GET";
  return response;
}

std::string DefaultWebClientRoot(const std::string& executable, const std::string& build_root) {
  const fs::path path(executable);
  std::error_code ec;
  // /usr/bin/x leads to /usr/share/brennvale-signal-server/web_client.
  if (path.is_absolute() && path.parent_path().filename() == "bin") {
    const fs::path installed = path.parent_path().parent_path() / "share" / "brennvale-signal-server" / "web_client";
    // Does not go on to the build's folder when the installed one is missing.
    return fs::is_directory(installed, ec) ? installed.string() : std::string();
  }
  // With ec given, a folder that cannot be examined counts as absent and does not throw.
  return !build_root.empty() && fs::is_directory(build_root, ec) ? build_root : std::string();
}

}  // namespace brennvale::signal_server
