#include "file_transfer/session.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "file_transfer/transfer_ids.h"

namespace brennvale::file_transfer {
namespace fs = std::filesystem;
namespace {

constexpr uint64_t kMaxTotal = uint64_t{1} << 63;
constexpr char kDataLabel[] = "file";
constexpr char kFeedbackLabel[] = "file_feedback";
constexpr char kFallbackName[] = "received_file";

std::atomic<uint64_t> staging_counter{0};

int64_t SystemMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

FeedbackRecord Answer(uint32_t id, uint64_t received, uint64_t total, uint32_t status) {
  FeedbackRecord record;
  record.id = id;
  record.received = received;
  record.total = total;
  record.status = status;
  return record;
}

// Copies in 64 KiB blocks into a name that must not exist yet; the errno of
// the exclusive create is reported so that an existing name moves on.
int CopyExclusive(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno == EEXIST ? EIO : errno;
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) {
    const int error = errno;
    ::close(in);
    return error;
  }
  std::vector<char> block(65536);
  bool ok = true;
  while (ok) {
    const ssize_t n = ::read(in, block.data(), block.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    for (ssize_t written = 0; written < n;) {
      const ssize_t w = ::write(out, block.data() + written, n - written);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      written += w;
    }
  }
  ::close(in);
  if (::close(out) != 0) ok = false;
  if (!ok) {
    std::error_code ignored;
    fs::remove(to, ignored);
    return EIO;
  }
  return 0;
}

}  // namespace

std::string SanitizeFileName(const std::string& name) {
  const size_t cut = name.find_last_of("/\\");
  std::string result = cut == std::string::npos ? name : name.substr(cut + 1);
  for (char& c : result) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' || c == '|') c = '_';
  }
  while (!result.empty() && (result.back() == ' ' || result.back() == '.')) result.pop_back();
  if (result.empty() || result == ".partial" || result.size() > 240) return kFallbackName;
  return result;
}

Session::Session(SendFunction send, ProgressFunction progress, Options options, ReceiveFunction received)
    : send_(std::move(send)), progress_(std::move(progress)), options_(std::move(options)),
      received_(std::move(received)) {}

Session::~Session() { Clear(); }

bool Session::StartSend(const fs::path& path, const std::string& name, int64_t now_ns, uint32_t id) {
  std::lock_guard lock(mutex_);
  if (stopped_ || outgoing_ || !send_ || name.empty() || name.size() > 65535) return false;
  std::error_code error;
  if (!fs::is_regular_file(path, error) || error) return false;
  const uint64_t size = fs::file_size(path, error);
  if (error) return false;
  std::ifstream stream(path, std::ios::binary);
  if (!stream) return false;
  OutgoingFile file;
  file.id = id != 0 ? id : NextTransferId();
  file.name = name;
  file.path = path;
  file.stream = std::move(stream);
  file.size = size;
  file.last_feedback_ns = now_ns;
  outgoing_.emplace(std::move(file));
  send_state_ = SendState::Sending;
  send_id_ = outgoing_->id;
  send_size_ = size;
  send_acknowledged_ = 0;
  Notify(name, 0.0, true, "");
  return true;
}

