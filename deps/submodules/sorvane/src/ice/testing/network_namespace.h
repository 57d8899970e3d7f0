#pragma once

// The network-namespace harness is shared with the application's tests and
// lives with the other shared test helpers; the library's tests reach it
// under their own namespace.

#include <chrono>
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

}  // namespace sorvane::testing
