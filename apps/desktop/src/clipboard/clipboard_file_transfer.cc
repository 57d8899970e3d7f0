#include "clipboard/clipboard_file_transfer.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <numeric>
#include <system_error>
#include <utility>

#include "file_transfer/file_channel.h"
#include "file_transfer/session.h"
#include "file_transfer/transfer_ids.h"
#include "logging/app_logger.h"

namespace brennvale::clipboard {
namespace fs = std::filesystem;
namespace {

using file_transfer::Session;

constexpr uint8_t kCompleted = 1;
constexpr uint8_t kFailed = 2;
constexpr uint8_t kCancelled = 3;

bool NewerOffer(uint32_t id, uint32_t last_seen) {
  return last_seen == 0 || static_cast<int32_t>(id - last_seen) > 0;
}

// A directory only the owner may enter, made so from the start: there is no
// moment in which another user could open it or plant something in it.
std::string MakePrivateDirectory(const std::string& base) {
  std::error_code error;
  const fs::path root = base.empty() ? fs::temp_directory_path(error) : fs::path(base);
  if (error || root.empty()) return {};
  std::string pattern = (root / "brennvale-clipboard-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return {};
  return pattern;
}

}  // namespace

ClipboardFileTransfer::ClipboardFileTransfer(Callbacks callbacks, Options options)
    : callbacks_(std::move(callbacks)), options_(std::move(options)), worker_([this] { Run(); }) {}

ClipboardFileTransfer::~ClipboardFileTransfer() { Stop(); }

int64_t ClipboardFileTransfer::Now() const {
  if (options_.now_ns) return options_.now_ns();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// ---------------------------------------------------------------- queueing

void ClipboardFileTransfer::Stop() {
  std::lock_guard lifecycle(lifecycle_mutex_);
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void ClipboardFileTransfer::Reset() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    reset_epoch_.fetch_add(1);
    incoming_offer_.store(0);
    pending_files_.reset();
    inbox_.clear();
    inbox_bytes_ = 0;
    accept_request_ = 0;
  }
  wake_.notify_all();
}

void ClipboardFileTransfer::OfferFiles(std::vector<std::string> paths) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    pending_files_ = std::move(paths);
  }
  wake_.notify_all();
}

void ClipboardFileTransfer::Enqueue(const uint8_t* data, size_t size) {
  if (!data || size < kFileMessageHeaderBytes || size > kMaxFileMessageBytes) return;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || inbox_.size() >= kMaxInboxMessages || inbox_bytes_ + size > kMaxInboxBytes) return;
    inbox_.emplace_back(reinterpret_cast<const char*>(data), size);
    inbox_bytes_ += size;
  }
  wake_.notify_all();
}

void ClipboardFileTransfer::AcceptOffer(uint32_t offer_id) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || offer_id == 0 || offer_id != incoming_offer_.load() || !EpochCurrent()) return;
    accept_request_ = offer_id;
  }
  wake_.notify_all();
}

void ClipboardFileTransfer::DeclineOffer(uint32_t offer_id) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    ClearIncomingOffer(offer_id);
    if (declines_.size() < kMaxQueuedDeclines) declines_.push_back(offer_id);
  }
  wake_.notify_all();
}

void ClipboardFileTransfer::ClearIncomingOffer(uint32_t offer_id) {
  uint32_t expected = offer_id;
  incoming_offer_.compare_exchange_strong(expected, 0);
}

// ---------------------------------------------------------------- worker