bool Session::SendChunks(int64_t now_ns) {
  Outbox feedback;
  std::vector<uint8_t> frame;
  uint32_t frame_id = 0;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    std::erase_if(refused_, [&](const auto& entry) { return now_ns - entry.second >= kTransferTimeoutNs; });
    for (auto it = active_.begin(); it != active_.end();) {
      IncomingFile& file = it->second;
      // A failed write ends the file now rather than at its next frame.
      const bool write_failed = file.target && writer_ && writer_->Error(file.target) != 0;
      if (!write_failed && now_ns - file.last_chunk_ns < kTransferTimeoutNs) {
        ++it;
        continue;
      }
      feedback.emplace_back(kFeedbackLabel,
                            EncodeFeedback(Answer(it->first, file.contiguous, file.total, kFeedbackFailed)));
      ReportReceive(it->first, file, 2);
      Notify(file.name, -1.0, false, "");
      DiscardReceive(file);
      refused_[it->first] = now_ns;
      it = active_.erase(it);
    }
    if (outgoing_) {
      OutgoingFile& file = *outgoing_;
      if (now_ns - file.last_feedback_ns >= kTransferTimeoutNs) {
        send_state_ = SendState::Failed;
        Notify(file.name, -1.0, true, "");
        CloseSend();
      } else if (!file.last_sent && file.sent - file.acknowledged < kMaxUnacknowledged) {
        const uint64_t length = std::min<uint64_t>(kMaxChunkPayload, file.size - file.sent);
        std::vector<uint8_t> payload(length);
        if (length != 0) file.stream.read(reinterpret_cast<char*>(payload.data()), static_cast<std::streamsize>(length));
        const bool short_read = length != 0 && static_cast<uint64_t>(file.stream.gcount()) != length;
        const uint64_t offset = file.sent;
        const bool last = offset + length == file.size;
        if (!short_read) {
          frame = EncodeChunk(file.id, offset, file.size, payload.data(), static_cast<uint32_t>(length), &file.name,
                              offset == 0, last);
        }
        if (frame.empty()) {
          FinishSend(false, false);
        } else {
          file.sent += length;
          file.last_sent = last;
          frame_id = file.id;
        }
      }
    }
  }
  Deliver(feedback);
  if (frame.empty()) return false;
  const int result = send_ ? send_(kDataLabel, frame.data(), frame.size()) : -1;
  if (result != 0) {
    std::lock_guard lock(mutex_);
    if (outgoing_ && outgoing_->id == frame_id && send_state_ == SendState::Sending) {
      send_state_ = SendState::Failed;
      Notify(outgoing_->name, -1.0, true, "");
      CloseSend();
    }
  }
  return true;
}

void Session::HandleFeedback(const uint8_t* record, size_t size, int64_t now_ns) {
  FeedbackRecord feedback;
  if (!DecodeFeedback(record, size, &feedback)) return;
  std::lock_guard lock(mutex_);
  if (!outgoing_) return;
  OutgoingFile& file = *outgoing_;
  if (feedback.id != file.id || feedback.total != file.size || feedback.received > file.sent) return;
  switch (feedback.status) {
    case kFeedbackProgress:
      if (feedback.received > file.acknowledged) {
        file.acknowledged = feedback.received;
        file.last_feedback_ns = now_ns;
        send_acknowledged_ = feedback.received;
        Report(file.name, file.acknowledged, file.size, true, file.last_percent);
      }
      break;
    case kFeedbackComplete:
      if (feedback.received == feedback.total && file.last_sent) {
        send_acknowledged_ = feedback.total;
        FinishSend(true, false);
      }
      break;
    case kFeedbackFailed:
    case kFeedbackCancelled:
      FinishSend(false, false);
      break;
    default:
      break;
  }
}

bool Session::ReceiveChunk(const uint8_t* frame, size_t size, int64_t now_ns) {
  DecodedChunk chunk;
  if (!DecodeChunk(frame, size, &chunk)) return false;
  FeedbackRecord answer;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    answer = Judge(chunk, size, now_ns);
  }
  if (send_) {
    const std::vector<uint8_t> bytes = EncodeFeedback(answer);
    send_(kFeedbackLabel, bytes.data(), bytes.size());
  }
  return answer.status != kFeedbackFailed;
}

