#pragma once

// The clipboard file protocol with one peer. It offers the local file list,
// sends the files when the peer asks for them, turns each valid offer of the
// peer into a ClipboardFilePromise and, once that promise is requested,
// receives the files into a private temporary directory and fulfils it. The
// files travel as file-channel frames of two file_transfer::Session objects
// inside type 3 and 4 messages. All protocol work runs on the transfer's own
// worker thread; the public operations only queue work for it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clipboard/clipboard_file_messages.h"
#include "clipboard/clipboard_file_promise.h"
#include "thread_annotations/thread_annotations.h"

namespace brennvale::file_transfer {
class Session;
}

namespace brennvale::clipboard {

class ClipboardFileTransfer {
 public:
  struct ReceiveProgress {
    uint32_t offer_id = 0;
    uint64_t file_count = 0;
    uint64_t files_done = 0;
    uint64_t total_bytes = 0;
    uint64_t bytes_done = 0;
    std::string current_name;
    uint8_t result = 0;  // 0 in progress, 1 completed, 2 failed, 3 cancelled
  };
  struct Callbacks {
    // True when the message was handed to the peer.
    std::function<bool(const std::string& message)> send;
    // The local clipboard epoch while offers may be taken now.
    std::function<std::optional<uint64_t>()> current_epoch;
    std::function<void(std::shared_ptr<ClipboardFilePromise>, uint64_t epoch, uint32_t offer_id)> offer_received;
    std::function<void(const ReceiveProgress&)> progress;
  };
  struct Options {
    // Steady time for the 60 s silences; empty reads the steady clock.
    std::function<int64_t()> now_ns;
    // Where private receive directories are made; empty is the system's.
    std::string temp_directory;
  };

  static constexpr size_t kMaxInboxMessages = 256;
  static constexpr size_t kMaxInboxBytes = 4194304;
  static constexpr size_t kMaxQueuedDeclines = 128;
  static constexpr int kMaxFramesPerPass = 16;
  static constexpr auto kPass = std::chrono::milliseconds(5);
  static constexpr int64_t kSilenceNs = 60'000'000'000;

  ClipboardFileTransfer(Callbacks callbacks, Options options = {});
  ~ClipboardFileTransfer();
  ClipboardFileTransfer(const ClipboardFileTransfer&) = delete;
  ClipboardFileTransfer& operator=(const ClipboardFileTransfer&) = delete;

  // Not from the worker or one of its callbacks: joins the worker.
  void Stop();
  // Ends every offer in both directions.
  void Reset();
  // An empty list withdraws the current offer.
  void OfferFiles(std::vector<std::string> paths);
  void Enqueue(const uint8_t* data, size_t size);
  void AcceptOffer(uint32_t offer_id);
  void DeclineOffer(uint32_t offer_id);

  uint32_t incoming_offer() const { return incoming_offer_.load(); }
  // No Reset happened that the worker has not acted on yet.
  bool EpochCurrent() const { return reset_epoch_.load() == handled_epoch_.load(); }

 private:
  struct OutgoingFile {
    uint32_t id = 0;
    std::string path;
    std::string name;
    uint64_t size = 0;
  };

  void Run();
  int64_t Now() const;
  // A transfer or an offer's silence is being watched (worker only).
  bool InFlight() const;
  bool SendMessage(FileMessageType type, uint32_t offer_id, std::string_view payload = {});
  void PublishOffer(const std::vector<std::string>& paths);
  void StartNext();
  void HandleMessage(const std::string& message);
  void HandleData(uint32_t offer_id, std::string_view payload);
  void StartReceive(uint32_t offer_id);
  void FailReceive(uint32_t offer_id, uint8_t code);
  void FinishIncoming(uint8_t result);
  void EndProgress(uint8_t result);
  void ClosePromise();
  void CloseIncoming();
  void CloseOutgoing();
  void GiveUpOutgoing();
  void ClearIncomingOffer(uint32_t offer_id);
  void Report();

  const Callbacks callbacks_;
  const Options options_;

  std::mutex lifecycle_mutex_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::deque<std::string> inbox_ GUARDED_BY(mutex_);
  size_t inbox_bytes_ GUARDED_BY(mutex_) = 0;
  std::deque<uint32_t> declines_ GUARDED_BY(mutex_);
  std::optional<std::vector<std::string>> pending_files_ GUARDED_BY(mutex_);
  uint32_t accept_request_ GUARDED_BY(mutex_) = 0;

  std::atomic<uint64_t> reset_epoch_{0};
  std::atomic<uint64_t> handled_epoch_{0};
  std::atomic<uint32_t> incoming_offer_{0};

  // Worker only.
  std::unique_ptr<file_transfer::Session> sender_;
  std::unique_ptr<file_transfer::Session> receiver_;
  std::vector<OutgoingFile> outgoing_files_;
  size_t next_file_ = 0;
  uint32_t outgoing_offer_ = 0;
  uint32_t last_offer_sent_ = 0;
  bool requested_ = false;
  bool receiver_done_ = false;
  uint32_t last_seen_offer_ = 0;
  uint32_t receivable_offer_ = 0;
  uint32_t promised_offer_ = 0;
  std::map<uint32_t, uint64_t> offered_sizes_;
  std::map<uint32_t, std::string> offered_names_;
  std::vector<uint32_t> offer_order_;
  std::map<uint32_t, std::string> completed_paths_;
  std::map<uint32_t, uint64_t> received_bytes_;
  uint32_t current_file_ = 0;
  std::optional<ReceiveProgress> progress_;
  std::shared_ptr<ClipboardFilePromise::Files> files_;
  std::shared_ptr<ClipboardFilePromise> promise_;
  int64_t outgoing_activity_ = 0;
  int64_t incoming_activity_ = 0;

  std::thread worker_;  // last: starts once everything above exists
};

}  // namespace brennvale::clipboard
