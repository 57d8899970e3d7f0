#pragma once

// A suite of agents in A and B that meet coturn on the router between them
// (BuildRoutedCoturn), with every datagram the router forwards between them
// dropped when a test starts; a test opens what it needs. `Network` names the
// namespaces (`names`), the subnet (`subnet`) and coturn's port and
// credentials (`port`, `user`, `password`).

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ice/testing/network_namespace.h"

namespace sorvane::testing {

template <typename Network>
class RoutedCoturnTest : public ::testing::Test {
 protected:
  static constexpr char kBlockRule[] =
      "table inet block {\n chain forward {\n  type filter hook forward priority 0;\n  drop\n }\n}\n";

  static void SetUpTestSuite() {
    if (!KernelHasNetworkNamespaces()) return;
    problem_ = BuildRoutedCoturn({Network::names[0], Network::names[1], Network::names[2]}, Network::subnet,
                                 Network::port, Network::user, Network::password, a_, router_, b_, server_);
  }
  static void TearDownTestSuite() {
    server_.reset();
    b_.reset();
    router_.reset();
    a_.reset();
  }
  void SetUp() override {
    if (!KernelHasNetworkNamespaces()) GTEST_SKIP() << "the kernel has no network namespaces";
    ASSERT_TRUE(problem_.empty()) << problem_;
    ASSERT_TRUE(router_->Nft(kBlockRule));
  }
  static bool OpenDirectPath() { return router_ && router_->Nft("delete table inet block\n"); }

  inline static std::string problem_;
  inline static std::unique_ptr<NetworkNamespace> a_, router_, b_;
  inline static std::unique_ptr<CoturnServer> server_;
};

}  // namespace sorvane::testing