FeedbackRecord Session::Judge(const DecodedChunk& chunk, size_t size, int64_t now_ns) {
  const uint32_t id = chunk.id;
  if (chunk.flags == kFlagCancel) {
    auto active = active_.find(id);
    const bool well_formed = size == kChunkHeaderSize && chunk.offset == 0 && chunk.name_length == 0 &&
                             chunk.payload_length == 0 && chunk.total < kMaxTotal &&
                             (active == active_.end() || active->second.total == chunk.total);
    if (well_formed) {
      refused_[id] = now_ns;
      const bool was_expected = expected_.erase(id) != 0;
      if (active == active_.end()) {
        if (was_expected && received_) received_(ReceiveState{id, "", chunk.total, 0, 3});
      } else {
        // The partial file goes before the cancel is told: whoever hears it
        // finds no half file left.
        DiscardReceive(active->second);
        ReportReceive(id, active->second, 3);
        Notify(active->second.name, -1.0, false, "");
        active_.erase(active);
      }
    }
    return Answer(id, 0, chunk.total, kFeedbackFailed);
  }
  if (refused_.count(id) != 0) return Answer(id, 0, chunk.total, kFeedbackFailed);

  const bool first = (chunk.flags & kFlagFirst) != 0;
  const bool last = (chunk.flags & kFlagLast) != 0;
  const uint64_t end = chunk.offset + chunk.payload_length;
  if (chunk.flags > 3 || chunk.total >= kMaxTotal || (first && chunk.offset != 0) ||
      chunk.payload_length > kMaxChunkPayload ||
      size != kChunkHeaderSize + chunk.name_length + uint64_t{chunk.payload_length} ||
      (chunk.payload_length == 0 && !last) || (chunk.name_length != 0 && !first) || last != (end == chunk.total)) {
    return Reject(chunk, now_ns);
  }

  auto it = active_.find(id);
  if (it == active_.end()) {
    if (options_.expected_only && expected_.count(id) == 0) return Reject(chunk, now_ns);
    if (options_.max_active_receives != 0 && active_.size() >= options_.max_active_receives) return Reject(chunk, now_ns);
    if (!StartReceive(chunk, now_ns)) return Reject(chunk, now_ns);
    it = active_.find(id);
  }
  IncomingFile& file = it->second;
  if (file.total != chunk.total) return Reject(chunk, now_ns);
  if (first && file.name_received) return Reject(chunk, now_ns);

  if (chunk.payload_length != 0) {
    // The first stored range that ends after this one begins must start at
    // or after its end, or the two overlap.
    auto next = file.ranges.upper_bound(chunk.offset);
    if (next != file.ranges.begin()) {
      auto previous = std::prev(next);
      if (previous->second > chunk.offset) return Reject(chunk, now_ns);
    }
    if (next != file.ranges.end() && next->first < end) return Reject(chunk, now_ns);
    uint64_t begin = chunk.offset;
    uint64_t stop = end;
    if (next != file.ranges.begin()) {
      auto previous = std::prev(next);
      if (previous->second == begin) {
        begin = previous->first;
        file.ranges.erase(previous);
      }
    }
    next = file.ranges.find(stop);
    if (next != file.ranges.end()) {
      stop = next->second;
      file.ranges.erase(next);
    }
    file.ranges[begin] = stop;
    if (file.ranges.size() > kMaxReceivedRanges) return Reject(chunk, now_ns);
  }
  if (first) {
    file.name_received = true;
    file.name = SanitizeFileName(chunk.name);
    file.final_path = file.staging / file.name;
  }
  if (last) file.last_seen = true;
  file.contiguous = (!file.ranges.empty() && file.ranges.begin()->first == 0) ? file.ranges.begin()->second : 0;
  const bool complete = file.name_received && file.last_seen && file.contiguous == file.total;
  if (chunk.payload_length != 0 &&
      !writer_->Write(file.target, chunk.offset, chunk.payload, chunk.payload_length)) {
    return Reject(chunk, now_ns);
  }
  if (complete) {
    // Answered complete only once every byte is on its way to the disk.
    if (writer_->Finish(file.target) != 0 || !FinalizeReceive(file)) return Reject(chunk, now_ns);
  }
  file.last_chunk_ns = now_ns;
  const FeedbackRecord answer =
      Answer(id, file.contiguous, file.total, complete ? kFeedbackComplete : kFeedbackProgress);
  ReportReceive(id, file, complete ? 1 : 0);
  if (complete) {
    Notify(file.name, 1.0, false, file.final_path.string());
    active_.erase(it);
  } else {
    Report(file.name, file.contiguous, file.total, false, file.last_percent);
  }
  return answer;
}

