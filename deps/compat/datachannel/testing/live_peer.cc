/*
 * Runs a child process as a remote WebRTC peer and talks to it over its stdin and stdout, one
 * "kind payload" message per line. A reader thread files incoming lines for Wait and passes
 * candidates on to the bridged connection. Call Bridge before OfferTo, or candidates in either
 * direction are not exchanged. mutex_ guards what the reader shares with callers.
 */
#include "datachannel/testing/live_peer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>

namespace rtc_testing {

// Keeps a multi-line payload such as SDP on one line. Backslashes are doubled, so a literal
// backslash followed by n isn't read back as a newline.
std::string EscapeLine(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

std::string UnescapeLine(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A lone backslash at the very end has nothing to escape and is kept as it is.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char c = text[++i];
    out += c == 'n' ? '\n' : c == 'r' ? '\r' : c;
  }
  return out;
}

LivePeer::LivePeer(std::vector<std::string> argv) {
  int in[2], out[2];
  // Close-on-exec leaves the child just the copies made by dup2. If it kept the write end of its
  // own stdin, closing to_child_ would never show it end of file.
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    setpgid(0, 0);  // its own group, so the browser's helpers go with it
    execv(args[0], args.data());
    // Reached only when execv fails; _exit skips the exit handlers inherited from the parent.
    _exit(127);
  }
  close(in[0]);
  // While the parent held this write end, ReadLoop would never see end of file.
  close(out[1]);
  to_child_ = in[1];
  from_child_ = out[0];
  if (pid_ < 0) return;
  // A write to an exited child then fails with an error, which ends Send, instead of killing the
  // process. The setting is process-wide.
  signal(SIGPIPE, SIG_IGN);
  reader_ = std::thread([this] { ReadLoop(); });
}

LivePeer::~LivePeer() {
  if (to_child_ >= 0) close(to_child_);  // the child closes its browser and exits
  if (pid_ > 0) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(-pid_, SIGKILL);  // helpers left in its group
  }
  // Joined after the group is killed: read returns end of file once no process holds the pipe's
  // write end.
  if (reader_.joinable()) reader_.join();
  if (from_child_ >= 0) close(from_child_);
}

void LivePeer::ReadLoop() {
  std::string buffer;
  char chunk[65536];
  ssize_t n;
  while ((n = read(from_child_, chunk, sizeof chunk)) > 0) {
    buffer.append(chunk, static_cast<size_t>(n));
    size_t end;
    // One read may hold several lines or part of one; an unfinished tail stays in buffer for the
    // next read.
    while ((end = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      size_t space = line.find(' ');
      std::string kind = line.substr(0, space);
      std::string payload = space == std::string::npos ? "" : UnescapeLine(line.substr(space + 1));
      if (kind == "candidate") {
        {
          std::lock_guard lock(mutex_);
          pending_candidates_.push_back(payload);
        }
        // Called after the lock is released, because it takes mutex_ itself. The candidate is also
        // filed below like any other line.
        AddPendingCandidates();
      }
      std::lock_guard lock(mutex_);
      transcript_ += kind + " " + payload.substr(0, 300) + "\n";
      lines_.emplace_back(std::move(kind), std::move(payload));
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  // Wakes waiters for good, so Wait doesn't sit out its timeout once the child's output has ended.
  ended_ = true;
  changed_.notify_all();
}

void LivePeer::Send(const std::string& kind, const std::string& payload) {
  std::string line = kind + " " + EscapeLine(payload) + "\n";
  size_t done = 0;
  while (to_child_ >= 0 && done < line.size()) {
    ssize_t n = write(to_child_, line.data() + done, line.size() - done);
    if (n <= 0) return;
    // A pipe may accept part of a long line, so the loop carries on from there.
    done += static_cast<size_t>(n);
  }
}

// Takes the oldest line of this kind, including one that arrived before the call, and leaves other
// kinds queued. An "error" line matches whatever was asked for and comes back prefixed with
// "error: ". The result is empty on timeout or when the output ends without a match.
std::optional<std::string> LivePeer::Wait(const std::string& kind, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<std::string> found;
  changed_.wait_for(lock, timeout, [&] {
    for (auto it = lines_.begin(); it != lines_.end(); ++it) {
      if (it->first == kind || it->first == "error") {
        found = it->first == "error" ? "error: " + it->second : it->second;
        lines_.erase(it);
        return true;
      }
    }
    return ended_;
  });
  return found;
}

std::string LivePeer::Transcript() {
  std::lock_guard lock(mutex_);
  return transcript_;
}

void LivePeer::AddPendingCandidates() {
  std::shared_ptr<rtc::PeerConnection> pc;
  std::vector<std::string> pending;
  {
    std::lock_guard lock(mutex_);
    pc = bridged_.lock();
    // Candidates can't be added before the remote description, so they stay pending until a later
    // call.
    if (!pc || !pc->remoteDescription()) return;
    // Both the reader and OfferTo call this; swapping under the lock means each candidate is taken
    // once.
    pending.swap(pending_candidates_);
  }
  for (const auto& line : pending) {
    // "<mid> candidate:..."; only loopback ones are tried.
    size_t gap = line.find(' ');
    if (gap == std::string::npos) continue;
    try {
      rtc::Candidate candidate(line.substr(gap + 1), line.substr(0, gap));
      if (candidate.address() && *candidate.address() == "127.0.0.1") pc->addRemoteCandidate(candidate);
    } catch (const std::exception&) {
      // Not a candidate this layer reads (e.g. TCP without a port we use).
    }
  }
}

void LivePeer::Bridge(const std::shared_ptr<rtc::PeerConnection>& pc) {
  {
    std::lock_guard lock(mutex_);
    // Held weakly, so the bridge doesn't keep the connection alive.
    bridged_ = pc;
  }
  pc->onLocalCandidate([this](rtc::Candidate candidate) { Send("candidate", candidate.mid() + " " + candidate.candidate()); });
}

std::unique_ptr<LivePeer> StartBrowserPeer(const std::string& script, std::string* error) {
  auto peer = std::make_unique<LivePeer>(std::vector<std::string>{"/usr/bin/timeout", "300", "/usr/bin/node", script});
  auto ready = peer->Wait("ready", std::chrono::seconds(30));
  // A failed start arrives as an "error" line, so having a value isn't enough.
  if (ready && !ready->starts_with("error")) return peer;
  *error = "browser did not start: " + peer->Transcript();
  return nullptr;
}

bool OfferTo(LivePeer& peer, rtc::PeerConnection& pc, std::string* error) {
  pc.setLocalDescription();
  peer.Send("offer", std::string(*pc.localDescription()));
  auto answer = peer.Wait("answer", std::chrono::seconds(30));
  if (!answer || answer->starts_with("error")) {
    *error = "no answer: " + peer.Transcript();
    return false;
  }
  pc.setRemoteDescription(rtc::Description(*answer, "answer"));
  // Picks up candidates that arrived ahead of the answer, which the reader had to leave pending.
  peer.AddPendingCandidates();
  pc.gatherLocalCandidates();
  return true;
}

}  // namespace rtc_testing
