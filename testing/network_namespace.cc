/*
 * Builds throwaway test networks by running command-line tools as child processes and by sending
 * short-lived threads into a namespace where a socket has to be made there. Spawn starts a child
 * and WaitBounded reaps it, so a hanging ip, nft or sysctl costs a limited wait. Namespaces come
 * first, then the links and routes between them, then the sockets and servers that bind the
 * addresses those links carry. Failures surface as false, -1 or an object that is not ok, and
 * destructors undo what was set up.
 */
#include "testing/network_namespace.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "testing/desktop_services.h"

extern char** environ;

namespace brennvale::testing {
namespace {

// Starts argv[0], looked up in PATH, and returns its pid, which the caller has to reap, or -1.
// argv must hold at least the program name.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& output_path) {
  std::vector<char*> args;
  // The pointers borrow the strings in argv, which outlive the call; the null entry added after
  // them ends the list.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = output_path.empty() ? "/dev/null" : output_path;
  // Descriptor 1 is opened first and then copied to 2, so both streams share one file offset and
  // do not overwrite each other.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  // posix_spawnp returns an error number, and after a failure the content of pid is not to be
  // relied on, hence the reset.
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Exit status of pid, or -1 when it had to be killed after the timeout.
int WaitBounded(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    // With WNOHANG waitpid gives 0 while the child still runs, so the loop polls every 5 ms. A
    // child ended by a signal has no exit status and also yields -1.
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(pid, SIGKILL);
  // SIGKILL cannot be ignored, so this blocking wait ends soon and leaves no zombie.
  waitpid(pid, &status, 0);
  return -1;
}

// Runs argv (no shell), waiting at most `timeout`; the exit status, or -1.
int RunBounded(const std::vector<std::string>& argv,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const pid_t pid = Spawn(argv, "");
  if (pid < 0) return -1;
  return WaitBounded(pid, timeout);
}

// Closes the descriptor it holds.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same descriptor a second time, perhaps after its number had been
  // reused.
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

bool KernelHasNetworkNamespaces() {
  // A child tries one: EINVAL means the kernel was built without them, any
  // other failure (no privilege) is the harness's problem, not the kernel's.
  const pid_t pid = fork();
  // The child does the trying, so the caller stays in its own namespace. The result travels in the
  // exit status: 0 worked, 1 for EINVAL, 2 for any other error. _exit skips the exit handlers and
  // buffered output inherited from the parent.
  if (pid == 0) _exit(unshare(CLONE_NEWNET) == 0 ? 0 : (errno == EINVAL ? 1 : 2));
  // A failed fork or wait says nothing about the kernel, so the answer stays true and no suite
  // skips because of it.
  if (pid < 0) return true;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return true;
  return !(WIFEXITED(status) && WEXITSTATUS(status) == 1);
}

std::string NamespaceSupportProblem() {
  if (geteuid() != 0) return "network namespace tests need root";
  if (RunBounded({"ip", "-V"}) != 0) return "the ip tool is not installed";
  // Root and an installed tool do not prove that namespaces can be made, so one is really made;
  // its destructor removes it on return.
  NetworkNamespace probe("svprobe");
  if (!probe.ok()) return "ip netns add failed";
  return {};
}

NetworkNamespace::NetworkNamespace(const std::string& base_name)
    : name_(base_name + std::to_string(getpid())) {
  RunBounded({"ip", "netns", "del", name_});  // a leftover of a crashed run
  // Loopback starts down in a new namespace, so ok_ needs both the namespace and a working lo.
  ok_ = RunBounded({"ip", "netns", "add", name_}) == 0 && Ip({"link", "set", "lo", "up"});
}

// This removes the name; the kernel keeps the namespace itself until the last process or socket in
// it is gone.
NetworkNamespace::~NetworkNamespace() { RunBounded({"ip", "netns", "del", name_}); }

bool NetworkNamespace::Ip(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"ip", "-n", name_};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunBounded(argv) == 0;
}

bool NetworkNamespace::Nft(const std::string& ruleset) const {
  char path[] = "/tmp/sv_nft_XXXXXX";
  bool written = false;
  {
    // mkstemp fills in the X's of path in place, so path names the real file afterwards. The inner
    // scope closes the file before nft reads it.
    const UniqueFd fd(mkstemp(path));
    if (fd.get() < 0) return false;
    written = write(fd.get(), ruleset.data(), ruleset.size()) == static_cast<ssize_t>(ruleset.size());
  }
  // nft applies a file as one transaction, so a ruleset with an error changes nothing. A short
  // write never reaches nft, and the file is removed either way.
  const bool ok = written && RunBounded({"ip", "netns", "exec", name_, "nft", "-f", path}) == 0;
  unlink(path);
  return ok;
}

long NetworkNamespace::NftCounterPackets(const std::string& table, const std::string& counter) const {
  std::string out;
  if (RunCommand({"ip", "netns", "exec", name_, "nft", "list", "counter", "inet", table, counter}, &out) != 0) return -1;
  const size_t at = out.find("packets ");
  // Skips the 8 characters of "packets " and reads up to the next non-digit: "packets 42 bytes
  // 3528" gives 42.
  return at == std::string::npos ? -1 : std::strtol(out.c_str() + at + 8, nullptr, 10);
}

bool NetworkNamespace::Sysctl(const std::string& key, const std::string& value) const {
  return RunBounded({"ip", "netns", "exec", name_, "sysctl", "-q", "-w", key + "=" + value}) == 0;
}

// setns moves just the calling thread, so a throwaway thread enters and the caller stays where it
// is. The join lets fn use the caller's locals by reference. When the namespace cannot be entered
// fn is not called, which callers notice by their own state, such as an fd_ still at -1.
void NetworkNamespace::Run(const std::function<void()>& fn) const {
  std::thread worker([&] {
    const std::string path = "/var/run/netns/" + name_;
    {
      const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
      if (fd.get() < 0 || setns(fd.get(), CLONE_NEWNET) != 0) return;
    }
    fn();
  });
  worker.join();
}

namespace {
sockaddr_in Ipv4(const std::string& address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  return a;
}
}  // namespace

// Only the creation needs the namespace's thread; bind and all later calls work from any thread.
UdpSocket::UdpSocket(const NetworkNamespace& ns, const std::string& address, uint16_t port) {
  // A socket belongs to the namespace it was made in.
  ns.Run([&] { fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
  const sockaddr_in local = Ipv4(address, port);
  const int on = 1;
  // SO_TIMESTAMPNS makes the kernel attach the arrival time that Receive reads. If either call
  // fails, fd_ returns to -1, so ok() is false and the destructor does not close it again.
  if (fd_ >= 0 && (setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0 ||
                   bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)) {
    close(fd_);
    fd_ = -1;
  }
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) close(fd_);
}

// True means the kernel took the whole datagram, not that it arrived.
bool UdpSocket::SendTo(const std::string& address, uint16_t port, const std::string& payload) const {
  const sockaddr_in to = Ipv4(address, port);
  return sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
         static_cast<ssize_t>(payload.size());
}

UdpSocket::Datagram UdpSocket::Receive(std::chrono::milliseconds timeout) const {
  Datagram datagram;
  pollfd fd{fd_, POLLIN, 0};
  // poll gives 0 on a time-out and -1 on an error; both return the empty datagram.
  if (poll(&fd, 1, static_cast<int>(timeout.count())) != 1) return datagram;
  // Larger than the biggest UDP payload over IPv4, 65507 bytes, so nothing is cut off; the string
  // shrinks to the received length below.
  datagram.payload.resize(65536);
  iovec io{datagram.payload.data(), datagram.payload.size()};
  // The CMSG macros read headers in place, so the buffer needs the alignment of cmsghdr; it has
  // room for one timestamp.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t n = recvmsg(fd_, &message, 0);
  datagram.payload.resize(n > 0 ? static_cast<size_t>(n) : 0);
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec stamp{};
    std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
    // The kernel's stamp counts from the same epoch as system_clock, so tests can subtract their
    // own send times from it.
    datagram.arrived = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec)));
  }
  return datagram;
}

