#pragma once

// A private /tmp for a test's process (each installation's single-instance
// locks and X and bus sockets live there) that still shows what the tests run
// from: the checkout, the build tree and the dependency cache are bound back
// read-only wherever they are, so a clone under /tmp passes like any other.
// Link bv_private_tmp; a process whose threads forbid unsharing (Node) is
// started through the bv_private_tmp launcher instead.

#include <string>
#include <vector>

namespace brennvale::testing {

// The checkout, the build tree and the dependency cache, as this tree was
// configured with them (real paths, so a link into /tmp counts as /tmp).
std::vector<std::string> BuildPaths();

// Enters a mount namespace of its own with an empty /tmp; the folders of the
// old /tmp in `shared` are bound back read-write and BuildPaths() read-only,
// each at its own path. False with `error` when the kernel refuses.
bool EnterPrivateTmp(const std::vector<std::string>& shared, std::string* error);

}  // namespace brennvale::testing
