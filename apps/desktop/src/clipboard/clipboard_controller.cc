/*
 * Keeps the local clipboard in step with remote peers. HandleLocalUpdate polls the clipboard and
 * sends new text through SendTextToPeers, as raw or chunked messages, or to a browser session.
 * Text that arrives is checked, put into a one-entry queue and written later by
 * ProcessMainThreadWork. Three counters decide what is outdated: the sync generation (0 means
 * off), a clipboard epoch raised as the content changes, and an epoch per viewer. Queued data is
 * guarded by mutexes, while last_text_, pending_viewer_ and waiting_text_ have no lock, so the
 * methods that use them must run on one thread.
 */
#include "clipboard/clipboard_controller.h"

#include <tuple>
#include <utility>

#include "logging/app_logger.h"

namespace brennvale::clipboard {
namespace {

constexpr char kWebLabel[] = "web-clipboard";
constexpr char kTextLabel[] = "clipboard";
constexpr size_t kMaxWebFrameBytes = kMaxChunkMessageBytes;

std::string ChannelKey(const std::string& remote_id, bool viewer) {
  // The prefix keeps the two directions apart, so they don't share a partial transfer even for the
  // same id: 42 gives "host:42" and "controller:42".
  return (viewer ? "host:" : "controller:") + remote_id;
}

std::string WebHeader(WebClipboardType type, uint32_t request_id, uint32_t word3 = 0) {
  std::string out;
  AppendChunkHeader({static_cast<uint32_t>(type), request_id, word3, 0}, &out);
  return out;
}

}  // namespace

ClipboardController::ClipboardController(LocalClipboard& clipboard, ClipboardPeers& peers,
                                         std::function<Clock::time_point()> now)
    : clipboard_(clipboard), peers_(peers), now_(std::move(now)) {}

ClipboardController::~ClipboardController() { Shutdown(); }

// ---------------------------------------------------------------- lifecycle

void ClipboardController::ResetLocalState() {
  // change_count_ keeps its old value, which is ignored while this flag is false. The next poll
  // then only records what it finds and sends nothing.
  has_change_count_ = false;
  next_poll_ = {};
  last_text_.clear();
  pending_viewer_.clear();
  waiting_text_.reset();
  local_files_.clear();
  files_offered_ = false;
  file_target_.clear();
}

void ClipboardController::Start(bool sync_on) {
  ResetLocalState();
  // A fresh number on every start with sync on, so work queued under an earlier generation fails
  // its comparison.
  sync_generation_.store(sync_on ? ++generation_counter_ : 0);
  started_.store(true);
}

void ClipboardController::SetEnabled(bool on) {
  if (on == sync_on()) return;
  ResetLocalState();
  if (on) {
    sync_generation_.store(++generation_counter_);
    // Takes the present content as the baseline; since the state was just reset, it isn't sent to
    // peers.
    HandleLocalUpdate(1);
    return;
  }
  // Goes to 0 before the queue is emptied. Queueing compares the generation under queue_mutex_, so
  // a late text is either refused or removed below.
  sync_generation_.store(0);
  clipboard_epoch_.fetch_add(1);
  Completion done;
  std::deque<Read> reads;
  {
    std::lock_guard lock(queue_mutex_);
    pending_text_.reset();
    pending_text_valid_ = nullptr;
    held_text_.reset();
    done = std::move(pending_text_done_);
    pending_text_done_ = nullptr;
    reads.swap(clipboard_reads_);
    pending_file_offer_.reset();
  }
  // Called after the lock is released, because these callbacks send replies to peers and take
  // web_mutex_ on the way. false and nullopt both make a waiting browser request end as Failed.
  if (done) done(false);
  for (Read& read : reads) read(std::nullopt);
  EndWebWrites();
  ResetFileSessions();
}

void ClipboardController::SetDeviceEnabled(const std::string& device_id, bool enabled) {
  // Handles a copy made before the switch while the device is still off, so that only the other
  // peers get its text. The call at the end then sees the device as a target.
  if (enabled) HandleLocalUpdate(1);
  const std::vector<std::string> ids = peers_.SetDeviceClipboard(device_id, enabled);
  if (!enabled) {
    std::lock_guard lock(viewer_mutex_);
    for (const std::string& id : ids) {
      auto it = viewers_.find(id);
      if (it == viewers_.end()) continue;
      // Changed here at once instead of at the next RefreshViewers, so ViewerReady refuses the
      // device from now on. The raised epoch also invalidates text that is already queued.
      it->second.clipboard_enabled = false;
      it->second.exchange_active = false;
      ++it->second.epoch;
    }
  }
  for (const std::string& id : ids) {
    if (enabled) continue;
    if (pending_viewer_ == id) pending_viewer_.clear();
    if (file_target_ == id) file_target_.clear();
    DropPeerFiles(id);
  }
  if (enabled) HandleLocalUpdate(1);
}

void ClipboardController::Shutdown() {
  // Both values fall before the locks are taken: ReceiveWeb and the queueing methods check them
  // again under their mutex, so no session, text or read is added after its container was emptied.
  sync_generation_.store(0);
  started_.store(false);
  CloseFileSessions();
  pending_viewer_.clear();
  waiting_text_.reset();
  {
    std::lock_guard lock(web_mutex_);
    web_sessions_.clear();
  }
  Completion done;
  Validity valid;
  std::deque<Read> reads;
  {
    std::lock_guard lock(queue_mutex_);
    pending_text_.reset();
    held_text_.reset();
    done = std::move(pending_text_done_);
    valid = std::move(pending_text_valid_);
    pending_text_done_ = nullptr;
    pending_text_valid_ = nullptr;
    reads.swap(clipboard_reads_);
  }
  // Dropped without a call: their owners are going too.
}

// ---------------------------------------------------------------- sessions

void ClipboardController::RefreshViewers() {
  const std::vector<ClipboardPeers::Viewer> current = peers_.Viewers();
  std::lock_guard lock(viewer_mutex_);
  std::map<std::string, ViewerState> next;
  for (const ClipboardPeers::Viewer& v : current) {
    ViewerState state;
    // Carries the epoch and the last exchange state over; a viewer missing from the new list is
    // dropped with its state.
    if (auto it = viewers_.find(v.remote_id); it != viewers_.end()) state = it->second;
    const bool was_active = state.exchange_active;
    state.device_id = v.device_id;
    state.active = v.active;
    state.clipboard_enabled = v.clipboard_enabled;
    state.candidate = v.candidate;
    state.window = v.window;
    state.last_target = v.last_target;
    state.exchange_active = v.active && v.clipboard_enabled && v.candidate;
    // Text received for an exchange that ended is outdated.
    if (was_active && !state.exchange_active) ++state.epoch;
    next[v.remote_id] = state;
  }
  viewers_.swap(next);
}

bool ClipboardController::ViewerReady(const std::string& remote_id, uint64_t* epoch) {
  std::lock_guard lock(viewer_mutex_);
  auto it = viewers_.find(remote_id);
  if (it == viewers_.end()) return false;
  // Set even when the viewer isn't ready. Callers keep it and compare later, which exposes an
  // exchange that ended and began again in between: 3 at receipt and 4 at writing means the text
  // is dropped.
  if (epoch) *epoch = it->second.epoch;
  return it->second.active && it->second.clipboard_enabled && it->second.exchange_active;
}

std::optional<ClipboardController::ViewerState> ClipboardController::Viewer(const std::string& remote_id) {
  std::lock_guard lock(viewer_mutex_);
  auto it = viewers_.find(remote_id);
  if (it == viewers_.end()) return std::nullopt;
  return it->second;
}

bool ClipboardController::HasSyncTargets() {
  // Offered or published files keep every enabled session a target.
  const bool files = files_offered_ || published_file_offer_.has_value();
  {
    std::lock_guard lock(viewer_mutex_);
    for (const auto& [id, v] : viewers_) {
      // A window that last held the keyboard gets what is copied meanwhile
      // once it takes the keyboard again.
      const bool waiting = v.window && v.last_target;
      if (v.active && v.clipboard_enabled && (files || v.exchange_active || v.candidate || waiting)) return true;
    }
  }
  for (const std::string& id : peers_.ActiveControllers()) {
    if (peers_.IsActiveController(id)) return true;
  }
  return false;
}

// ---------------------------------------------------------------- local poll

void ClipboardController::HandleLocalUpdate(int force) {
  // force 0 keeps to the poll interval; 1 and 2 poll at once. 2 also counts the content as newly
  // copied on a clipboard without a change count, where a repeated copy can't be told otherwise.
  if (sync_generation_.load() == 0) return;
  RefreshViewers();
  if (!HasSyncTargets()) {
    // Forgetting the baseline means that what is copied while nobody listens isn't sent to a peer
    // that joins later; the first poll with a target only records it.
    if (has_change_count_) {
      has_change_count_ = false;
      last_text_.clear();
      pending_viewer_.clear();
      local_files_.clear();
      files_offered_ = false;
      file_target_.clear();
      OfferLocalFiles(true);  // withdraws what was offered
    }
    next_poll_ = {};
    return;
  }
  const Clock::time_point now = now_();
  if (force == 0 && now < next_poll_) return;
  const int64_t count = clipboard_.ChangeCount();
  // A count of 0 means the clipboard has none, so the content itself is read and compared, at the
  // other interval.
  if (count != 0) {
    next_poll_ = now + kPollInterval;
    if (has_change_count_ && count == change_count_) {
      if (files_offered_) {
        OfferLocalFiles(false);
      } else {
        RetryPendingViewer();
      }
      return;
    }
  } else {
    next_poll_ = now + kPollIntervalWithoutCount;
  }
  const bool had_baseline = has_change_count_;

  if (published_file_offer_) {
    // Our own placeholder is never offered back.
    if (clipboard_.ShowsFiles(published_file_offer_->promise)) {
      change_count_ = count;
      has_change_count_ = true;
      return;
    }
    // Something else was copied over the placeholder, so the remote files are given up and the new
    // content is handled as a local copy.
    ReleaseRemoteFiles();
    clipboard_epoch_.fetch_add(1);
  }
  std::optional<std::vector<std::string>> files = clipboard_.GetFiles(kMaxLocalFiles);
  if (!files) return;  // tried again at the next poll
  // A path without a UTF-8 form cannot be named in an offer.
  std::erase_if(*files, [](const std::string& path) { return !IsValidClipboardText(path, kMaxRawTextBytes); });
  if (!files->empty()) {
    // An equal non-zero count has already returned above, so this match only concerns clipboards
    // without a count: the same list is then taken as unchanged, unless force is 2. With a count,
    // copying the same files again makes a new offer.
    if (*files == local_files_ && has_change_count_ && count == change_count_ && !(force == 2 && count == 0)) {
      if (had_baseline) OfferLocalFiles(false);
      return;
    }
    change_count_ = count;
    has_change_count_ = true;
    if (had_baseline) clipboard_epoch_.fetch_add(1);
    local_files_ = std::move(*files);
    last_text_.clear();
    // Files found by the first poll are recorded but not offered.
    files_offered_ = had_baseline;
    pending_viewer_.clear();
    file_target_.clear();
    if (had_baseline) OfferLocalFiles(true);
    return;
  }
  if (!local_files_.empty()) {
    clipboard_epoch_.fetch_add(1);
    ClearLocalFiles();
  }

  if (!clipboard_.HasText()) {
    oversize_length_ = 0;
    change_count_ = count;
    has_change_count_ = true;
    if (!last_text_.empty()) {
      clipboard_epoch_.fetch_add(1);
      last_text_.clear();
      pending_viewer_.clear();
    }
    return;
  }
  std::optional<std::string> text = clipboard_.GetText();
  if (!text) {
    BV_LOG_WARN("Failed to read local clipboard text: {}", clipboard_.LastError());
    // change_count_ isn't stored yet, so the next poll doesn't take the short way out and reads
    // again.
    return;
  }
  const bool changed = count != 0 ? (!had_baseline || count != change_count_) : force == 2;
  change_count_ = count;
  has_change_count_ = true;
  if (text->size() > kMaxTextBytes) {
    // Without a change count each due poll gets here, and unless force is 2 a new length is the
    // only sign of a new copy; the remembered length prevents one notice per poll.
    if (had_baseline && (changed || text->size() != oversize_length_)) {
      clipboard_epoch_.fetch_add(1);
      ReportTextError("", text->size(), kMaxTextBytes);
    }
    oversize_length_ = text->size();
    last_text_.clear();
    pending_viewer_.clear();
    return;
  }
  oversize_length_ = 0;
  bool retry = false;
  if (changed) {
    std::lock_guard lock(notice_mutex_);
    // Copying the same text again repeats a failed send. Say the failure under epoch 7 was
    // reported and the count then goes from 41 to 42: the text equals last_text_, but epoch 7
    // still matches, so it is sent again under epoch 8.
    retry = text_reported_ && reported_epoch_ == clipboard_epoch_.load();
  }
  if (*text == last_text_ && !retry) {
    RetryPendingViewer();
    return;
  }
  last_text_ = std::move(*text);
  pending_viewer_.clear();
  if (had_baseline) {
    // Raised before sending so that a failure is reported under the epoch of this copy.
    clipboard_epoch_.fetch_add(1);
    if (!last_text_.empty()) SendTextToPeers(last_text_);
  }
}

// ---------------------------------------------------------------- sending

void ClipboardController::SendTextToPeers(const std::string& text) {
  std::vector<std::pair<std::string, ViewerState>> viewers;
  {
    std::lock_guard lock(viewer_mutex_);
    viewers.assign(viewers_.begin(), viewers_.end());
  }
  for (const auto& [id, v] : viewers) {
    if (!v.active || !v.clipboard_enabled) continue;
    if (v.exchange_active) {
      if (SendToViewer(id, text) != 0) ReportTextError(id, text.size(), 0);
    } else if (v.Waiting()) {
      // Only one id is kept, so the last waiting viewer in map order wins. RetryPendingViewer
      // sends last_text_ to it once its exchange is active.
      pending_viewer_ = id;
      BV_LOG_INFO("Clipboard text waits for the stream window of {} to take the keyboard", id);
    }
  }
  for (const std::string& id : peers_.ActiveControllers()) {
    if (peers_.IsActiveController(id) && SendToController(id, text) != 0) ReportTextError(id, text.size(), 0);
  }
}

int ClipboardController::SendToViewer(const std::string& remote_id, const std::string& text) {
  return SendTextToPeer(remote_id, true, text,
                        [&](std::string_view bytes) { return peers_.SendToViewerPeer(remote_id, bytes); });
}

int ClipboardController::SendToController(const std::string& id, const std::string& text) {
  std::shared_ptr<WebSession> web;
  {
    std::lock_guard lock(web_mutex_);
    if (auto it = web_sessions_.find(id); it != web_sessions_.end()) web = it->second;
  }
  if (web) return PushToBrowser(id, text, web);
  return SendTextToPeer(id, false, text,
                        [&](std::string_view bytes) { return peers_.SendControllerData(id, bytes, kTextLabel); });
}

int ClipboardController::SendTextToPeer(const std::string& remote_id, bool viewer, const std::string& text,
                                        const std::function<int(std::string_view)>& sender) {
  if (!peers_.HasHandler(remote_id, viewer)) return -1;
  if (text.size() > kMaxTextBytes) {
    // Returns 0 although nothing was sent: the notice with the true limit is already made, and -1
    // would make the caller report a failed send and keep a pending viewer for a retry.
    ReportTextError("", text.size(), kMaxTextBytes);
    return 0;
  }
  if (text.size() > kMaxRawTextBytes) {
    if (!peers_.SupportsChunks(remote_id, viewer)) {
      ReportTextError(remote_id, text.size(), kMaxRawTextBytes);
      return 0;
    }
    // Checked before the first chunk, so bad text never leaves a half-sent transfer behind.
    if (!IsValidClipboardText(text, kMaxTextBytes)) return -1;
    for (const std::string& chunk : BuildTextChunks(text, kTextChunkKind, 0)) {
      if (!peers_.HasHandler(remote_id, viewer) || sender(chunk) != 0) return -1;
    }
    return 0;
  }
  return sender(text) == 0 ? 0 : -1;
}

void ClipboardController::RetryPendingViewer() {
  if (pending_viewer_.empty()) return;
  std::optional<ViewerState> state;
  {
    std::lock_guard lock(viewer_mutex_);
    if (auto it = viewers_.find(pending_viewer_); it != viewers_.end()) state = it->second;
  }
  if (!state || !state->Waiting()) {
    pending_viewer_.clear();
    return;
  }
  if (!state->exchange_active) return;
  if (SendToViewer(pending_viewer_, last_text_) == 0) {
    pending_viewer_.clear();
  } else {
    // The id is kept, so the next unchanged poll tries again, while the notice is made once per
    // epoch.
    ReportTextError(pending_viewer_, last_text_.size(), 0);
  }
}

// ---------------------------------------------------------------- receiving

ClipboardController::Received ClipboardController::ReceiveOnChannel(const std::string& key, const void* handler,
                                                                    std::span<const uint8_t> bytes,
                                                                    uint64_t generation, uint64_t epoch) {
  std::lock_guard lock(channels_mutex_);
  auto it = channels_.find(key);
  if (bytes.empty() || bytes.size() > kMaxRawTextBytes) {
    if (it != channels_.end()) it->second->incoming.Reset();
    return {};
  }
  if (it == channels_.end()) it = channels_.emplace(key, std::make_shared<ChannelPeer>()).first;
  ChannelPeer& entry = *it->second;
  // A new connection, a sync restart or a new viewer epoch starts over: chunks from before and
  // after must not form one text.
  if (entry.handler != handler || entry.generation != generation || entry.session_epoch != epoch) {
    entry.incoming.Reset();
    entry.handler = handler;
    entry.generation = generation;
    entry.session_epoch = epoch;
  }
  Received out{std::nullopt, it->second};
  if (IsChunkMessage(bytes)) {
    out.text = entry.incoming.Append(bytes, kMaxTextBytes);
    return out;
  }
  entry.incoming.Reset();
  // Raw text passes the same check as chunked text: no NUL, well-formed UTF-8.
  const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (IsValidClipboardText(raw, kMaxRawTextBytes)) out.text = std::string(raw);
  return out;
}

void ClipboardController::ReceiveNativeText(std::span<const uint8_t> bytes, const std::string& remote_id,
                                            const void* handler, bool viewer) {
  // Read once at the start and compared again at queueing, so switching sync off and on during
  // this call discards the text.
  const uint64_t generation = sync_generation_.load();
  if (generation == 0 || bytes.data() == nullptr) return;
  uint64_t epoch = 0;
  bool hold = false;
  if (viewer && !ViewerReady(remote_id, &epoch)) {
    // The host's copy waits for the window that took the keyboard last.
    const std::optional<ViewerState> state = Viewer(remote_id);
    hold = state && state->Waiting();
    if (!hold) return;
  } else if (!viewer && !peers_.IsActiveController(remote_id)) {
    return;
  }
  Received received = ReceiveOnChannel(ChannelKey(remote_id, viewer), handler, bytes, generation, epoch);
  if (!received.text) return;
  if (hold) {
    {
      std::lock_guard lock(queue_mutex_);
      if (generation != sync_generation_.load() || !started_.load()) return;
      held_text_ = std::move(*received.text);
      held_text_peer_ = remote_id;
      held_text_generation_ = generation;
    }
    BV_LOG_INFO("Clipboard text from {} waits for its stream window to take the keyboard", remote_id);
    return;
  }
  std::weak_ptr<ChannelPeer> entry = received.entry;
  Validity validity = [this, entry, remote_id, viewer, epoch] {
    // ForgetPeer erases a controller's channel entry; the weak pointer then expires and text still
    // in the queue is dropped.
    if (entry.expired()) return false;
    if (!viewer) return peers_.IsActiveController(remote_id);
    uint64_t now_epoch = 0;
    return ViewerReady(remote_id, &now_epoch) && now_epoch == epoch;
  };
  // For a controller the peer stays empty, since TryQueueRemoteText takes a non-empty peer for a
  // viewer; the validity check covers it instead.
  TryQueueRemoteText(generation, std::move(*received.text), viewer ? remote_id : std::string(), nullptr,
                     std::move(validity));
}

void ClipboardController::ForgetPeer(const std::string& remote_id) {
  {
    std::lock_guard lock(channels_mutex_);
    channels_.erase(ChannelKey(remote_id, false));
  }
  RemoveWebSession(remote_id);
  std::shared_ptr<FileSession> gone;
  {
    std::lock_guard lock(files_mutex_);
    auto it = file_sessions_.find(remote_id);
    if (it != file_sessions_.end() && !it->second->controller_side) {
      gone = std::move(it->second);
      file_sessions_.erase(it);
    }
  }
  if (gone) gone->transfer->Stop();  // outside the lock: it joins the worker
}

bool ClipboardController::TryQueueRemoteText(uint64_t generation, std::string text, const std::string& peer,
                                             Completion completion, Validity validity) {
  // Empty text is accepted only with a completion: a browser's WriteEmpty has to reach the
  // clipboard, while other empty text has nothing to write. On false the completion hasn't been
  // called, so that is left to the caller.
  if (generation == 0 || !started_.load() || (text.empty() && !completion)) return false;
  uint64_t epoch = 0;
  if (!peer.empty() && !ViewerReady(peer, &epoch)) return false;
  Completion replaced;
  {
    std::lock_guard lock(queue_mutex_);
    if (generation != sync_generation_.load() || !started_.load()) return false;
    if (!peer.empty()) {
      uint64_t now_epoch = 0;
      // Checked again because the exchange may have ended while waiting for the lock. ViewerReady
      // takes viewer_mutex_ under queue_mutex_, so code must not take the two in reverse order.
      if (!ViewerReady(peer, &now_epoch) || now_epoch != epoch) return false;
    }
    pending_text_ = std::move(text);
    pending_text_peer_ = peer;
    pending_text_epoch_ = epoch;
    pending_text_valid_ = std::move(validity);
    // Only the newest text is written. The one it replaces gets its completion with false, after
    // the lock is released.
    replaced = std::move(pending_text_done_);
    pending_text_done_ = std::move(completion);
  }
  if (replaced) replaced(false);
  return true;
}

// ---------------------------------------------------------------- main thread work

void ClipboardController::ProcessMainThreadWork() {
  if (sync_generation_.load() == 0) return;
  // Writes come before reads, so a read queued along with a write sees its result. Held text comes
  // after pending text: a pending write raises the clipboard epoch, which drops a text already
  // waiting from an earlier call.
  ApplyPendingRemoteText();
  ApplyHeldRemoteText();
  ApplyPendingFiles();
  std::deque<Read> reads;
  {
    std::lock_guard lock(queue_mutex_);
    reads.swap(clipboard_reads_);
  }
  if (reads.empty()) return;
  std::optional<std::string> text;
  if (!clipboard_.HasText()) {
    // No text on the clipboard is answered as empty, a failed read as nullopt; the browser gets
    // ReadEmpty for one and Failed for the other.
    text = std::string();
  } else {
    text = clipboard_.GetText();
    if (!text) BV_LOG_WARN("Failed to read local clipboard text: {}", clipboard_.LastError());
  }
  for (Read& read : reads) read(text);
}

void ClipboardController::ApplyPendingRemoteText() {
  std::optional<std::string> text;
  std::string peer;
  uint64_t epoch = 0;
  Completion done;
  Validity valid;
  {
    std::lock_guard lock(queue_mutex_);
    text = std::move(pending_text_);
    pending_text_.reset();
    peer = std::move(pending_text_peer_);
    pending_text_peer_.clear();
    epoch = pending_text_epoch_;
    done = std::move(pending_text_done_);
    pending_text_done_ = nullptr;
    valid = std::move(pending_text_valid_);
    pending_text_valid_ = nullptr;
  }
  if (!text && !done) return;
  const auto finish = [&](bool ok) {
    if (done) done(ok);
  };
  if (!peer.empty()) {
    uint64_t now_epoch = 0;
    if (!ViewerReady(peer, &now_epoch) || now_epoch != epoch) return finish(false);
  }
  if (text && (!valid || valid())) return finish(SetLocalTextWithoutSync(*text));
  finish(false);
}

void ClipboardController::ApplyHeldRemoteText() {
  {
    std::lock_guard lock(queue_mutex_);
    if (held_text_ && held_text_generation_ == sync_generation_.load()) {
      waiting_text_ = std::move(held_text_);
      waiting_text_peer_ = std::move(held_text_peer_);
      // Stamped when the text moves here; a later local copy raises clipboard_epoch_, and the text
      // is then dropped below. With a stamp of 5 and an epoch of 6 it is discarded.
      waiting_text_epoch_ = clipboard_epoch_.load();
    }
    held_text_.reset();
    held_text_peer_.clear();
  }
  if (!waiting_text_) return;
  // The host copied after this side: its text wins over a local one that
  // still waits for the window.
  if (pending_viewer_ == waiting_text_peer_ && waiting_text_epoch_ == clipboard_epoch_.load()) pending_viewer_.clear();
  const std::optional<ViewerState> state = Viewer(waiting_text_peer_);
  // Dropped when the window went, another took the keyboard or this side
  // copied afterwards.
  if (!state || !state->Waiting() || waiting_text_epoch_ != clipboard_epoch_.load()) {
    waiting_text_.reset();
    return;
  }
  // The window doesn't have the keyboard yet; the text stays for the next call.
  if (!state->exchange_active) return;
  const std::string text = std::move(*waiting_text_);
  waiting_text_.reset();
  SetLocalTextWithoutSync(text);
}

bool ClipboardController::SetLocalTextWithoutSync(const std::string& text, bool secret) {
  ReleaseRemoteFiles();
  if (!(secret ? clipboard_.SetSecretText(text) : clipboard_.SetText(text))) {
    BV_LOG_ERROR("Failed to write clipboard text: {}", clipboard_.LastError());
    return false;
  }
  // The next poll reads this text back as last_text_ and sends nothing.
  last_text_ = text;
  // Outdates text that still waits and lets the next failure be reported.
  clipboard_epoch_.fetch_add(1);
  ClearLocalFiles();
  pending_viewer_.clear();
  return true;
}

void ClipboardController::ClearLocalFiles() {
  local_files_.clear();
  files_offered_ = false;
  file_target_.clear();
  OfferLocalFiles(true);
}

// ---------------------------------------------------------------- notices

void ClipboardController::ReportTextError(const std::string& peer_id, uint64_t bytes, uint64_t limit) {
  const uint64_t epoch = clipboard_epoch_.load();
  std::lock_guard lock(notice_mutex_);
  // One notice per clipboard epoch: if a text fails for three peers under epoch 7, the first
  // failure is kept and the other two are dropped. Callers pass a limit of 0 when sending failed
  // for a reason other than size.
  if (text_reported_ && reported_epoch_ == epoch) return;
  reported_epoch_ = epoch;
  text_reported_ = true;
  BV_LOG_WARN("Clipboard text not sent: bytes={}, limit={}", bytes, limit);
  ClipboardNotice notice;
  notice.id = notice_counter_.fetch_add(1) + 1;
  notice.state = 2;
  notice.created = notice.updated = now_();
  notice.text_detail = ClipboardNotice::TextDetail{peer_id, bytes, limit};
  text_notice_ = std::move(notice);
}

std::optional<ClipboardNotice> ClipboardController::TakeNotification() {
  std::lock_guard lock(notice_mutex_);
  // A text notice hides a file notice until it is acknowledged.
  return text_notice_ ? text_notice_ : file_notice_;
}

void ClipboardController::AcknowledgeNotification(uint64_t id) {
  std::lock_guard lock(notice_mutex_);
  // Only a matching id clears a notice; if a newer one has replaced it meanwhile, that one stays.
  if (text_notice_ && text_notice_->id == id) {
    text_notice_.reset();
  } else if (file_notice_ && file_notice_->id == id) {
    file_notice_.reset();
    acknowledged_file_notice_ = id;
    file_notice_session_.reset();
  }
}

// ---------------------------------------------------------------- browser clipboard

bool ClipboardController::QueueClipboardRead(uint64_t generation, Read read) {
  std::lock_guard lock(queue_mutex_);
  if (generation != sync_generation_.load() || !started_.load() || clipboard_reads_.size() >= kMaxQueuedReads) {
    return false;
  }
  clipboard_reads_.push_back(std::move(read));
  return true;
}

bool ClipboardController::IsWebSessionCurrent(const std::string& remote_id,
                                              const std::shared_ptr<WebSession>& session) {
  if (!session || !started_.load() || !peers_.IsActiveController(remote_id)) return false;
  if (!peers_.IsCurrentControllerHandler(remote_id, session->handler)) return false;
  std::lock_guard lock(web_mutex_);
  auto it = web_sessions_.find(remote_id);
  // Compared by pointer, because a second Hello puts a new session under the same id and answers
  // for the old one must not reach it.
  return it != web_sessions_.end() && it->second == session;
}

void ClipboardController::RemoveWebSession(const std::string& remote_id) {
  std::lock_guard lock(web_mutex_);
  web_sessions_.erase(remote_id);
}

void ClipboardController::SendWeb(const std::string& remote_id, const std::shared_ptr<WebSession>& session,
                                  WebClipboardType type, uint32_t request_id) {
  if (!IsWebSessionCurrent(remote_id, session)) return;
  const std::string frame = WebHeader(type, request_id);
  peers_.SendControllerData(remote_id, frame, kWebLabel);
}

void ClipboardController::ReceiveWeb(std::span<const uint8_t> bytes, const std::string& remote_id,
                                     const void* handler) {
  // The lower size limit has to be checked before ReadChunkHeader, whose result is dereferenced
  // without a test.
  if (!started_.load() || !peers_.IsActiveController(remote_id) || bytes.size() < kChunkHeaderBytes ||
      bytes.size() > kMaxWebFrameBytes || !peers_.IsCurrentControllerHandler(remote_id, handler)) {
    return;
  }
  const ChunkHeader header = *ReadChunkHeader(bytes);
  const uint64_t snapshot = sync_generation_.load();
  const auto type = static_cast<WebClipboardType>(header.kind);

  if (bytes.size() == kChunkHeaderBytes && type == WebClipboardType::Hello && header.id == 0 && header.total == 1 &&
      header.offset == 0) {
    auto session = std::make_shared<WebSession>();
    session->handler = handler;
    {
      std::lock_guard lock(web_mutex_);
      if (!started_.load()) return;
      web_sessions_[remote_id] = session;
    }
    if (!IsWebSessionCurrent(remote_id, session)) return;
    const std::string reply = WebHeader(WebClipboardType::HelloReply, 0, 1);
    // Until this is set, Read, WriteEmpty and Chunk messages are ignored and PushToBrowser skips
    // the session.
    if (peers_.SendControllerData(remote_id, reply, kWebLabel) == 0) session->ready.store(true);
    return;
  }

  std::shared_ptr<WebSession> session;
  std::optional<std::string> completed;
  {
    std::lock_guard lock(web_mutex_);
    auto it = web_sessions_.find(remote_id);
    if (it == web_sessions_.end() || it->second->handler != handler) return;
    session = it->second;
    switch (type) {
      case WebClipboardType::Read:
      case WebClipboardType::WriteEmpty:
        // Id 0 isn't a request: PushToBrowser uses it for text the browser didn't ask for.
        if (bytes.size() != kChunkHeaderBytes || !session->ready.load() || header.id == 0) return;
        break;
      case WebClipboardType::Chunk:
        if (!session->ready.load() || header.id == 0) return;
        // Checked under web_mutex_, which EndWebWrites also takes after the generation went to 0,
        // so no partial write is left over once sync is off.
        if (snapshot != 0 && snapshot == sync_generation_.load()) {
          completed = session->incoming.Append(bytes, kMaxRawTextBytes);
        }
        break;
      default:
        return;
    }
  }
  const uint32_t request_id = header.id;
  if (snapshot == 0 || snapshot != sync_generation_.load()) {
    // One Failed per write is enough: of chunks at offsets 0, 1000 and 2000 only the first is
    // answered.
    if (type == WebClipboardType::Chunk && header.offset != 0) return;
    SendWeb(remote_id, session, WebClipboardType::Failed, request_id);
    return;
  }
  if (type == WebClipboardType::Read) {
    const bool queued = QueueClipboardRead(snapshot, [this, remote_id, session, request_id](
                                                         const std::optional<std::string>& text) {
      AnswerRead(remote_id, session, request_id, text);
    });
    if (!queued) SendWeb(remote_id, session, WebClipboardType::Failed, request_id);
    return;
  }
  // More chunks are to come. WriteEmpty has no text to complete and goes on with an empty string.
  if (type == WebClipboardType::Chunk && !completed) return;
  Completion done = [this, remote_id, session, request_id](bool written) {
    SendWeb(remote_id, session, written ? WebClipboardType::WriteDone : WebClipboardType::Failed, request_id);
  };
  Validity validity = [this, remote_id, session] { return IsWebSessionCurrent(remote_id, session); };
  std::string text = completed ? std::move(*completed) : std::string();
  if (!TryQueueRemoteText(snapshot, std::move(text), "", done, std::move(validity))) done(false);
}

void ClipboardController::AnswerRead(const std::string& remote_id, const std::shared_ptr<WebSession>& session,
                                     uint32_t request_id, const std::optional<std::string>& text) {
  if (!text) return SendWeb(remote_id, session, WebClipboardType::Failed, request_id);
  if (text->empty()) return SendWeb(remote_id, session, WebClipboardType::ReadEmpty, request_id);
  if (!IsValidClipboardText(*text, kMaxRawTextBytes)) {
    return SendWeb(remote_id, session, WebClipboardType::Failed, request_id);
  }
  for (const std::string& chunk : BuildTextChunks(*text, kTextChunkKind, request_id)) {
    if (!IsWebSessionCurrent(remote_id, session) || peers_.SendControllerData(remote_id, chunk, kWebLabel) != 0) {
      // The chunks sent so far are useless alone; Failed with the same request id ends them. If
      // the session is no longer current, SendWeb sends nothing.
      return SendWeb(remote_id, session, WebClipboardType::Failed, request_id);
    }
  }
}

int ClipboardController::PushToBrowser(const std::string& remote_id, const std::string& text,
                                       const std::shared_ptr<WebSession>& session) {
  if (text.size() > kMaxRawTextBytes) {
    ReportTextError(remote_id, text.size(), kMaxRawTextBytes);
    return 0;
  }
  // Not counted as a failure: the Hello exchange isn't complete, so no notice is made.
  if (!session->ready.load()) return 0;
  if (!IsValidClipboardText(text, kMaxRawTextBytes)) return -1;
  for (const std::string& chunk : BuildTextChunks(text, kTextChunkKind, 0)) {
    if (!IsWebSessionCurrent(remote_id, session) || peers_.SendControllerData(remote_id, chunk, kWebLabel) != 0) {
      return -1;
    }
  }
  return 0;
}

void ClipboardController::EndWebWrites() {
  std::vector<std::tuple<std::string, std::shared_ptr<WebSession>, uint32_t>> ended;
  {
    std::lock_guard lock(web_mutex_);
    for (auto& [id, session] : web_sessions_) {
      // The transfer id is read before Reset, so the browser can be told which write failed.
      if (session->incoming.received() != 0) ended.emplace_back(id, session, session->incoming.transfer_id());
      session->incoming.Reset();
    }
  }
  // SendWeb takes web_mutex_ itself, so it has to run after the lock above is released.
  for (const auto& [id, session, transfer_id] : ended) SendWeb(id, session, WebClipboardType::Failed, transfer_id);
}

}  // namespace brennvale::clipboard