FeedbackRecord Session::Reject(const DecodedChunk& chunk, int64_t now_ns) {
  expected_.erase(chunk.id);
  auto it = active_.find(chunk.id);
  if (it == active_.end()) {
    const std::string name = SanitizeFileName(chunk.name);
    if (received_) received_(ReceiveState{chunk.id, name, chunk.total, 0, 2});
    Notify(name, -1.0, false, "");
  } else {
    ReportReceive(chunk.id, it->second, 2);
    Notify(it->second.name, -1.0, false, "");
    DiscardReceive(it->second);
    active_.erase(it);
  }
  // The sender's remaining frames of this id must not start a new file.
  refused_[chunk.id] = now_ns;
  return Answer(chunk.id, chunk.offset, chunk.total, kFeedbackFailed);
}

bool Session::StartReceive(const DecodedChunk& chunk, int64_t now_ns) {
  IncomingFile file;
  file.name = (chunk.flags & kFlagFirst) ? SanitizeFileName(chunk.name) : kFallbackName;
  fs::path destination;
  bool fallback = false;
  if (auto expected = expected_.find(chunk.id); expected != expected_.end()) {
    destination = expected->second;
    expected_.erase(expected);
  } else if (!receive_directory_.empty()) {
    destination = receive_directory_;
  } else {
    destination = ".";
    fallback = true;
  }
  if (fallback && options_.keep_staging_directories) return false;
  std::error_code error;
  fs::create_directories(destination, error);
  if (error) return false;
  const std::string prefix = options_.keep_staging_directories ? "" : ".brennvale-";
  bool made = false;
  for (int attempt = 0; attempt < 100 && !made; ++attempt) {
    file.staging = destination / (prefix + std::to_string(chunk.id) + "-" + std::to_string(now_ns) + "-" +
                                  std::to_string(staging_counter.fetch_add(1)));
    made = fs::create_directory(file.staging, error);
    if (error) return false;
  }
  if (!made) return false;
  file.destination = destination;
  file.final_path = file.staging / file.name;
  file.partial_path = file.staging / (file.name + ".partial");
  file.target = ChunkWriter::OpenFile(file.partial_path, nullptr);
  if (!file.target) {
    DiscardReceive(file);
    return false;
  }
  if (!writer_) writer_ = std::make_unique<ChunkWriter>();
  file.total = chunk.total;
  file.last_chunk_ns = now_ns;
  active_.emplace(chunk.id, std::move(file));
  return true;
}

bool Session::FinalizeReceive(IncomingFile& file) {
  std::error_code error;
  if (options_.keep_staging_directories) {
    fs::rename(file.partial_path, file.final_path, error);
    return !error;
  }
  const int64_t ms = options_.wall_clock_ms ? options_.wall_clock_ms() : SystemMillis();
  const fs::path name(file.name);
  const std::string stem = name.stem().string();
  const std::string extension = name.extension().string();
  // Candidates in order: the name, stem_ms.ext, then stem_ms_k.ext.
  std::vector<std::string> candidates;
  candidates.reserve(1000);
  candidates.push_back(file.name);
  candidates.push_back(stem + "_" + std::to_string(ms) + extension);
  for (int k = 2; k <= 999; ++k) candidates.push_back(stem + "_" + std::to_string(ms) + "_" + std::to_string(k) + extension);
  for (const std::string& candidate : candidates) {
    const fs::path target = file.destination / candidate;
    if (::link(file.partial_path.c_str(), target.c_str()) == 0) {
      file.final_path = target;
      DiscardReceive(file);
      return true;
    }
    if (errno == EEXIST) continue;
    const int copied = CopyExclusive(file.partial_path, target);
    if (copied == 0) {
      file.final_path = target;
      DiscardReceive(file);
      return true;
    }
    if (copied != EEXIST) return false;
  }
  return false;
}

