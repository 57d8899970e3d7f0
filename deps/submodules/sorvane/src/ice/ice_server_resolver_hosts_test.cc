#include "ice/ice_server_resolver.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace sorvane {
namespace {

using Addresses = std::vector<std::string>;

// The resolver looks names up on GLib's worker threads, which inherit the
// mount namespace of the thread that starts them. This binary holds this one
// case so that its lookup starts them. Five addresses of one name, two of
// them equal, seen through a hosts file bound over /etc/hosts.
TEST(TurnServerResolverTest, AtMostFourDistinctAddressesInResolverOrder) {
  const auto hosts = std::filesystem::temp_directory_path() / ("bv_turn_hosts_" + std::to_string(getpid()));
  std::ofstream(hosts) << "198.51.100.1 turn.test\n198.51.100.2 turn.test\n198.51.100.1 turn.test\n"
                          "198.51.100.3 turn.test\n198.51.100.4 turn.test\n198.51.100.5 turn.test\n";
  Addresses result;
  std::string failure;
  std::thread lookup([&] {
    if (unshare(CLONE_FS | CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
      failure = std::strerror(errno);
      return;
    }
    result = ResolveTurnServerAddresses("turn.test");
  });
  lookup.join();
  std::filesystem::remove(hosts);
  ASSERT_EQ(failure, "");
  EXPECT_EQ(result, (Addresses{"198.51.100.1", "198.51.100.2", "198.51.100.3", "198.51.100.4"}));
}

}  // namespace
}  // namespace sorvane