void ClipboardFileTransfer::Run() {
  auto pass_began = std::chrono::steady_clock::now();
  while (true) {
    uint64_t epoch = 0;
    std::deque<std::string> messages;
    std::optional<std::vector<std::string>> files;
    std::deque<uint32_t> declines;
    uint32_t accept = 0;
    {
      std::unique_lock lock(mutex_);
      const auto work = [&]() REQUIRES(mutex_) {
        return stopping_ || !EpochCurrent() || pending_files_ || !inbox_.empty() || !declines_.empty() ||
               accept_request_ != 0;
      };
      // Passes pace the chunks and watch the silences of a transfer under
      // way; with none, only queued work wakes the worker.
      if (InFlight()) {
        wake_.wait_until(lock, pass_began + kPass, work);
      } else {
        wake_.wait(lock, work);
      }
      if (stopping_) break;
      epoch = reset_epoch_.load();
      messages.swap(inbox_);
      inbox_bytes_ = 0;
      files = std::move(pending_files_);
      pending_files_.reset();
      declines.swap(declines_);
      accept = std::exchange(accept_request_, 0);
    }
    pass_began = std::chrono::steady_clock::now();
    try {
      if (epoch != handled_epoch_.load()) {
        PublishOffer({});
        if (promised_offer_ != 0) SendMessage(FileMessageType::Declined, promised_offer_);
        ClosePromise();
        EndProgress(kCancelled);
        CloseIncoming();
        promise_.reset();
        promised_offer_ = 0;
        incoming_offer_.store(0);
        handled_epoch_.store(epoch);
      }
      if (files) PublishOffer(*files);
      for (const uint32_t id : declines) {
        SendMessage(FileMessageType::Declined, id);
        if (id != promised_offer_) continue;
        ClosePromise();
        EndProgress(kCancelled);
        CloseIncoming();
      }
      for (const std::string& message : messages) HandleMessage(message);
      if (accept != 0) StartReceive(accept);
      const int64_t now = Now();
      if (receiver_) receiver_->SendChunks(now);
      if (sender_) {
        for (int i = 0; i < kMaxFramesPerPass && sender_->SendChunks(Now()); ++i) {
        }
        switch (sender_->Progress().state) {
          case file_transfer::SendState::Done:
            StartNext();
            break;
          case file_transfer::SendState::Failed:
          case file_transfer::SendState::Cancelled:
            GiveUpOutgoing();
            break;
          default:
            break;
        }
      }
      if (outgoing_offer_ != 0 && requested_ && Now() - outgoing_activity_ > kSilenceNs) GiveUpOutgoing();
      if (progress_ && Now() - incoming_activity_ > kSilenceNs) {
        SendMessage(FileMessageType::Declined, progress_->offer_id);
        ClosePromise();
        EndProgress(kFailed);
        CloseIncoming();
      }
    } catch (const std::exception& error) {
      BV_LOG_ERROR("Clipboard file transfer stopped: {}", error.what());
      break;
    }
  }
  ClosePromise();
  EndProgress(kCancelled);
  CloseOutgoing();
  CloseIncoming();
  incoming_offer_.store(0);
  std::lock_guard lock(mutex_);
  stopping_ = true;
}

bool ClipboardFileTransfer::InFlight() const {
  return sender_ || receiver_ || progress_ || (outgoing_offer_ != 0 && requested_);
}

bool ClipboardFileTransfer::SendMessage(FileMessageType type, uint32_t offer_id, std::string_view payload) {
  const bool control = type == FileMessageType::Withdrawn || type == FileMessageType::Declined;
  if (!control && !EpochCurrent()) return false;
  return callbacks_.send && callbacks_.send(BuildFileMessage(type, offer_id, payload));
}

void ClipboardFileTransfer::Report() {
  if (progress_ && callbacks_.progress) callbacks_.progress(*progress_);
}

void ClipboardFileTransfer::EndProgress(uint8_t result) {
  if (!progress_) return;
  progress_->result = result;
  if (result != kCompleted) ClearIncomingOffer(progress_->offer_id);
  Report();
  progress_.reset();
}

void ClipboardFileTransfer::ClosePromise() {
  if (promise_) promise_->Close();
}

// ---------------------------------------------------------------- outgoing

void ClipboardFileTransfer::PublishOffer(const std::vector<std::string>& paths) {
  if (last_offer_sent_ != 0) SendMessage(FileMessageType::Withdrawn, last_offer_sent_);
  last_offer_sent_ = 0;
  CloseOutgoing();
  if (paths.empty() || paths.size() > kMaxOfferFiles) return;
  std::vector<OutgoingFile> files;
  std::vector<OfferedFile> list;
  for (const std::string& path : paths) {
    const fs::path p(path);
    std::error_code error;
    if (!p.is_absolute() || !fs::is_regular_file(p, error) || error) return;
    const uint64_t size = fs::file_size(p, error);
    const std::string name = p.filename().string();
    if (error || size >= kMaxOfferFileSize || !IsValidOfferName(name)) return;
    files.push_back({file_transfer::NextTransferId(), path, name, size});
    list.push_back({files.back().id, name, size});
  }
  const std::optional<std::string> text = SerializeOfferList(list);
  if (!text) return;
  const uint32_t offer_id = file_transfer::NextTransferId();
  outgoing_offer_ = last_offer_sent_ = offer_id;
  outgoing_files_ = std::move(files);
  outgoing_activity_ = Now();
  if (!SendMessage(FileMessageType::Offer, offer_id, *text)) CloseOutgoing();
}

