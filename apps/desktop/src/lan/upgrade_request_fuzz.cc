// Opening requests as they reach a listener: the WebSocket layer's HTTP
// parser, then our check. Accepted requests name exactly our path and
// subprotocol.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <websocketpp/http/request.hpp>

#include "lan/transport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  websocketpp::http::parser::request request;
  try {
    size_t used = 0;
    while (used < size && !request.ready()) {
      const size_t n = request.consume(reinterpret_cast<const char*>(data) + used, size - used);
      if (n == 0) break;
      used += n;
    }
  } catch (const websocketpp::http::exception&) {
    return 0;
  }
  if (!request.ready()) return 0;
  std::vector<std::string> offered;
  websocketpp::http::parameter_list list;
  if (!request.get_header("Sec-WebSocket-Protocol").empty() &&
      !request.get_header_as_plist("Sec-WebSocket-Protocol", list)) {
    for (const auto& entry : list) offered.push_back(entry.first);
  }
  const bool accepted = brennvale::lan::IsLanUpgradeRequest(
      request.get_uri(), request.get_body(), request.get_header("Transfer-Encoding"),
      request.get_header("Content-Length"), offered);
  if (accepted && (request.get_uri() != brennvale::lan::kLanPath || offered.size() != 1)) std::abort();
  return 0;
}
