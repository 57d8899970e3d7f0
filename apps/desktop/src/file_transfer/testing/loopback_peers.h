/*
 * Runs both ends of a transfer in a test without a network. A frame given to one side's SendFrame
 * is checked and recorded there, then put in the link's queue; the link's thread takes messages
 * one at a time and calls the other side's manager method chosen by the label. A test sets the
 * manager pointers first, may pause, disconnect or close the link, and uses Drain before it looks
 * at results. Each side and the queue have their own mutex, and the delivery thread holds neither
 * while a manager runs.
 */
#pragma once

// Two file transfer managers in one process, joined by an in-order link
// with a delivery thread of its own: what one side sends to its peer
// reaches the other side's manager as a frame from that peer's handler.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "file_transfer/file_transfer_manager.h"

namespace brennvale::file_transfer::testing {

class LoopbackLink;

class LoopbackSide : public TransferPeers {
 public:
  LoopbackSide(LoopbackLink& link, int index, std::string self, std::string peer, bool controls)
      : link_(link), index_(index), self_(std::move(self)), peer_(std::move(peer)), controls_(controls) {}

  // The handler through which this side sees its peer.
  PeerEventHandler* handler() { return reinterpret_cast<PeerEventHandler*>(&token_); }
  const std::string& self() const { return self_; }
  const std::string& peer() const { return peer_; }

  PeerEventHandler* CurrentHandler(const std::string& peer) override {
    return peer == peer_ && connected_ ? handler() : nullptr;
  }
  bool IsUsable(const std::string& peer) override { return peer == peer_ && connected_; }
  bool ControlsPeer(const std::string& peer) override { return peer == peer_ && controls_; }
  int SendFrame(PeerEventHandler* handler, const std::string& peer, const std::string& label, const uint8_t* data,
                size_t size) override;
  std::string SavePath() override {
    std::lock_guard lock(mutex_);
    return save_path_;
  }

  void SetSavePath(std::string path) {
    std::lock_guard lock(mutex_);
    save_path_ = std::move(path);
  }
  // A disconnected side refuses to send, and frames that reach it meanwhile are discarded, not
  // kept for a reconnect.
  void SetConnected(bool connected) { connected_ = connected; }

  // Everything this side sent on "control_data", and its cancel frames.
  std::vector<std::string> Json() {
    std::lock_guard lock(mutex_);
    return json_;
  }
  size_t DataFramesSent() const { return data_frames_; }
  std::vector<std::vector<uint8_t>> CancelFrames() {
    std::lock_guard lock(mutex_);
    return cancels_;
  }

  // Null until the test sets it; frames delivered before then are discarded.
  std::atomic<FileTransferManager*> manager{nullptr};
  // Receives this side's incoming "control_data" frames when set.
  std::function<void(const std::string& text)> on_control;

 private:
  friend class LoopbackLink;
  LoopbackLink& link_;
  const int index_;
  const std::string self_, peer_;
  const bool controls_;
  std::atomic<bool> connected_{true};
  // Its address alone serves as the handler, so the two sides have distinct, non-null handlers.
  // The value is not read.
  int token_ = 0;
  std::mutex mutex_;
  std::string save_path_;
  std::vector<std::string> json_;
  std::vector<std::vector<uint8_t>> cancels_;
  std::atomic<size_t> data_frames_{0};
};

class LoopbackLink {
 public:
  // Side 0 controls side 1 (holds a session to it); side 1 is the host.
  LoopbackLink(std::string controller = "controller", std::string host = "host")
      : sides_{LoopbackSide(*this, 0, controller, host, true), LoopbackSide(*this, 1, host, controller, false)},
        thread_([this] { Deliver(); }) {}
  ~LoopbackLink() { Close(); }

  LoopbackSide& controller() { return sides_[0]; }
  LoopbackSide& host() { return sides_[1]; }