void ClipboardFileTransfer::StartNext() {
  if (next_file_ >= outgoing_files_.size()) {
    sender_.reset();
    outgoing_activity_ = Now();
    if (receiver_done_) CloseOutgoing();
    return;
  }
  const OutgoingFile& file = outgoing_files_[next_file_++];
  const uint32_t offer_id = outgoing_offer_;
  sender_ = std::make_unique<Session>(
      [this, offer_id](const std::string&, const uint8_t* data, size_t size) {
        const std::string_view frame(reinterpret_cast<const char*>(data), size);
        return SendMessage(FileMessageType::Data, offer_id, frame) ? 0 : -1;
      },
      nullptr, Session::Options{}, nullptr);
  if (!sender_->StartSend(file.path, file.name, Now(), file.id) || sender_->Progress().total != file.size) {
    GiveUpOutgoing();
  }
}

void ClipboardFileTransfer::GiveUpOutgoing() {
  if (outgoing_offer_ != 0 && EpochCurrent()) SendMessage(FileMessageType::SenderFailed, outgoing_offer_);
  CloseOutgoing();
}

void ClipboardFileTransfer::CloseOutgoing() {
  sender_.reset();
  outgoing_files_.clear();
  next_file_ = 0;
  requested_ = false;
  receiver_done_ = false;
  outgoing_offer_ = 0;
}

// ---------------------------------------------------------------- incoming

void ClipboardFileTransfer::HandleMessage(const std::string& bytes) {
  const std::optional<FileMessage> message = ParseFileMessage(bytes);
  if (!message) return;
  const uint32_t id = message->offer_id;
  const bool bare = bytes.size() == kFileMessageHeaderBytes;
  switch (static_cast<FileMessageType>(message->type)) {
    case FileMessageType::Offer: {
      if (!NewerOffer(id, last_seen_offer_)) return;
      last_seen_offer_ = id;
      ClosePromise();
      EndProgress(kCancelled);
      incoming_offer_.store(id);
      CloseIncoming();
      const std::optional<uint64_t> epoch = callbacks_.current_epoch ? callbacks_.current_epoch() : std::nullopt;
      std::optional<std::vector<OfferedFile>> list;
      if (epoch) list = ParseOfferList(message->payload);
      if (!list) {
        incoming_offer_.store(0);
        SendMessage(FileMessageType::Declined, id);
        return;
      }
      receivable_offer_ = promised_offer_ = id;
      for (const OfferedFile& file : *list) {
        offered_sizes_[file.id] = file.size;
        offered_names_[file.id] = file.name;
        offer_order_.push_back(file.id);
      }
      promise_ = std::make_shared<ClipboardFilePromise>(std::move(*list));
      if (callbacks_.offer_received) callbacks_.offer_received(promise_, *epoch, id);
      return;
    }
    case FileMessageType::Request:
      if (!bare || id != outgoing_offer_ || requested_) return;
      requested_ = true;
      outgoing_activity_ = Now();
      StartNext();
      return;
    case FileMessageType::Feedback:
      if (!sender_ || id != outgoing_offer_) return;
      sender_->HandleFeedback(reinterpret_cast<const uint8_t*>(message->payload.data()), message->payload.size(),
                              Now());
      outgoing_activity_ = Now();
      return;
    case FileMessageType::Data:
      return HandleData(id, message->payload);
    case FileMessageType::Withdrawn:
    case FileMessageType::SenderFailed: {
      if (!bare) return;
      if (NewerOffer(id, last_seen_offer_)) last_seen_offer_ = id;
      if (id == receivable_offer_) CloseIncoming();
      if (progress_ && progress_->offer_id == id) {
        ClosePromise();
        EndProgress(message->type == static_cast<uint8_t>(FileMessageType::Withdrawn) ? kCancelled : kFailed);
      }
      if (incoming_offer_.load() == id) {
        incoming_offer_.store(0);
        ClosePromise();
      }
      return;
    }
    case FileMessageType::Declined:
      if (bare && id == outgoing_offer_) CloseOutgoing();
      return;
    case FileMessageType::AllReceived:
      if (!bare || id != outgoing_offer_) return;
      receiver_done_ = true;
      if (!sender_ && requested_ && next_file_ >= outgoing_files_.size()) CloseOutgoing();
      return;
    default:
      return;
  }
}