void Session::DiscardReceive(IncomingFile& file) {
  if (file.target) {
    if (writer_) writer_->Abandon(file.target);
    file.target.reset();
  }
  std::error_code ignored;
  if (!file.partial_path.empty()) fs::remove(file.partial_path, ignored);
  if (!file.staging.empty()) fs::remove(file.staging, ignored);
}

void Session::ReportReceive(uint32_t id, const IncomingFile& file, int status) {
  if (received_) received_(ReceiveState{id, file.name, file.total, file.contiguous, status});
}

void Session::FinishSend(bool success, bool cancelled) {
  send_state_ = success ? SendState::Done : (cancelled ? SendState::Cancelled : SendState::Failed);
  if (outgoing_) Notify(outgoing_->name, success ? 1.0 : -1.0, true, "");
  CloseSend();
}

void Session::CloseSend() {
  if (outgoing_ && outgoing_->stream.is_open()) outgoing_->stream.close();
  outgoing_.reset();
}

void Session::Report(const std::string& name, uint64_t done, uint64_t total, bool outgoing, int& last_percent) {
  const double fraction = total == 0 ? 0.0 : static_cast<double>(done) / static_cast<double>(total);
  const int percent = static_cast<int>(fraction * 100.0);
  if (percent == last_percent) return;
  last_percent = percent;
  Notify(name, std::min(fraction, 0.99), outgoing, "");
}

void Session::Notify(const std::string& name, double fraction, bool outgoing, const std::string& path) {
  if (progress_) progress_(name, fraction, outgoing, path);
}

void Session::Deliver(Outbox& outbox) {
  if (!send_) return;
  for (auto& [label, bytes] : outbox) send_(label, bytes.data(), bytes.size());
}

void Session::SetReceiveDirectory(const fs::path& directory) {
  std::lock_guard lock(mutex_);
  receive_directory_ = directory;
}

bool Session::ExpectFile(uint32_t id, const fs::path& directory) {
  std::lock_guard lock(mutex_);
  if (id == 0 || stopped_ || active_.count(id) != 0 || refused_.count(id) != 0 ||
      expected_.size() >= kMaxExpectedFiles || expected_.count(id) != 0) {
    return false;
  }
  expected_.emplace(id, directory);
  return true;
}

bool Session::CancelSend() {
  std::vector<uint8_t> frame;
  {
    std::lock_guard lock(mutex_);
    if (!outgoing_) return false;
    frame = EncodeCancel(outgoing_->id, outgoing_->size);
    FinishSend(false, true);
  }
  if (send_) send_(kDataLabel, frame.data(), frame.size());
  return true;
}

void Session::CancelReceive(uint32_t id, int64_t now_ns) {
  uint64_t total = 0;
  {
    std::lock_guard lock(mutex_);
    if (auto it = active_.find(id); it != active_.end()) total = it->second.total;
  }
  const std::vector<uint8_t> frame = EncodeCancel(id, total);
  ReceiveChunk(frame.data(), frame.size(), now_ns);
}

void Session::Abort() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    if (outgoing_) {
      send_state_ = SendState::Failed;
      Notify(outgoing_->name, -1.0, true, "");
      CloseSend();
    }
    for (auto& [id, file] : active_) ReportReceive(id, file, 2);
  }
  Clear();
}

void Session::Clear() {
  std::lock_guard lock(mutex_);
  CloseSend();
  for (auto& [id, file] : active_) DiscardReceive(file);
  active_.clear();
  expected_.clear();
  refused_.clear();
}

SendProgress Session::Progress() const {
  std::lock_guard lock(mutex_);
  return SendProgress{send_id_, send_size_, send_acknowledged_, send_state_};
}

size_t Session::ActiveReceives() const {
  std::lock_guard lock(mutex_);
  return active_.size();
}

size_t Session::ExpectedFiles() const {
  std::lock_guard lock(mutex_);
  return expected_.size();
}

}  // namespace brennvale::file_transfer