  // Holds every message until resumed.
  void Pause() {
    std::lock_guard lock(mutex_);
    paused_ = true;
  }
  void Resume() {
    {
      std::lock_guard lock(mutex_);
      paused_ = false;
    }
    cv_.notify_all();
  }
  // Drops what is still queued and stops delivering.
  void Close() {
    {
      std::lock_guard lock(mutex_);
      // A second call, such as the destructor's after an explicit Close, returns here, so the
      // thread is joined once.
      if (closed_) return;
      closed_ = true;
      queue_.clear();
    }
    cv_.notify_all();
    thread_.join();
  }
  // Waits until everything sent so far has been delivered.
  bool Drain(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    // A message in a handler's hands has already left the queue, so delivering_ is checked too.
    // Replies sent from within that handler are queued before delivering_ clears and are waited
    // for as well. With messages held by Pause, this runs to the limit and returns false.
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return queue_.empty() && !delivering_; });
  }

 private:
  friend class LoopbackSide;
  struct Message {
    int to;
    std::string label;
    std::vector<uint8_t> bytes;
  };

  void Push(int to, const std::string& label, const uint8_t* data, size_t size) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      // The bytes are copied, so the sender may reuse its buffer as soon as SendFrame returns.
      queue_.push_back(Message{to, label, std::vector<uint8_t>(data, data + size)});
    }
    cv_.notify_all();
  }

  void Deliver() {
    std::unique_lock lock(mutex_);
    while (true) {
      cv_.wait(lock, [&] { return closed_ || (!paused_ && !queue_.empty()); });
      if (closed_) return;
      Message message = std::move(queue_.front());
      queue_.pop_front();
      delivering_ = true;
      // A manager may answer from within its handler, and Push takes this same mutex, so it is
      // released before the call.
      lock.unlock();
      LoopbackSide& to = sides_[message.to];
      const std::string& from = to.peer_;
      FileTransferManager* manager = to.manager;
      if (manager != nullptr && to.connected_) {
        if (message.label == "file") {
          manager->HandleFileData(message.bytes.data(), message.bytes.size(), to.handler(), from);
        } else if (message.label == "file_feedback") {
          manager->HandleFeedback(message.bytes.data(), message.bytes.size(), to.handler(), from);
        } else if (message.label == "control_data") {
          // The test's hook sees the text before the manager acts on it.
          if (to.on_control) to.on_control(std::string(message.bytes.begin(), message.bytes.end()));
          manager->HandleBrowserMessage(message.bytes.data(), message.bytes.size(), to.handler(), from);
        }
      }
      lock.lock();
      delivering_ = false;
      cv_.notify_all();
    }
  }

  LoopbackSide sides_[2];
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Message> queue_;
  bool paused_ = false;
  bool closed_ = false;
  bool delivering_ = false;
  // Declared last, so the thread starts after the sides, the queue and the flags are initialised.
  std::thread thread_;
};

inline int LoopbackSide::SendFrame(PeerEventHandler* handler, const std::string& peer, const std::string& label,
                                   const uint8_t* data, size_t size) {
  // A stale handler, a wrong peer or a cut connection gives -1, with nothing recorded or queued.
  if (handler != this->handler() || peer != peer_ || !connected_) return -1;
  {
    std::lock_guard lock(mutex_);
    if (label == "control_data") json_.emplace_back(data, data + size);
    // A 31-byte "file" frame whose last byte is 4 is kept whole as a cancel frame; other "file"
    // frames are just counted. One of 31 bytes ending in 3 raises data_frames_.
    if (label == "file" && size == 31 && data[30] == 4) {
      cancels_.emplace_back(data, data + size);
    } else if (label == "file") {
      ++data_frames_;
    }
  }
  // The side's mutex is released by now, so it is never held together with the link's. The 0
  // returned means handed over, not delivered: a closed link drops the message.
  link_.Push(1 - index_, label, data, size);
  return 0;
}

}  // namespace brennvale::file_transfer::testing