void ClipboardFileTransfer::HandleData(uint32_t offer_id, std::string_view payload) {
  if (!receiver_ || offer_id != receivable_offer_) return;
  const auto* bytes = reinterpret_cast<const uint8_t*>(payload.data());
  file_transfer::DecodedChunk chunk;
  if (!file_transfer::DecodeChunk(bytes, payload.size(), &chunk)) return;
  const auto size = offered_sizes_.find(chunk.id);
  if (size == offered_sizes_.end() || chunk.total != size->second || completed_paths_.count(chunk.id) != 0) return;
  if ((chunk.flags & file_transfer::kFlagFirst) != 0 && chunk.name != offered_names_[chunk.id]) {
    return FailReceive(offer_id, kFailed);
  }
  incoming_activity_ = Now();
  if (!receiver_->ReceiveChunk(bytes, payload.size(), Now())) return FailReceive(offer_id, kFailed);
  if (completed_paths_.size() < offered_sizes_.size()) return;
  if (offer_id != incoming_offer_.load() || !EpochCurrent() || !promise_ || !promise_->IsOpen()) {
    return FailReceive(offer_id, kCancelled);
  }
  for (const uint32_t id : offer_order_) files_->paths.push_back(completed_paths_[id]);
  promise_->Fulfil(files_);
  SendMessage(FileMessageType::AllReceived, receivable_offer_);
  FinishIncoming(kCompleted);
  CloseIncoming();
}

void ClipboardFileTransfer::FailReceive(uint32_t offer_id, uint8_t code) {
  FinishIncoming(code);
  SendMessage(FileMessageType::Declined, offer_id);
  CloseIncoming();
}

void ClipboardFileTransfer::FinishIncoming(uint8_t result) {
  if (result != kCompleted) ClosePromise();
  EndProgress(result);
}

void ClipboardFileTransfer::StartReceive(uint32_t offer_id) {
  if (offer_id != incoming_offer_.load() || offer_id != receivable_offer_ || !EpochCurrent() || receiver_ ||
      !promise_ || !promise_->IsOpen()) {
    return;
  }
  uint64_t total = 0;
  for (const auto& [id, size] : offered_sizes_) total += size;
  progress_ = ReceiveProgress{offer_id, offered_sizes_.size(), 0, total, 0, "", 0};
  Report();
  files_ = std::make_shared<ClipboardFilePromise::Files>();
  const std::string directory = MakePrivateDirectory(options_.temp_directory);
  if (directory.empty()) {
    BV_LOG_WARN("No private directory for received clipboard files");
    return FailReceive(offer_id, kFailed);
  }
  files_->staging_directory = directory;
  Session::Options session_options;
  session_options.keep_staging_directories = true;
  session_options.max_active_receives = 1;
  receiver_ = std::make_unique<Session>(
      [this](const std::string&, const uint8_t* data, size_t size) {
        const std::string_view record(reinterpret_cast<const char*>(data), size);
        return SendMessage(FileMessageType::Feedback, receivable_offer_, record) ? 0 : -1;
      },
      [this](const std::string&, double fraction, bool outgoing, const std::string& path) {
        if (fraction == 1.0 && !outgoing && !path.empty()) completed_paths_[current_file_] = path;
      },
      session_options,
      [this](const file_transfer::ReceiveState& state) {
        current_file_ = state.id;
        if (!progress_) return;
        received_bytes_[state.id] = state.received;
        progress_->bytes_done = std::accumulate(received_bytes_.begin(), received_bytes_.end(), uint64_t{0},
                                                [](uint64_t sum, const auto& entry) { return sum + entry.second; });
        progress_->current_name = state.name;
        progress_->files_done = completed_paths_.size() + (state.status == 1 ? 1 : 0);
        if (state.status == 2 || state.status == 3) {
          ClosePromise();
          EndProgress(static_cast<uint8_t>(state.status));
        } else {
          Report();
        }
      });
  receiver_->SetReceiveDirectory(directory);
  incoming_activity_ = Now();
  if (!SendMessage(FileMessageType::Request, offer_id)) {
    FinishIncoming(kFailed);
    CloseIncoming();
  }
}

void ClipboardFileTransfer::CloseIncoming() {
  receiver_.reset();
  files_.reset();
  offered_sizes_.clear();
  offered_names_.clear();
  completed_paths_.clear();
  offer_order_.clear();
  received_bytes_.clear();
  receivable_offer_ = 0;
}

}  // namespace brennvale::clipboard