namespace {
// A veth end reports carrier a moment after both ends are up; until then
// interface lists (ours and the ICE library's) leave it out.
bool WaitForCarrier(const NetworkNamespace& ns, const std::string& interface) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The shell is there for the pipe, whose exit status is grep's: 0 once the link shows LOWER_UP.
  const std::string check = "ip -n " + ns.name() + " -o link show dev " + interface + " | grep -q LOWER_UP";
  while (std::chrono::steady_clock::now() < deadline) {
    if (RunBounded({"sh", "-c", check}) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}
}  // namespace

bool LinkNamespaces(const NetworkNamespace& a, const std::string& a_interface, const std::string& a_cidr,
                    const NetworkNamespace& b, const std::string& b_interface, const std::string& b_cidr) {
  if (RunBounded({"ip", "link", "add", "svtmp" + std::to_string(getpid()), "netns", a.name(), "type", "veth", "peer",
                  "name", b_interface, "netns", b.name()}) != 0) {
    return false;
  }
  // The rename comes first because later commands use the new name. Carrier needs both ends up, so
  // the waits come last.
  return a.Ip({"link", "set", "svtmp" + std::to_string(getpid()), "name", a_interface}) &&
         a.Ip({"addr", "add", a_cidr, "dev", a_interface}) && a.Ip({"link", "set", a_interface, "up"}) &&
         b.Ip({"addr", "add", b_cidr, "dev", b_interface}) && b.Ip({"link", "set", b_interface, "up"}) &&
         WaitForCarrier(a, a_interface) && WaitForCarrier(b, b_interface);
}

bool RouteThrough(const NetworkNamespace& router, const NetworkNamespace& left, const NetworkNamespace& right,
                  int subnet) {
  const std::string net = "10." + std::to_string(subnet) + ".";
  return LinkNamespaces(router, "wan0", net + "1.1/24", left, "lan0", net + "1.2/24") &&
         LinkNamespaces(router, "wan1", net + "2.1/24", right, "lan0", net + "2.2/24") &&
         router.Sysctl("net.ipv4.ip_forward", "1") && left.Ip({"route", "add", "default", "via", net + "1.1"}) &&
         right.Ip({"route", "add", "default", "via", net + "2.1"});
}

CoturnServer::CoturnServer(const NetworkNamespace& ns, const std::string& address, uint16_t port,
                           const std::string& user, const std::string& password, bool classic_stun)
    : ns_(ns), address_(address), port_(port), log_path_("/tmp/sv_coturn_" + ns.name() + "_" + address + "_" + std::to_string(port) + ".log") {
  Launch({"--lt-cred-mech", "--user=" + user + ":" + password}, classic_stun);
}

CoturnServer::CoturnServer(const NetworkNamespace& ns, const std::string& address, uint16_t port,
                           const CoturnSecret& secret)
    : ns_(ns), address_(address), port_(port), log_path_("/tmp/sv_coturn_" + ns.name() + "_" + address + "_" + std::to_string(port) + ".log") {
  Launch({"--use-auth-secret", "--static-auth-secret=" + secret.secret}, false);
}

void CoturnServer::Launch(std::vector<std::string> auth, bool classic_stun) {
  // ip netns exec replaces itself with turnserver, so pid_ is the server's own and signals reach
  // it. Its log goes to stdout, which Spawn directs to log_path_.
  std::vector<std::string> argv = {"ip", "netns", "exec", ns_.name(), "turnserver", "-n", "--listening-ip=" + address_,
                                   "--relay-ip=" + address_, "--listening-port=" + std::to_string(port_),
                                   "--realm=brennvale.test", "--no-tls", "--no-dtls", "--no-cli", "--relay-threads=1",
                                   "--simple-log", "--log-file=stdout"};
  argv.insert(argv.end(), auth.begin(), auth.end());
  // The option switches the old form off, so it is added unless that form is wanted.
  if (!classic_stun) argv.push_back("--no-stun-backward-compatibility");
  pid_ = Spawn(argv, log_path_);
}

CoturnServer::~CoturnServer() {
  // The check matters after a failed start: kill with pid -1 would signal every process it may
  // reach.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    if (WaitBounded(pid_, std::chrono::seconds(3)) == -1) kill(pid_, SIGKILL);
  }
  unlink(log_path_.c_str());
}

bool CoturnServer::WaitReady(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return false;
  bool ready = false;
  // The address is reachable from inside the namespace, so the probing runs there; ready stays
  // false if it cannot be entered.
  ns_.Run([&] {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ready && std::chrono::steady_clock::now() < deadline) {
      // Each try takes a new socket, since a socket's state after a failed connect is unspecified.
      const UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in server{};
      server.sin_family = AF_INET;
      server.sin_port = htons(port_);
      inet_pton(AF_INET, address_.c_str(), &server.sin_addr);
      ready = connect(fd.get(), reinterpret_cast<sockaddr*>(&server), sizeof(server)) == 0;
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  return ready;
}

}  // namespace brennvale::testing
