#pragma once

// The web client's files as the signalling server serves them on its TLS
// port: read once from a folder at the start and answered from memory to
// GET and HEAD of "/" and of each file's own path. Every other request is
// left to the caller, which refuses it as it refuses any request that is
// not an upgrade. Free of websocketpp and of C++20: ws_server.cc includes it.

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace brennvale::signal_server {

class WebClientSite {
 public:
  // Bounds of what a folder may hold for the page.
  static constexpr size_t kMaxFiles = 64;
  static constexpr size_t kMaxFileBytes = 8 << 20;
  static constexpr size_t kMaxTotalBytes = 16 << 20;

  struct Response {
    int status = 0;  // 0: not a request for the page
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool send_body = false;  // false for HEAD and 304: the length alone
  };

  // Reads the files of `root` that make up the page: regular files straight
  // in it, named with ASCII letters, digits, '.', '-' and '_' (not starting
  // with '.'), of a kind the page uses (html, js, css, svg, png, ico, json,
  // woff2). Files of other kinds are left out. False with `error` when the
  // folder cannot be read, holds no index.html or is over the bounds.
  bool Load(const std::string& root, std::string* error);

  bool empty() const { return files_.empty(); }
  size_t file_count() const { return files_.size(); }

  // `method`, the request target, the Host and If-None-Match headers.
  Response Answer(const std::string& method, const std::string& target, const std::string& host,
                  const std::string& if_none_match) const;

  // What the page may load and connect to: its own origin only, and the
  // signalling WebSocket on the host it was loaded from.
  static std::string ContentSecurityPolicy(const std::string& host);

 private:
  struct File {
    std::string body;
    std::string type;
    std::string etag;
  };
  std::map<std::string, File> files_;
};

// Where the page is when no --web-client-root names it: beside an installed
// server (<prefix>/share/brennvale-signal-server/web_client for
// <prefix>/bin/<server>), else the build tree's copy; empty when neither.
std::string DefaultWebClientRoot(const std::string& executable, const std::string& build_root);

}  // namespace brennvale::signal_server
