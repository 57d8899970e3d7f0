#include "platform/linux/peer_credentials.h"

#include <sys/socket.h>

namespace brennvale::platform {

int GetPeerEid(int socket_fd, uid_t* euid, gid_t* egid) {
  struct ucred cred {};
  socklen_t length = sizeof(cred);
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return -1;
  *euid = cred.uid;
  *egid = cred.gid;
  return 0;
}

}  // namespace brennvale::platform
