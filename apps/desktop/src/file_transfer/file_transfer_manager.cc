/*
 * Sends and receives files over peer connections and keeps records of the transfers. QueueFiles
 * fills a queue, ProcessQueue starts one job per queue, and RunSend drives one file to its end
 * before calling ProcessQueue again. Incoming frames go through ReceiverFor to a FileReceiver,
 * whose progress callback updates the incoming records. HandleTransferEvent ties files to browser
 * requests, which BrowserTasks sums up. Where locks nest, browser_mutex_ comes before the records
 * mutex, and queue_mutex_ before pending_mutex.
 */
#include "file_transfer/file_transfer_manager.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "file_transfer/file_channel.h"
#include "file_transfer/transfer_ids.h"
#include "logging/app_logger.h"

namespace brennvale {
namespace fs = std::filesystem;
using file_transfer::SendItem;
using file_transfer::SendState;
using file_transfer::TransferRecord;
using file_transfer::TransferState;

namespace file_transfer {
// Cancelling does not count as final: RunSend still has to end that send, and Prune must keep the
// record until EndRecord has looked it up.
bool IsFinal(TransferState state) {
  return state == TransferState::Completed || state == TransferState::Failed || state == TransferState::Cancelled;
}
}  // namespace file_transfer

namespace {
constexpr char kFileLabel[] = "file";
// SendJson refuses longer messages, and HandleBrowserMessage accepts messages up to the same size.
constexpr size_t kMaxJsonBytes = 60000;
constexpr int64_t kSecondNs = 1'000'000'000;

// Gives bits per second: 1,000,000 bytes in 2 seconds make 4,000,000. A count that went backwards
// or a window without length gives 0.
uint32_t Rate(uint64_t from, uint64_t to, int64_t elapsed_ns) {
  if (to < from || elapsed_ns <= 0) return 0;
  const double bits = static_cast<double>(to - from) * 8.0 * 1e9 / static_cast<double>(elapsed_ns);
  // Clamped first, because converting a double too large for uint32_t is undefined.
  return bits >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(bits);
}

// The pointer goes into the vector, so it holds only while the caller keeps the records mutex and
// does not add or prune.
TransferRecord* FindRecord(std::vector<TransferRecord>& records, uint32_t id) {
  for (auto& record : records)
    if (record.id == id) return &record;
  return nullptr;
}
}  // namespace

FileTransferManager::FileTransferManager(TransferPeers& peers) : FileTransferManager(peers, Options{}) {}

// Wires the browser to this manager. The browser is created last in the body, when peers_ and
// options_, which its callbacks read, are already set.
FileTransferManager::FileTransferManager(TransferPeers& peers, Options options)
    : peers_(peers), options_(std::move(options)) {
  FileBrowser::Callbacks callbacks;
  callbacks.send = [this](const std::string& peer, const nlohmann::json& message) {
    return SendJson(peer, message);
  };
  callbacks.queue_file = [this](const std::string& peer, const std::string& path, uint32_t file_id,
                                const std::string& transfer_id, bool requested_by_peer) {
    return QueueForBrowser(peer, path, file_id, transfer_id, requested_by_peer);
  };
  callbacks.register_directory = [this](const std::string& peer, uint32_t file_id, const std::string& directory) {
    return RegisterDirectory(peer, file_id, directory);
  };
  callbacks.cancel_file = [this](const std::string& peer, uint32_t file_id) {
    return CancelFileForBrowser(peer, file_id);
  };
  callbacks.directory_at_point = options_.directory_at_point;
  callbacks.event_sink = [this](const std::string& peer, const nlohmann::json& event) {
    HandleTransferEvent(peer, event);
  };
  // A host takes uploads from its controllers. A controller takes from its
  // host the downloads it asked for, and what the host sends it once its
  // user opened file transfer with that host: the host browses it then too.
  callbacks.accepts_uploads = [this](const std::string& peer) {
    if (!peers_.ControlsPeer(peer)) return true;
    std::lock_guard lock(browser_mutex_);
    return open_browsers_.count(peer) != 0;
  };
  // Only a clock of its own: on the steady clock the browser's worker sleeps
  // until its deadlines.
  if (options_.clock) callbacks.clock = options_.clock;
  // The browser draws ids from the same source as QueueFiles and CreateRequest.
  callbacks.next_file_id = [] { return file_transfer::NextTransferId(); };
  browser_ = std::make_unique<FileBrowser>(std::move(callbacks));
}

FileTransferManager::~FileTransferManager() { Stop(); }

// Nanoseconds, from the clock in the options or else the steady clock, which does not jump when
// the wall time is changed.
int64_t FileTransferManager::Now() const {
  if (options_.clock) return options_.clock();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The caller must hold the mutex that guards these records, and must look up again any record
// pointer it had, since erasing moves elements.
void FileTransferManager::Prune(std::vector<TransferRecord>& records) const {
  // Finished records go oldest first; running ones are never dropped.
  const size_t limit = options_.max_records;
  // With a limit of 3 and the states Completed, Sending, Failed, Completed, Queued, the excess is
  // 2: the first Completed and the Failed go. With too few finished records the list stays above
  // the limit.
  size_t excess = records.size() > limit ? records.size() - limit : 0;
  for (auto it = records.begin(); excess > 0 && it != records.end();) {
    if (file_transfer::IsFinal(it->state)) {
      it = records.erase(it);
      --excess;
    } else {
      ++it;
    }
  }
}

// Peers that control this side share host_queue_, so files to all of them go out one at a time.
// Each peer this side controls has a queue of its own, made on first use. Null comes back only for
// such a peer when create is false.
std::shared_ptr<FileTransferManager::SendQueue> FileTransferManager::QueueOf(const std::string& peer, bool create) {
  if (!peers_.ControlsPeer(peer)) return host_queue_;
  std::lock_guard lock(queue_mutex_);
  auto it = session_queues_.find(peer);
  if (it != session_queues_.end()) return it->second;
  if (!create) return nullptr;
  return session_queues_.emplace(peer, std::make_shared<SendQueue>()).first->second;
}

std::vector<std::shared_ptr<FileTransferManager::SendQueue>> FileTransferManager::AllQueues() {
  // The host queue comes first, and Records depends on that position.
  std::vector<std::shared_ptr<SendQueue>> queues{host_queue_};
  std::lock_guard lock(queue_mutex_);
  for (auto& [peer, queue] : session_queues_) queues.push_back(queue);
  return queues;
}

// Records the file, queues it and starts the queue if it is idle. True means queued, not sent; the
// outcome shows up in the record. Empty arguments, anything but a regular file and a stopping
// manager are refused before a record is made.
bool FileTransferManager::QueueFiles(const std::string& path, const std::string& peer, uint32_t file_id,
                                     const std::string& transfer_id, bool requested_by_peer) {
  if (path.empty() || peer.empty() || stopping_) return false;
  const fs::path source(path);
  std::error_code error;
  if (!fs::is_regular_file(source, error) || error) return false;
  const uint64_t size = fs::file_size(source, error);
  if (error) return false;
  if (file_id == 0) file_id = file_transfer::NextTransferId();
  // A file of an upload this side asked for counts toward its request.
  uint32_t parent_id = 0;
  if (!requested_by_peer && !transfer_id.empty()) {
    // requests_ has no mutex of its own; the one for the incoming records guards it.
    std::lock_guard lock(incoming_->records_mutex);
    auto request = requests_.find(transfer_id);
    if (request != requests_.end() && !request->second.incoming && request->second.peer == peer)
      parent_id = request->second.id;
  }
  const std::shared_ptr<SendQueue> queue = QueueOf(peer, true);
  {
    // The record goes in before the pending item, because a job already working on this queue may
    // take the item at once and looks its record up by id.
    std::lock_guard lock(queue->records_mutex);
    TransferRecord record;
    record.name = source.filename().string();
    record.peer = peer;
    record.path = path;
    record.total_bytes = size;
    record.id = file_id;
    record.parent_id = parent_id;
    record.listed = !requested_by_peer;
    queue->records.push_back(std::move(record));
    Prune(queue->records);
  }
  {
    std::lock_guard lock(queue->pending_mutex);
    // The transfer id travels with the item only when the peer asked for the file. A non-empty id
    // thus tells the later steps that the peer is owed a file_result message.
    queue->pending.push_back(SendItem{path, kFileLabel, peer, file_id, requested_by_peer ? transfer_id : ""});
  }
  ProcessQueue(peer);
  return true;
}

// Starts at most one job per queue. The loop goes round again only when a job could not be
// started; otherwise the running job calls back here when it ends.
void FileTransferManager::ProcessQueue(const std::string& peer) {
  const std::shared_ptr<SendQueue> queue = QueueOf(peer, false);
  if (!queue) return;
  while (!stopping_) {
    std::unique_lock lock(queue_mutex_);
    // Checked again under the lock: Stop sets stopping_ and takes jobs_ under the same mutex, so
    // no job can be added after that swap.
    if (stopping_ || queue->active) return;
    SendItem item;
    {
      std::lock_guard pending(queue->pending_mutex);
      if (queue->pending.empty()) return;
      item = std::move(queue->pending.front());
      queue->pending.pop_front();
    }
    queue->active = true;
    // Only finished futures are dropped. The destructor of a std::async future waits for its task,
    // and this may run inside a job whose own future is still in the list, which would then wait
    // for itself.
    std::erase_if(jobs_, [](std::future<void>& job) {
      return job.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    try {
      auto job = [this, queue, item] { RunSend(queue, item); };
      // This runs with queue_mutex_ held, and a job takes that mutex when it ends. A start_job
      // option must therefore hand the job to another thread and not run it inline.
      jobs_.push_back(options_.start_job ? options_.start_job(job) : std::async(std::launch::async, job));
      return;
    } catch (const std::system_error&) {
      // Without a thread the file cannot be sent: end it as failed, tell
      // the peer, and free the queue for the next item.
      lock.unlock();
      // The lock is released first because this sends to the peer. The queue stays active
      // meanwhile, so no other caller can start the next item.
      FailUnstarted(*queue, item);
      queue->active = false;
    }
  }
}

// Ends an item that got no job. A cancel made while it was queued is kept as Cancelled; otherwise
// the record becomes Failed.
void FileTransferManager::FailUnstarted(SendQueue& queue, const SendItem& item) {
  bool cancelled = false;
  {
    std::lock_guard lock(queue.records_mutex);
    if (TransferRecord* record = FindRecord(queue.records, item.file_id)) {
      cancelled = record->state == TransferState::Cancelled;
      record->state = cancelled ? TransferState::Cancelled : TransferState::Failed;
      record->rate_bits = 0;
    }
    Prune(queue.records);
  }
  PeerEventHandler* handler = peers_.CurrentHandler(item.peer);
  // A cancelled file that the peer asked for gets both messages: the cancel frame for its id and
  // the file_result for its request.
  if (cancelled || item.transfer_id.empty()) TellSendEnded(item, handler, cancelled, false);
  if (!item.transfer_id.empty()) TellSendEnded(item, handler, cancelled, true);
}

// With started false it sends a cancel frame on the file channel, with started true a file_result
// message for the peer's request. The flag thus picks the kind of message; FailUnstarted passes
// true for files that were not started.
void FileTransferManager::TellSendEnded(const SendItem& item, PeerEventHandler* handler, bool cancelled,
                                        bool started) {
  // The peer may have reconnected since the send began. The new connection knows nothing of the
  // old one's ids, so nothing is sent unless the handler is still the current one.
  if (handler == nullptr || !peers_.IsUsable(item.peer) || peers_.CurrentHandler(item.peer) != handler) return;
  if (started) {
    if (item.transfer_id.empty()) return;
    SendJson(item.peer,
             {{"type", "file_browser"},
              {"version", 1},
              {"op", "file_result"},
              {"id", item.file_id},
              {"file_id", item.file_id},
              {"transfer_id", item.transfer_id},
              {"status", cancelled ? "cancelled" : "failed"}},
             handler);
  } else {
    // A receiver that prepared the id must not wait for it.
    const std::vector<uint8_t> frame = file_transfer::EncodeCancel(item.file_id, 0);
    peers_.SendFrame(handler, item.peer, item.label, frame.data(), frame.size());
  }
}

// Runs in a job of its own and sees one file through. The handler is read once at the start, and
// the send is bound to that connection: if the peer gets another handler, the send ends instead of
// moving over.
void FileTransferManager::RunSend(std::shared_ptr<SendQueue> queue, SendItem item) {
  PeerEventHandler* const handler = peers_.CurrentHandler(item.peer);
  const std::string peer = item.peer;
  auto send = std::make_shared<file_transfer::Session>(
      [this, handler, peer, label = item.label](const std::string&, const uint8_t* data, size_t size) {
        // A negative result tells the session that the frame was not sent. This is tested for each
        // frame, since the connection can change at any moment.
        if (handler == nullptr || !peers_.IsUsable(peer) || peers_.CurrentHandler(peer) != handler) return -1;
        return peers_.SendFrame(handler, peer, label, data, size);
      },
      nullptr, file_transfer::Session::Options{}, nullptr);

  int64_t now = Now();
  bool cancelled_while_queued = false;
  {
    // The rate window belongs to the queue, so without this reset the new file would start with
    // the rate of the one before.
    std::lock_guard lock(queue->rate_mutex);
    queue->rate_start_ns = now;
    queue->rate_start_bytes = 0;
    queue->last_rate = 0;
  }
  {
    std::lock_guard lock(queue->records_mutex);
    TransferRecord* record = FindRecord(queue->records, item.file_id);
    // CancelOutgoing leaves a queued item in pending and only marks its record, so the mark is
    // looked for here.
    if (record != nullptr && record->state == TransferState::Cancelled) {
      cancelled_while_queued = true;
    } else if (record != nullptr) {
      record->state = TransferState::Sending;
      record->transferred_bytes = 0;
    }
  }
  bool started = false;
  SendState outcome = SendState::Failed;
  if (cancelled_while_queued) {
    outcome = SendState::Cancelled;
  } else {
    // Checking and registering under one lock closes the gap to CancelPeer and Stop. Either they
    // find the session in active_sends_ and abort it, or this test sees the blocked peer or
    // stopping_ and does not start.
    std::lock_guard lock(sessions_mutex_);
    if (!stopping_ && handler != nullptr && !peer.empty() && !Blocked(handler, peer) && peers_.IsUsable(peer) &&
        send->StartSend(fs::path(item.path), fs::path(item.path).filename().string(), now, item.file_id)) {
      // Registered before the first SendChunks call, so that HandleFeedback finds the session when
      // answers come in.
      active_sends_[item.file_id] = ActiveSend{send, handler, peer};
      started = true;
    }
  }

  bool cancel_mark = false;
  if (started) {
    int64_t next_mark = now + kSecondNs;
    uint64_t last_sent = 0;
    while (true) {
      bool cancelling = false;
      {
        // CancelOutgoing does not touch the session. It sets Cancelling in the record, and this
        // poll carries the request over on each turn.
        std::lock_guard lock(queue->records_mutex);
        const TransferRecord* record = FindRecord(queue->records, item.file_id);
        cancelling = record != nullptr && record->state == TransferState::Cancelling;
      }
      if (cancelling) {
        send->CancelSend();
        cancel_mark = true;
      } else {
        cancel_mark = false;
        // Aborting does not leave the loop by itself; the state read after SendChunks does, so the
        // final progress is still recorded.
        if (stopping_ || !peers_.IsUsable(peer) || peers_.CurrentHandler(peer) != handler) send->Abort();
      }
      now = Now();
      const bool produced = send->SendChunks(now);
      const file_transfer::SendProgress progress = send->Progress();
      const bool sending = progress.state == SendState::Sending;
      // Written when the acknowledged count moves, when the send ends, and at least once a second
      // as long as the loop turns. The last case lets the rate fall to 0 when the peer stops
      // answering.
      if (progress.acknowledged != last_sent || now >= next_mark || !sending) {
        RecordSendProgress(*queue, progress, now);
        last_sent = progress.acknowledged;
        if (now >= next_mark) next_mark = now + kSecondNs;
      }
      if (!sending) {
        outcome = progress.state;
        break;
      }
      if (!produced) {
        // Nothing could be sent, so this waits for feedback or a cancel. The notifying threads do
        // not hold wait_mutex_, so a wakeup can be missed; the limit of 5 ms keeps such a miss
        // short.
        std::unique_lock lock(wait_mutex_);
        wakeup_.wait_for(lock, std::chrono::milliseconds(5));
      }
    }
  } else if (cancelled_while_queued || item.transfer_id.empty()) {
    // A file the peer asked for is left out here unless it was cancelled, because the file_result
    // below tells the peer about it.
    TellSendEnded(item, handler, cancelled_while_queued, false);
  }
  {
    // From here on late feedback for this id finds no session and is dropped.
    std::lock_guard lock(sessions_mutex_);
    active_sends_.erase(item.file_id);
  }
  EndRecord(*queue, item.file_id, outcome, cancel_mark);
  if (outcome != SendState::Done && !item.transfer_id.empty()) {
    TellSendEnded(item, handler, outcome == SendState::Cancelled || cancel_mark, true);
  }
  // Must come before ProcessQueue, which returns at once while the queue is active; the other way
  // round the remaining files would wait until another one is queued.
  queue->active = false;
  ProcessQueue(peer);
}

// Writes the final state, clears the rate and only then prunes, so that this record already counts
// as finished.
void FileTransferManager::EndRecord(SendQueue& queue, uint32_t file_id, SendState outcome, bool cancel_mark) {
  std::lock_guard lock(queue.records_mutex);
  TransferRecord* record = FindRecord(queue.records, file_id);
  if (record == nullptr) return;
  if (outcome == SendState::Cancelled) {
    record->state = TransferState::Cancelled;
  } else if (outcome == SendState::Done) {
    record->state = TransferState::Completed;
    // The last progress written may lie below the total, so a finished file is set to its full
    // size.
    record->transferred_bytes = record->total_bytes;
  } else {
    // A send that broke off after a cancel was asked for counts as cancelled, not failed, even if
    // the session itself reports failure.
    const bool cancel_asked =
        cancel_mark || record->state == TransferState::Cancelling || record->state == TransferState::Cancelled;
    record->state = cancel_asked ? TransferState::Cancelled : TransferState::Failed;
  }
  record->rate_bits = 0;
  Prune(queue.records);
}

void FileTransferManager::RecordSendProgress(SendQueue& queue, const file_transfer::SendProgress& progress,
                                             int64_t now_ns) {
  uint32_t rate = 0;
  {
    std::lock_guard lock(queue.rate_mutex);
    // The rate covers windows of at least a second. Calls in between return the last value, so
    // frequent small steps do not make it jump.
    if (now_ns - queue.rate_start_ns >= kSecondNs) {
      queue.last_rate = Rate(queue.rate_start_bytes, progress.acknowledged, now_ns - queue.rate_start_ns);
      queue.rate_start_ns = now_ns;
      queue.rate_start_bytes = progress.acknowledged;
    }
    rate = queue.last_rate;
  }
  std::lock_guard lock(queue.records_mutex);
  if (TransferRecord* record = FindRecord(queue.records, progress.id)) {
    record->transferred_bytes = progress.acknowledged;
    record->total_bytes = progress.total;
    record->rate_bits = rate;
  }
}

// A queued file becomes Cancelled at once; a running one becomes Cancelling and is ended by
// RunSend. False means that no outgoing record has this id, or that it has already ended or is
// being cancelled.
bool FileTransferManager::CancelOutgoing(uint32_t file_id) {
  for (const std::shared_ptr<SendQueue>& queue : AllQueues()) {
    std::lock_guard lock(queue->records_mutex);
    TransferRecord* record = FindRecord(queue->records, file_id);
    // Incoming records are skipped, since they end through their receiver.
    if (record == nullptr || record->incoming) continue;
    if (record->state == TransferState::Queued) {
      record->state = TransferState::Cancelled;
    } else if (record->state == TransferState::Sending) {
      record->state = TransferState::Cancelling;
    } else {
      return false;
    }
    record->rate_bits = 0;
    wakeup_.notify_all();
    return true;
  }
  return false;
}

// The empty name stands for all peers of the handler. The caller must hold sessions_mutex_, which
// guards blocked_peers_.
bool FileTransferManager::Blocked(PeerEventHandler* handler, const std::string& peer) {
  auto it = blocked_peers_.find(handler);
  return it != blocked_peers_.end() && (it->second.count("") != 0 || it->second.count(peer) != 0);
}

// Returns the receiver for this peer on this connection and makes it on first use. Null means that
// the handler is not the current one, the peer is not usable or is blocked, or the manager is
// stopping.
std::shared_ptr<FileReceiver> FileTransferManager::ReceiverFor(PeerEventHandler* handler, const std::string& peer) {
  if (handler == nullptr || peers_.CurrentHandler(peer) != handler || !peers_.IsUsable(peer)) return nullptr;
  std::shared_ptr<FileReceiver> receiver;
  fs::path initial;
  {
    std::lock_guard lock(sessions_mutex_);
    if (stopping_ || Blocked(handler, peer)) return nullptr;
    ReceiverSlot& slot = receivers_[handler][peer];
    if (!slot.receiver) {
      const fs::path folder =
          options_.default_folder.empty() ? GetDefaultDesktopPath() : options_.default_folder;
      // A controller takes from its host only the files it asked for.
      slot.receiver = std::make_shared<FileReceiver>(folder, peers_.ControlsPeer(peer));
      slot.initial_folder = folder;
      // One index per receiver, since it maps the ids chosen by the peer to local records. A new
      // connection gets a new receiver and so starts with an empty map.
      auto index = std::make_shared<ReceiveIndex>();
      // Both callbacks are set before sessions_mutex_ is released, so no other thread can use the
      // receiver without them.
      slot.receiver->SetProgressCallback(
          [this, peer, index](const file_transfer::ReceiveState& state) { RecordReceiveProgress(peer, index, state); });
      slot.receiver->SetAckCallback(
          [this, handler, peer](const FileTransferAck& ack) { return SendAck(handler, peer, ack); });
    }
    receiver = slot.receiver;
    initial = slot.initial_folder;
  }
  const std::string setting = peers_.SavePath();
  // Applied on each call, so a changed save path takes effect without a new receiver. Clearing the
  // setting goes back to the folder chosen when the receiver was made.
  receiver->SetDirectory(setting.empty() ? initial : fs::path(setting));
  return receiver;
}

// Answers go only to the connection the file came from; after a reconnect the result is -1.
int FileTransferManager::SendAck(PeerEventHandler* handler, const std::string& peer, const FileTransferAck& ack) {
  if (!peers_.IsUsable(peer) || peers_.CurrentHandler(peer) != handler) return -1;
  file_transfer::FeedbackRecord record;
  record.id = ack.id;
  record.received = ack.acknowledged;
  record.total = ack.total;
  record.status = ack.status;
  const std::vector<uint8_t> bytes = file_transfer::EncodeFeedback(record);
  return peers_.SendFrame(handler, peer, "file_feedback", bytes.data(), bytes.size());
}

void FileTransferManager::HandleFileData(const uint8_t* frame, size_t size, PeerEventHandler* handler,
                                         const std::string& peer) {
  // A frame is dropped when ReceiverFor gives no receiver. The shared pointer keeps the receiver
  // alive even if CancelPeer removes it meanwhile.
  if (std::shared_ptr<FileReceiver> receiver = ReceiverFor(handler, peer))
    receiver->session.ReceiveChunk(frame, size, Now());
}

// Decodes the record once here to find the send it belongs to, then hands the raw bytes to that
// session, which reads them itself.
void FileTransferManager::HandleFeedback(const uint8_t* record, size_t size, PeerEventHandler* handler,
                                         const std::string& peer) {
  file_transfer::FeedbackRecord feedback;
  if (!file_transfer::DecodeFeedback(record, size, &feedback)) return;
  std::shared_ptr<file_transfer::Session> send;
  {
    std::lock_guard lock(sessions_mutex_);
    auto it = active_sends_.find(feedback.id);
    // The id alone is not enough: handler and peer must match too, so that one peer cannot
    // acknowledge a file going to another.
    if (it == active_sends_.end() || it->second.handler != handler || it->second.peer != peer) return;
    send = it->second.session;
  }
  send->HandleFeedback(record, size, Now());
  // RunSend may be waiting for this feedback before it can send more.
  wakeup_.notify_all();
}

bool FileTransferManager::ExpectFile(const std::string& peer, uint32_t file_id, const fs::path& directory) {
  std::shared_ptr<FileReceiver> receiver = ReceiverFor(peers_.CurrentHandler(peer), peer);
  return receiver && receiver->session.ExpectFile(file_id, directory);
}

void FileTransferManager::CancelIncoming(const std::string& peer, uint32_t remote_file_id) {
  if (std::shared_ptr<FileReceiver> receiver = ReceiverFor(peers_.CurrentHandler(peer), peer))
    receiver->session.CancelReceive(remote_file_id, Now());
}

// Turns a receiver's state into a record. The peer's id is looked up first in the receiver's
// index, then among the prepared files, and otherwise a new record is made. As it takes the
// records mutex, code that holds that mutex must not call into a receiver's session.
void FileTransferManager::RecordReceiveProgress(const std::string& peer, const std::shared_ptr<ReceiveIndex>& index,
                                                const file_transfer::ReceiveState& state) {
  const int64_t now = Now();
  std::lock_guard lock(incoming_->records_mutex);
  std::vector<TransferRecord>& records = incoming_->records;
  TransferRecord* record = nullptr;
  if (auto it = index->find(state.id); it != index->end()) record = FindRecord(records, it->second);
  if (record == nullptr) {
    // A browser download already has a record from its prepare event. The entry is used up here,
    // and the index leads to the record from now on.
    if (auto prepared = prepared_files_.find({peer, state.id}); prepared != prepared_files_.end()) {
      record = FindRecord(records, prepared->second);
      if (record != nullptr) (*index)[state.id] = record->id;
      prepared_files_.erase(prepared);
    }
  }
  if (record == nullptr) {
    TransferRecord fresh;
    fresh.peer = peer;
    fresh.id = file_transfer::NextTransferId();
    fresh.incoming = true;
    fresh.remote_file_id = state.id;
    // Erasing returns the number of entries removed, so the file is listed only if it was
    // announced, and the announcement serves once.
    fresh.listed = announced_files_.erase({peer, state.id}) != 0;
    records.push_back(std::move(fresh));
    (*index)[state.id] = records.back().id;
    Prune(records);
    // Adding and pruning can both move the records, so the pointer is fetched again.
    record = FindRecord(records, (*index)[state.id]);
  }
  // Starts the rate window at the first state; later states leave the existing window alone.
  incoming_rates_.try_emplace(record->id, IncomingRate{now, 0});
  if (!state.name.empty()) record->name = state.name;
  // A state without a total does not wipe out a known size: a file prepared with 500 bytes keeps
  // 500.
  if (state.total != 0 || record->total_bytes == 0) record->total_bytes = state.total;
  record->transferred_bytes = state.received;
  if (state.status == 0) {
    record->state = TransferState::Receiving;
    return;
  }
  // Status 0 returned above; 1 is completed, 2 is failed, and the rest count as cancelled.
  record->state = state.status == 1   ? TransferState::Completed
                  : state.status == 2 ? TransferState::Failed
                                      : TransferState::Cancelled;
  record->rate_bits = 0;
  incoming_rates_.erase(record->id);
  // Forgetting the id lets the peer use it again later for another file, which then gets its own
  // record.
  index->erase(state.id);
  Prune(records);
}

// Gives each receiver its turn and refreshes the incoming rates. It has to be called repeatedly,
// since incoming rates are computed nowhere else.
void FileTransferManager::PollReceivers() {
  std::vector<std::shared_ptr<FileReceiver>> all;
  {
    std::lock_guard lock(sessions_mutex_);
    for (auto& [handler, slots] : receivers_)
      for (auto& [peer, slot] : slots) all.push_back(slot.receiver);
  }
  const int64_t now = Now();
  // Done with sessions_mutex_ released, as the sessions can call back into the manager.
  for (auto& receiver : all) receiver->session.SendChunks(now);
  std::lock_guard lock(incoming_->records_mutex);
  for (TransferRecord& record : incoming_->records) {
    auto it = incoming_rates_.find(record.id);
    // The window moves on only after a full second, so calling more often does not change the
    // rates.
    if (it == incoming_rates_.end() || now - it->second.step_ns < kSecondNs) continue;
    record.rate_bits = Rate(it->second.bytes, record.transferred_bytes, now - it->second.step_ns);
    it->second = IncomingRate{now, record.transferred_bytes};
  }
}

// Ends all that belongs to a peer on this handler, or to all its peers when the name is empty. The
// peer stays blocked on the handler until ReopenPeer.
void FileTransferManager::CancelPeer(PeerEventHandler* handler, const std::string& peer) {
  {
    std::lock_guard lock(browser_mutex_);
    for (auto it = file_peers_.begin(); it != file_peers_.end();) {
      if (it->second == handler && (peer.empty() || it->first == peer)) {
        // Takes the name from the map entry, so the entry may be erased only after both uses of
        // it.
        ForgetPeer(it->first);
        connection_tokens_.erase(it->first);
        it = file_peers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Holds the receivers until sessions_mutex_ is released, so that none is destroyed under the
  // lock.
  std::vector<std::shared_ptr<FileReceiver>> dropped;
  {
    std::lock_guard lock(sessions_mutex_);
    // Blocking and aborting under one lock keeps RunSend and ReceiverFor from adding a session in
    // between.
    blocked_peers_[handler].insert(peer);
    for (auto& [id, send] : active_sends_)
      if (send.handler == handler && (peer.empty() || send.peer == peer)) send.session->Abort();
    if (auto slots = receivers_.find(handler); slots != receivers_.end()) {
      for (auto it = slots->second.begin(); it != slots->second.end();) {
        if (!peer.empty() && it->first != peer) {
          ++it;
          continue;
        }
        it->second.receiver->session.Abort();
        dropped.push_back(std::move(it->second.receiver));
        it = slots->second.erase(it);
      }
      if (slots->second.empty()) receivers_.erase(slots);
    }
  }
  wakeup_.notify_all();
}

// An empty name lifts all blocks of the handler.
void FileTransferManager::ReopenPeer(PeerEventHandler* handler, const std::string& peer) {
  std::lock_guard lock(sessions_mutex_);
  auto it = blocked_peers_.find(handler);
  if (it == blocked_peers_.end()) return;
  if (peer.empty()) {
    blocked_peers_.erase(it);
    return;
  }
  // Lifts only this peer's own block. If the handler was also blocked as a whole, that entry stays
  // and Blocked still returns true for the peer.
  it->second.erase(peer);
  if (it->second.empty()) blocked_peers_.erase(it);
}

void FileTransferManager::RegisterPeer(PeerEventHandler* handler, const std::string& peer) {
  if (handler == nullptr || peers_.CurrentHandler(peer) != handler || !peers_.IsUsable(peer)) return;
  std::lock_guard lock(browser_mutex_);
  BindFilePeer(peer, handler);
}

// The peer must be bound through the handler that is current now; a binding left from an earlier
// connection does not count.
bool FileTransferManager::CanTransferWith(const std::string& peer) {
  PeerEventHandler* handler = peers_.CurrentHandler(peer);
  if (handler == nullptr || !peers_.IsUsable(peer)) return false;
  std::lock_guard lock(browser_mutex_);
  auto it = file_peers_.find(peer);
  return it != file_peers_.end() && it->second == handler;
}

// Changes when the peer is bound to another handler, so a caller can tell a reconnect by comparing
// tokens. 0 means no binding.
uint64_t FileTransferManager::ConnectionToken(const std::string& peer) {
  std::lock_guard lock(browser_mutex_);
  auto it = connection_tokens_.find(peer);
  return it == connection_tokens_.end() ? 0 : it->second;
}

// The caller must hold browser_mutex_. Binding the same handler again keeps the token; a first or
// changed handler gets a new one.
void FileTransferManager::BindFilePeer(const std::string& peer, PeerEventHandler* handler) {
  auto [it, added] = file_peers_.try_emplace(peer, handler);
  if (!added && it->second == handler) return;
  it->second = handler;
  connection_tokens_[peer] = ++last_connection_token_;
}

// Returns copies, so the caller needs no lock. Each list is copied under its own mutex, so a
// change between two lists can show in one and not in the other. An empty name takes the records
// of all peers.
std::vector<TransferRecord> FileTransferManager::Records(const std::string& peer) {
  std::vector<TransferRecord> out;
  auto take = [&](SendQueue& queue) {
    std::lock_guard lock(queue.records_mutex);
    for (const TransferRecord& record : queue.records)
      if (peer.empty() || record.peer == peer) out.push_back(record);
  };
  take(*host_queue_);
  take(*incoming_);
  std::vector<std::shared_ptr<SendQueue>> queues = AllQueues();
  // Starts at 1 because entry 0 is the host queue, which was taken above.
  for (size_t i = 1; i < queues.size(); ++i) take(*queues[i]);
  return out;
}

// Sends only to a peer bound for file transfer. With an expected handler, the message is refused
// if the peer has moved to another connection.
bool FileTransferManager::SendJson(const std::string& peer, const nlohmann::json& message,
                                   PeerEventHandler* expected) {
  // File names need not be valid UTF-8, and dump would throw on them by default; the replace mode
  // substitutes the bad bytes.
  const std::string text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (text.size() > kMaxJsonBytes || !CanTransferWith(peer)) return false;
  PeerEventHandler* handler = peers_.CurrentHandler(peer);
  if (handler == nullptr || (expected != nullptr && handler != expected) || !peers_.IsUsable(peer)) return false;
  return peers_.SendFrame(handler, peer, "control_data", reinterpret_cast<const uint8_t*>(text.data()),
                          text.size()) == 0;
}

// The order matters: the browser stops first so that it queues no more work, then no new jobs can
// start, then the running sessions are aborted, and only then are the jobs waited for. Waiting
// before the abort could last as long as a whole file.
void FileTransferManager::Stop() {
  if (browser_) browser_->Stop();
  std::vector<std::future<void>> jobs;
  {
    std::lock_guard lock(queue_mutex_);
    stopping_ = true;
    // Taken out so that the waiting below happens without queue_mutex_, which an ending job needs
    // in ProcessQueue.
    jobs.swap(jobs_);
  }
  std::vector<std::shared_ptr<FileReceiver>> dropped;
  {
    std::lock_guard lock(sessions_mutex_);
    for (auto& [id, send] : active_sends_) send.session->Abort();
    for (auto& [handler, slots] : receivers_) {
      for (auto& [peer, slot] : slots) {
        slot.receiver->session.Abort();
        dropped.push_back(std::move(slot.receiver));
      }
    }
    receivers_.clear();
  }
  // Shortens the wait of sends that are idle, so they see the abort at once.
  wakeup_.notify_all();
  for (auto& job : jobs)
    if (job.valid()) job.wait();
}

// ---- Browser side ----

namespace {
// The peer does not echo transfer ids after a "copy": its files show alone.
std::string RequestName(const std::vector<std::string>& paths) {
  // The list must not be empty; both callers of CreateRequest check that.
  const std::string& first = paths.front();
  // Two leading backslashes or a colon in second place mark a Windows path. C:\docs\a.txt is cut
  // at index 7 and gives a.txt, and with two more paths the name is a.txt +2. In other paths a
  // backslash is an ordinary character of the name.
  const bool windows = first.rfind("\\\\", 0) == 0 || (first.size() > 1 && first[1] == ':');
  const size_t cut = windows ? first.find_last_of("/\\") : first.find_last_of('/');
  std::string name = cut == std::string::npos ? first : first.substr(cut + 1);
  if (paths.size() > 1) name += " +" + std::to_string(paths.size() - 1);
  return name;
}

// Built once per process. With the numbers 12 and 34, request 7 gets the transfer id 12-34-7, so
// ids of different runs do not meet although request ids may repeat.
const std::string& RequestPrefix() {
  static const std::string prefix = [] {
    uint32_t values[2] = {0, 0};
    std::ifstream random("/dev/urandom", std::ios::binary);
    random.read(reinterpret_cast<char*>(values), sizeof(values));
    return std::to_string(values[0]) + "-" + std::to_string(values[1]) + "-";
  }();
  return prefix;
}

// The library stores a parsed 5 as unsigned but an int set in code as signed, so both kinds are
// accepted. -1 and 1.5 are not.
bool IsUnsignedNumber(const nlohmann::json& value) {
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0);
}

// A member of a peer's message read without trusting its type: json's
// value() throws when the member has another type than the fallback.
std::string StringOr(const nlohmann::json& object, const char* key, const std::string& fallback) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

bool BoolOr(const nlohmann::json& object, const char* key, bool fallback) {
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// Negative numbers, fractions and text all give the fallback, so get is not reached with a value
// it would convert wrongly.
uint64_t UnsignedOr(const nlohmann::json& object, const char* key, uint64_t fallback) {
  const auto it = object.find(key);
  return it != object.end() && IsUnsignedNumber(*it) ? it->get<uint64_t>() : fallback;
}
}  // namespace

bool FileTransferManager::QueueForBrowser(const std::string& peer, const std::string& path, uint32_t file_id,
                                          const std::string& transfer_id, bool requested_by_peer) {
  if (!CanTransferWith(peer)) return false;
  const bool queued = QueueFiles(path, peer, file_id, transfer_id, requested_by_peer);
  // The receiver may have prepared this id and would wait for it, so a cancel frame goes out. A
  // file that the peer asked for under a transfer id gets none here; the caller learns of it from
  // the result.
  if (!queued && (!requested_by_peer || transfer_id.empty())) {
    PeerEventHandler* handler = peers_.CurrentHandler(peer);
    const std::vector<uint8_t> frame = file_transfer::EncodeCancel(file_id, 0);
    if (handler != nullptr) peers_.SendFrame(handler, peer, kFileLabel, frame.data(), frame.size());
  }
  return queued;
}

// Makes the receiver accept this id and store the file in the given directory. The handler comes
// from the file binding, and ReceiverFor refuses it if it is no longer current.
bool FileTransferManager::RegisterDirectory(const std::string& peer, uint32_t file_id,
                                            const std::string& directory) {
  if (!CanTransferWith(peer)) return false;
  PeerEventHandler* handler = nullptr;
  {
    std::lock_guard lock(browser_mutex_);
    auto it = file_peers_.find(peer);
    if (it != file_peers_.end()) handler = it->second;
  }
  std::shared_ptr<FileReceiver> receiver = ReceiverFor(handler, peer);
  return receiver && receiver->session.ExpectFile(file_id, directory);
}

// Looks only at outgoing records of this peer, so that a peer cannot cancel a file meant for
// someone else by its id.
bool FileTransferManager::CancelFileForBrowser(const std::string& peer, uint32_t file_id) {
  if (!CanTransferWith(peer)) return false;
  for (const TransferRecord& record : Records(peer))
    if (!record.incoming && record.id == file_id) return CancelOutgoing(file_id);
  return false;
}

void FileTransferManager::RegisterPeerInfo(PeerEventHandler* handler, const std::string& peer,
                                           bool supports_file_browser, HostPlatform platform) {
  if (handler == nullptr || peers_.CurrentHandler(peer) != handler || !peers_.IsUsable(peer)) return;
  std::lock_guard lock(browser_mutex_);
  // What is known about the old connection must go before the new handler is bound, since
  // afterwards the change can no longer be seen. It must also go before peer_info_ is written,
  // because ForgetPeer erases that entry.
  if (auto it = file_peers_.find(peer); it != file_peers_.end() && it->second != handler) ForgetPeer(peer);
  BindFilePeer(peer, handler);
  peer_info_[peer] = PeerInfo{supports_file_browser, platform};
}

bool FileTransferManager::SupportsFileBrowser(const std::string& peer) {
  std::lock_guard lock(browser_mutex_);
  auto it = peer_info_.find(peer);
  return it != peer_info_.end() && it->second.supports_file_browser;
}

// True means that the peer is connected and bound. The browser counts as open only if
// RegisterPeerInfo has reported support before this call; without it later browser requests from a
// host are refused.
bool FileTransferManager::OpenBrowserFor(const std::string& peer) {
  PeerEventHandler* handler = peers_.CurrentHandler(peer);
  if (handler == nullptr || !peers_.IsUsable(peer)) return false;
  std::lock_guard lock(browser_mutex_);
  if (auto it = file_peers_.find(peer); it != file_peers_.end() && it->second != handler) ForgetPeer(peer);
  BindFilePeer(peer, handler);
  if (auto info = peer_info_.find(peer); info != peer_info_.end() && info->second.supports_file_browser)
    open_browsers_.insert(peer);
  return true;
}

// Called with browser_mutex_ held, and takes the records mutex inside it. It leaves file_peers_ to
// the caller, which then erases or rebinds the entry.
void FileTransferManager::ForgetPeer(const std::string& peer) {
  browser_->Disconnect(peer);
  open_browsers_.erase(peer);
  peer_info_.erase(peer);
  std::lock_guard lock(incoming_->records_mutex);
  for (auto& [transfer_id, request] : requests_) {
    if (request.peer != peer) continue;
    // Set for finished requests too: HandleTransferEvent ignores further events for them, while
    // the error they ended with is kept.
    request.batch->disconnected = true;
    if (!request.batch->finished) {
      request.batch->finished = true;
      request.batch->error = "disconnected";
    }
  }
  std::erase_if(announced_files_, [&](const auto& entry) { return entry.first == peer; });
  for (auto it = prepared_files_.begin(); it != prepared_files_.end();) {
    if (it->first.first != peer) {
      ++it;
      continue;
    }
    // Only files that have not begun are failed here; one that is being received gets its final
    // state from its own session.
    if (TransferRecord* record = FindRecord(incoming_->records, it->second))
      if (record->state == TransferState::Queued) record->state = TransferState::Failed;
    it = prepared_files_.erase(it);
  }
}

// False means that this is no browser message and the caller may try something else. True means
// that it was taken, even if it was dropped or refused.
bool FileTransferManager::HandleBrowserMessage(const uint8_t* message, size_t size, PeerEventHandler* handler,
                                               const std::string& peer) {
  // The word searched for below has 12 characters, so a shorter message cannot contain it.
  if (message == nullptr || size >= 60001 || size < 12) return false;
  const std::string_view text(reinterpret_cast<const char*>(message), size);
  // A cheap search that spares other messages a full parse; the type is tested properly
  // afterwards.
  if (text.find("file_browser") == std::string_view::npos) return false;
  // With exceptions off, bad JSON gives a discarded value, which is not an object and fails the
  // next test.
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_object() || StringOr(parsed, "type", "") != "file_browser") return false;
  if (handler == nullptr || peers_.CurrentHandler(peer) != handler || !peers_.IsUsable(peer)) return true;
  bool open = false;
  HostPlatform platform = HostPlatform::Unknown;
  {
    std::lock_guard lock(browser_mutex_);
    if (auto it = file_peers_.find(peer); it != file_peers_.end() && it->second != handler) ForgetPeer(peer);
    BindFilePeer(peer, handler);
    const auto op = parsed.find("op");
    // This op only announces the peer, and the binding just made is all it needs.
    if (op != parsed.end() && *op == "presentation") return true;
    open = open_browsers_.count(peer) != 0;
    if (auto info = peer_info_.find(peer); info != peer_info_.end()) platform = info->second.platform;
  }
  const std::string op = parsed.contains("op") && parsed["op"].is_string() ? parsed["op"].get<std::string>() : "";
  bool goes_on = true;
  // A message from a host passes only if the browser for it is open or if it is a reply, and
  // drop_directory is refused in both cases. Messages from controllers all go on.
  if (peers_.ControlsPeer(peer)) goes_on = op != "drop_directory" && (open || op == "reply");
  if (!goes_on) {
    // Only a message with an id expects an answer. browser_mutex_ is free again by now, which
    // SendJson needs as it takes it in CanTransferWith.
    if (parsed.contains("id")) {
      SendJson(peer, {{"type", "file_browser"},
                      {"version", 1},
                      {"op", "reply"},
                      {"id", parsed["id"]},
                      {"ok", false},
                      {"error", "browser_not_open"}});
    }
    return true;
  }
  if (op == "file_result") {
    HandleFileResult(handler, peer, parsed);
  } else {
    browser_->Handle(peer, std::move(parsed), platform);
  }
  return true;
}

// The request is stored before the copy is posted, so that the first event already finds it. The
// paths must not be empty.
std::string FileTransferManager::CreateRequest(const std::string& peer, const std::vector<std::string>& paths,
                                               bool from_remote) {
  TransferRecord request;
  request.peer = peer;
  request.incoming = from_remote;
  request.listed = true;
  request.id = file_transfer::NextTransferId();
  // Each request gets a batch here, and the code that reads requests_ uses it without a test.
  request.batch.emplace();
  request.name = RequestName(paths);
  const std::string transfer_id = RequestPrefix() + std::to_string(request.id);
  std::lock_guard lock(incoming_->records_mutex);
  requests_[transfer_id] = std::move(request);
  PruneRequests();
  return transfer_id;
}

// The caller must hold the incoming records mutex. One over the limit, with request 4 running and
// 5 and 6 ended, request 5 goes; if none had ended, it would be 4.
void FileTransferManager::PruneRequests() {
  // Ended requests go first, oldest id first; then the oldest of all.
  while (requests_.size() > kMaxRequests) {
    auto victim = requests_.end();
    for (auto it = requests_.begin(); it != requests_.end(); ++it) {
      const bool ended = it->second.batch->finished || it->second.batch->disconnected;
      const bool victim_ended =
          victim != requests_.end() && (victim->second.batch->finished || victim->second.batch->disconnected);
      if (victim == requests_.end() || (ended && !victim_ended) ||
          (ended == victim_ended && it->second.id < victim->second.id))
        victim = it;
    }
    requests_.erase(victim);
  }
  while (history_.size() > options_.max_records) history_.erase(history_.begin());
}

bool FileTransferManager::StartBrowserCopy(const std::string& peer, const std::vector<std::string>& paths,
                                           const std::string& destination, bool from_remote) {
  if (paths.empty()) return false;
  const std::string transfer_id = CreateRequest(peer, paths, from_remote);
  const bool posted = browser_->Copy(peer, paths, destination, from_remote, transfer_id);
  // A copy that was not posted sends no events of its own, so this one ends the request with an
  // error instead of leaving it open.
  if (!posted) HandleTransferEvent(peer, {{"transfer_id", transfer_id}, {"ok", false}, {"error", "busy"}});
  return posted;
}

bool FileTransferManager::DropFilesAtPoint(const std::string& peer, std::vector<std::string> paths, int x, int y,
                                           std::function<void()> failure) {
  if (paths.empty()) return false;
  // Must come before the paths are moved into the browser call, as the request takes its name from
  // them.
  const std::string transfer_id = CreateRequest(peer, paths, false);
  const bool posted = browser_->CopyToPoint(peer, std::move(paths), x, y, std::move(failure), transfer_id);
  if (!posted) HandleTransferEvent(peer, {{"transfer_id", transfer_id}, {"ok", false}, {"error", "busy"}});
  return posted;
}

// Moves a request along as the browser reports on it. Events with an unknown transfer id, from
// another peer or for a disconnected request are ignored.
void FileTransferManager::HandleTransferEvent(const std::string& peer, const nlohmann::json& event) {
  if (!event.is_object() || !event.contains("transfer_id") || !event["transfer_id"].is_string()) return;
  const std::string transfer_id = event["transfer_id"];
  std::lock_guard lock(incoming_->records_mutex);
  auto it = requests_.find(transfer_id);
  if (it == requests_.end() || it->second.peer != peer || it->second.batch->disconnected) return;
  TransferRecord& request = it->second;
  file_transfer::TransferBatch& batch = *request.batch;
  const std::string op = StringOr(event, "op", "");
  const bool download = request.incoming;
  if (op == "notice" && !download) return;
  // The files of such a transfer appear as separate entries, so the request itself is removed.
  if (op == "legacy") {
    requests_.erase(it);
    return;
  }
  // An older peer sends every batch without a count: each one's files are
  // listed on their own, also after the first has made the request items-only.
  if (op == "prepare" && download && !event.contains("file_count")) {
    batch.items_only = true;
    if (event.contains("items") && event["items"].is_array())
      for (const auto& item : event["items"]) {
        const uint64_t file_id = item.is_object() ? UnsignedOr(item, "file_id", 0) : 0;
        if (file_id != 0 && file_id <= 0xffffffffull) announced_files_.insert({peer, static_cast<uint32_t>(file_id)});
      }
    return;
  }
  // Any other event after a prepare without a count ends a request that only stood for its files,
  // so the entry is dropped.
  if (batch.items_only) {
    requests_.erase(it);
    return;
  }
  if (op == "plan" || op == "prepare") {
    // A plan belongs to an upload and a prepare to a download; the other pairing is ignored.
    if ((op == "prepare") != download) return;
    const nlohmann::json count = event.value("file_count", nlohmann::json());
    const nlohmann::json bytes = event.value("total_bytes", nlohmann::json());
    // Taken over only when both numbers are usable and the count is at most 4096. Otherwise the
    // request stays unplanned, and BrowserTasks adds up the sizes of its files instead.
    if (IsUnsignedNumber(count) && count.get<uint64_t>() <= 4096 && IsUnsignedNumber(bytes)) {
      batch.planned = true;
      batch.file_count = count.get<uint64_t>();
      request.total_bytes = bytes.get<uint64_t>();
    }
    if (op == "prepare" && event.contains("items") && event["items"].is_array()) {
      for (const auto& item : event["items"]) {
        const uint64_t wide_id = item.is_object() ? UnsignedOr(item, "file_id", 0) : 0;
        // File ids are 32-bit: a wider one would wrap onto another file.
        if (wide_id == 0 || wide_id > 0xffffffffull) continue;
        const uint32_t file_id = static_cast<uint32_t>(wide_id);
        TransferRecord member;
        if (item.contains("name") && item["name"].is_string()) member.name = item["name"];
        member.peer = peer;
        if (item.contains("size") && IsUnsignedNumber(item["size"])) member.total_bytes = item["size"];
        member.id = file_transfer::NextTransferId();
        member.incoming = true;
        member.remote_file_id = file_id;
        member.parent_id = request.id;
        // Links the peer's id to the record made here, so that RecordReceiveProgress continues
        // this record when the file arrives.
        prepared_files_[{peer, file_id}] = member.id;
        incoming_->records.push_back(std::move(member));
      }
      Prune(incoming_->records);
    }
    return;
  }
  // This file has no outgoing record from a queue, so it is kept in history_, where BrowserTasks
  // counts it as a failed member of its request.
  if (op == "enqueue_failed" && !download) {
    TransferRecord failed;
    failed.name = StringOr(event, "name", "");
    failed.peer = peer;
    failed.total_bytes = UnsignedOr(event, "size", 0);
    failed.state = TransferState::Failed;
    failed.id = static_cast<uint32_t>(UnsignedOr(event, "file_id", 0));
    failed.parent_id = request.id;
    history_[failed.id] = std::move(failed);
    PruneRequests();
    return;
  }
  if (BoolOr(event, "ok", true)) {
    // Finished means that no more files will be added, not that they have all arrived.
    // BrowserTasks still waits for the members to end.
    if (StringOr(event, "message", "") == "queued") batch.finished = true;
  } else {
    batch.error = StringOr(event, "error", "unknown");
    // Only the first failure is logged; later ones replace the error text alone.
    if (!batch.finished)
      BV_LOG_WARN("File transfer {} with {} failed: {}", request.name, peer, batch.error);
    batch.finished = true;
  }
}

// The sender reports that a file this side asked for will not come. Messages without a valid id
// from 1 to 4294967295, or with another status, are ignored.
void FileTransferManager::HandleFileResult(PeerEventHandler* handler, const std::string& peer,
                                           const nlohmann::json& message) {
  if (!message.contains("transfer_id") || !message["transfer_id"].is_string() || !message.contains("file_id") ||
      !IsUnsignedNumber(message["file_id"]) || message["file_id"].get<uint64_t>() == 0 ||
      message["file_id"].get<uint64_t>() > 0xffffffffull)
    return;
  const std::string status = StringOr(message, "status", "");
  if (status != "failed" && status != "cancelled") return;
  const uint32_t file_id = message["file_id"].get<uint32_t>();
  uint32_t record_id = 0;
  {
    std::lock_guard lock(incoming_->records_mutex);
    auto it = requests_.find(message["transfer_id"].get<std::string>());
    if (it == requests_.end() || !it->second.incoming || it->second.peer != peer) return;
    // Searched from the newest record back, because the peer may have used the same id before. If
    // the newest match has ended, the message changes nothing.
    for (auto record = incoming_->records.rbegin(); record != incoming_->records.rend(); ++record) {
      if (record->parent_id == it->second.id && record->remote_file_id == file_id) {
        if (!file_transfer::IsFinal(record->state)) record_id = record->id;
        break;
      }
    }
  }
  if (record_id == 0) return;
  // Called with the records mutex released, since the receiver's progress callback takes it.
  if (std::shared_ptr<FileReceiver> receiver = ReceiverFor(handler, peer))
    receiver->session.CancelReceive(file_id, Now());
  std::lock_guard lock(incoming_->records_mutex);
  // Looked up by id again, because the list may have changed while the mutex was free.
  if (TransferRecord* record = FindRecord(incoming_->records, record_id)) {
    // A file that completed in the meantime stays completed. Otherwise the sender's status
    // replaces what cancelling the receive may have written, so a failure is not shown as a
    // cancel.
    if (record->state != TransferState::Completed) {
      record->state = status == "cancelled" ? TransferState::Cancelled : TransferState::Failed;
      record->rate_bits = 0;
    }
  }
}

// Builds one list of files and requests. The sums are made on copies of the requests, so each call
// counts from the stored values and nothing adds up from call to call.
std::vector<TransferRecord> FileTransferManager::BrowserTasks(const std::string& peer) {
  std::vector<TransferRecord> live = Records(peer);
  // A file found both in a live queue and in history_ would be counted twice, so its history entry
  // is left out.
  std::set<uint32_t> live_members;
  for (const TransferRecord& record : live)
    if (!record.incoming && record.parent_id != 0) live_members.insert(record.id);
  std::vector<TransferRecord> history;
  std::map<uint32_t, TransferRecord> requests;
  {
    std::lock_guard lock(incoming_->records_mutex);
    for (const auto& [id, record] : history_)
      if ((peer.empty() || record.peer == peer) && live_members.count(id) == 0) history.push_back(record);
    for (const auto& [transfer_id, request] : requests_)
      if ((peer.empty() || request.peer == peer) && !request.batch->items_only) requests[request.id] = request;
  }
  std::map<uint32_t, uint64_t> seen;
  // Adds one file to its request; files without a parent or with a removed one stand alone.
  auto aggregate = [&](const TransferRecord& member) {
    auto it = requests.find(member.parent_id);
    if (member.parent_id == 0 || it == requests.end()) return;
    TransferRecord& request = it->second;
    ++seen[request.id];
    // A planned request already has its total from the plan, and adding the members would count
    // them again.
    if (!request.batch->planned) request.total_bytes += member.total_bytes;
    request.transferred_bytes += member.transferred_bytes;
    // Added in 64 bits and then capped, so that several fast files cannot wrap the 32-bit rate.
    request.rate_bits = static_cast<uint32_t>(
        std::min<uint64_t>(uint64_t{request.rate_bits} + member.rate_bits, 4294967295ull));
    if (member.state == TransferState::Completed) ++request.batch->done_files;
    if (member.state == TransferState::Failed) ++request.batch->failed_files;
    if (member.state == TransferState::Cancelled) ++request.batch->cancelled_files;
  };
  for (const TransferRecord& record : live) aggregate(record);
  for (const TransferRecord& record : history) aggregate(record);
  std::vector<TransferRecord> out = std::move(live);
  out.insert(out.end(), history.begin(), history.end());
  for (auto& [id, request] : requests) {
    file_transfer::TransferBatch& batch = *request.batch;
    const uint64_t members = seen[id];
    // When the connection went before all planned files appeared, the missing ones can no longer
    // come, and the error lets the request end.
    if (members < batch.file_count && batch.disconnected && batch.error.empty()) batch.error = "disconnected";
    batch.file_count = std::max(batch.file_count, members);
    // Also true with no members at all, so a request refused as busy before its first file ends as
    // failed.
    const bool all_ended = batch.done_files + batch.failed_files + batch.cancelled_files == members;
    if (batch.finished && all_ended && (members == batch.file_count || !batch.error.empty())) {
      // Files that never appeared count as failed: with 3 planned, 2 done and an error, 1 is
      // added. Without an error the same request would still be shown as running.
      batch.failed_files += batch.file_count - members;
      // A failure outranks a cancel: 2 done and 1 cancelled give Cancelled, but one failed file
      // makes the whole request Failed.
      request.state = !batch.error.empty() || batch.failed_files != 0 ? TransferState::Failed
                      : batch.cancelled_files != 0                   ? TransferState::Cancelled
                                                                     : TransferState::Completed;
    } else if (batch.planned || members != 0) {
      request.state = request.incoming ? TransferState::Receiving : TransferState::Sending;
    }
    out.push_back(std::move(request));
  }
  return out;
}

// Finds the file by its local id. An incoming file is cancelled through the browser under the
// peer's id for it, an outgoing one directly under its own.
void FileTransferManager::CancelBrowserTask(const std::string& peer, uint32_t id) {
  for (const TransferRecord& record : Records(peer)) {
    if (record.id != id) continue;
    if (record.incoming) {
      browser_->CancelTransfer(peer, record.remote_file_id);
    } else {
      CancelOutgoing(id);
    }
    return;
  }
}

}  // namespace brennvale
