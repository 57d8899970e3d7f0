// Opening requests as they reach a listener: the WebSocket layer's HTTP
// parser under our RFC 6455-only request, then our check. Accepted requests
// name exactly our path and subprotocol, and no upgrade of another version
// survives the parser.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <websocketpp/http/request.hpp>

#include "lan/transport.h"
#include "websocket_handshake/rfc6455_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  brennvale::websocket::Rfc6455Request request;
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
  if (websocketpp::processor::is_websocket_handshake(request) &&
      request.get_header(brennvale::websocket::kVersionHeader) != brennvale::websocket::kVersion) {
    std::abort();
  }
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
