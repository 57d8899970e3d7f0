#include "ice/ice_server_resolver.h"

#include <gio/gio.h>

#include <algorithm>

#include "common/logger.h"

namespace sorvane {

std::vector<std::string> ResolveTurnServerAddresses(const std::string& host) {
  constexpr size_t kMaxAddresses = 4;
  std::vector<std::string> addresses;
  if (host.empty()) return addresses;
  if (g_hostname_is_ip_address(host.c_str())) return {host};
  GResolver* resolver = g_resolver_get_default();
  GError* error = nullptr;
  GList* found = g_resolver_lookup_by_name(resolver, host.c_str(), nullptr, &error);
  for (GList* it = found; it != nullptr && addresses.size() < kMaxAddresses; it = it->next) {
    gchar* text = g_inet_address_to_string(G_INET_ADDRESS(it->data));
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) addresses.emplace_back(text);
    g_free(text);
  }
  g_resolver_free_addresses(found);
  g_object_unref(resolver);
  if (error != nullptr) {
    SV_LOG_ERROR("Failed to resolve TURN server [{}]: {}", host, error->message);
    g_error_free(error);
  }
  return addresses;
}

}  // namespace sorvane
