#pragma once

// The network-namespace harness is shared with the application's tests and
// lives with the other shared test helpers; the library's tests reach it
// under their own namespace.

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "testing/desktop_services.h"
#include "testing/network_namespace.h"

namespace sorvane::testing {

using brennvale::testing::CoturnServer;
using brennvale::testing::KernelHasNetworkNamespaces;
using brennvale::testing::LinkNamespaces;
using brennvale::testing::NamespaceSupportProblem;
using brennvale::testing::NetworkNamespace;
using brennvale::testing::RouteThrough;

// Runs argv (no shell), waiting at most `timeout`; the exit status, or -1.
inline int RunCommand(const std::vector<std::string>& argv,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  return brennvale::testing::RunCommand(argv, nullptr, timeout);
}

// Why coturn cannot serve a test here, or empty.
inline std::string CoturnProblem() {
  return RunCommand({"sh", "-c", "command -v turnserver"}) == 0 ? "" : "coturn (turnserver) is not installed";
}

// Why namespaces with coturn in them cannot be built here, or empty.
inline std::string CoturnNamespaceProblem() {
  const std::string problem = NamespaceSupportProblem();
  return problem.empty() ? CoturnProblem() : problem;
}

// `a` and `b` routed through `router` (RouteThrough's addresses for
// `subnet`), with coturn on the router's address towards `a`, ready; empty on
// success, else what failed.
inline std::string BuildRoutedCoturn(const std::array<std::string, 3>& names, int subnet, uint16_t port,
                                     const std::string& user, const std::string& password,
                                     std::unique_ptr<NetworkNamespace>& a, std::unique_ptr<NetworkNamespace>& router,
                                     std::unique_ptr<NetworkNamespace>& b, std::unique_ptr<CoturnServer>& server) {
  if (std::string problem = CoturnNamespaceProblem(); !problem.empty()) return problem;
  a = std::make_unique<NetworkNamespace>(names[0]);
  router = std::make_unique<NetworkNamespace>(names[1]);
  b = std::make_unique<NetworkNamespace>(names[2]);
  if (!a->ok() || !router->ok() || !b->ok() || !RouteThrough(*router, *a, *b, subnet)) {
    return "could not build the namespaces: " + NamespaceSupportProblem();
  }
  const std::string address = "10." + std::to_string(subnet) + ".1.1";
  server = std::make_unique<CoturnServer>(*router, address, port, user, password, true);
  return server->WaitReady() ? std::string() : "coturn did not start";
}

}  // namespace sorvane::testing
