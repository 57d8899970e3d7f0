#pragma once

// Stand-in for getpeereid: the effective ids of a Unix socket's peer, read
// through SO_PEERCRED.

#include <sys/types.h>

namespace brennvale::platform {

// 0 on success, -1 with errno set.
int GetPeerEid(int socket_fd, uid_t* euid, gid_t* egid);

}  // namespace brennvale::platform
