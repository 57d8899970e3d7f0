#include "ice/testing/network_namespace.h"

#include "common/unique_fd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

extern char** environ;

namespace sorvane::testing {
namespace {

pid_t Spawn(const std::vector<std::string>& argv, const std::string& output_path) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = output_path.empty() ? "/dev/null" : output_path;
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Exit status of pid, or -1 when it had to be killed after the timeout.
int WaitBounded(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

}  // namespace

int RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  const pid_t pid = Spawn(argv, "");
  if (pid < 0) return -1;
  return WaitBounded(pid, timeout);
}

std::string NamespaceSupportProblem() {
  if (geteuid() != 0) return "network namespace tests need root";
  if (RunCommand({"ip", "-V"}) != 0) return "the ip tool is not installed";
  NetworkNamespace probe("svprobe");
  if (!probe.ok()) return "ip netns add failed";
  return {};
}

NetworkNamespace::NetworkNamespace(const std::string& base_name)
    : name_(base_name + std::to_string(getpid())) {
  RunCommand({"ip", "netns", "del", name_});  // a leftover of a crashed run
  ok_ = RunCommand({"ip", "netns", "add", name_}) == 0 && Ip({"link", "set", "lo", "up"});
}

NetworkNamespace::~NetworkNamespace() { RunCommand({"ip", "netns", "del", name_}); }

bool NetworkNamespace::Ip(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"ip", "-n", name_};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv) == 0;
}

bool NetworkNamespace::Nft(const std::string& ruleset) const {
  char path[] = "/tmp/sv_nft_XXXXXX";
  bool written = false;
  {
    const UniqueFd fd(mkstemp(path));
    if (fd.get() < 0) return false;
    written = write(fd.get(), ruleset.data(), ruleset.size()) == static_cast<ssize_t>(ruleset.size());
  }
  const bool ok = written && RunCommand({"ip", "netns", "exec", name_, "nft", "-f", path}) == 0;
  unlink(path);
  return ok;
}

bool NetworkNamespace::Sysctl(const std::string& key, const std::string& value) const {
  return RunCommand({"ip", "netns", "exec", name_, "sysctl", "-q", "-w", key + "=" + value}) == 0;
}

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

bool LinkNamespaces(const NetworkNamespace& a, const std::string& a_interface, const std::string& a_cidr,
                    const NetworkNamespace& b, const std::string& b_interface, const std::string& b_cidr) {
  if (RunCommand({"ip", "link", "add", "svtmp" + std::to_string(getpid()), "netns", a.name(), "type", "veth", "peer",
                  "name", b_interface, "netns", b.name()}) != 0) {
    return false;
  }
  return a.Ip({"link", "set", "svtmp" + std::to_string(getpid()), "name", a_interface}) &&
         a.Ip({"addr", "add", a_cidr, "dev", a_interface}) && a.Ip({"link", "set", a_interface, "up"}) &&
         b.Ip({"addr", "add", b_cidr, "dev", b_interface}) && b.Ip({"link", "set", b_interface, "up"});
}

CoturnServer::CoturnServer(const NetworkNamespace& ns, const std::string& address, uint16_t port,
                           const std::string& user, const std::string& password)
    : ns_(ns), address_(address), port_(port), log_path_("/tmp/sv_coturn_" + ns.name() + ".log") {
  pid_ = Spawn({"ip", "netns", "exec", ns.name(), "turnserver", "-n", "--listening-ip=" + address,
                "--relay-ip=" + address, "--listening-port=" + std::to_string(port), "--lt-cred-mech",
                "--user=" + user + ":" + password, "--realm=brennvale.test", "--no-tls", "--no-dtls", "--no-cli",
                "--relay-threads=1", "--simple-log", "--log-file=stdout", "--no-stun-backward-compatibility"},
               log_path_);
}

CoturnServer::~CoturnServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    if (WaitBounded(pid_, std::chrono::seconds(3)) == -1) kill(pid_, SIGKILL);
  }
  unlink(log_path_.c_str());
}

bool CoturnServer::WaitReady(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return false;
  bool ready = false;
  ns_.Run([&] {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ready && std::chrono::steady_clock::now() < deadline) {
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

}  // namespace sorvane::testing
