#pragma once

// A test program of its own network namespace with only loopback up: the
// program's signalling attempts stay inside, and the X server's abstract
// socket is this test's alone. Added once per test program as a GoogleTest
// environment.

#include <gtest/gtest.h>
#include <sched.h>

#include <cerrno>
#include <cstring>

#include "testing/desktop_services.h"

namespace brennvale::testing {

class PrivateLoopback : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "cannot make a private network namespace: " << strerror(errno);
    ASSERT_EQ(RunCommand({"ip", "link", "set", "lo", "up"}), 0);
  }
};

}  // namespace brennvale::testing
