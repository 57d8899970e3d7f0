// The file side of the clipboard controller: one file session per peer that
// takes clipboard files, the offers of the local file list, the remote
// offers put on the local clipboard and the file notice.
#include <utility>

#include "clipboard/clipboard_controller.h"
#include "logging/app_logger.h"

namespace brennvale::clipboard {
namespace {

// Compares the control blocks rather than the objects, so it still tells two sessions apart after
// both have ended, when lock() would give null for each. Two empty pointers count as the same
// owner.
template <typename T>
bool SameOwner(const std::weak_ptr<T>& a, const std::weak_ptr<T>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

// MakeTransfer copies these options when a session is made, so a session that already exists keeps
// the ones it started with.
void ClipboardController::SetFileTransferOptions(ClipboardFileTransfer::Options options) {
  std::lock_guard lock(files_mutex_);
  transfer_options_ = std::move(options);
}

bool ClipboardController::HasFileSession(const std::string& peer_id) {
  std::lock_guard lock(files_mutex_);
  return file_sessions_.count(peer_id) != 0;
}

bool ClipboardController::HasPendingFileOffer() {
  std::lock_guard lock(queue_mutex_);
  return pending_file_offer_.has_value();
}

// The gate that the callbacks, the main-thread work and the offers pass before they act for a
// peer. It takes files_mutex_ itself, so the callers here hold that mutex neither before nor
// during the call.
bool ClipboardController::IsFileSessionCurrent(const std::string& peer_id,
                                               const std::shared_ptr<FileSession>& session) {
  if (!session || !started_.load()) return false;
  // Holding the handler for the whole comparison means its address cannot be reused meanwhile.
  // Once the old handler is gone this gives null, so a successor made at the same address does not
  // pass for it.
  const std::shared_ptr<const void> own = session->handler.lock();
  if (!own) return false;
  const ClipboardPeers::FilePeer current = peers_.CurrentFilePeer(peer_id);
  if (current.handler != own || current.controller_side != session->controller_side) {
    return false;
  }
  if (!session->controller_side && !peers_.IsActiveController(peer_id)) return false;
  // The map must hold this very object: a session that was replaced under the same peer id is no
  // longer current, even while somebody still holds it.
  std::lock_guard lock(files_mutex_);
  auto it = file_sessions_.find(peer_id);
  return it != file_sessions_.end() && it->second == session;
}

// ---------------------------------------------------------------- sessions

void ClipboardController::SetFileSupport(const std::string& peer_id, const void* handler, bool supported) {
  // Adds, replaces or removes the peer's session. The report counts only if its handler is the
  // peer's current one, so a late report of a replaced connection can neither create nor remove a
  // session.
  if (!started_.load()) return;
  const ClipboardPeers::FilePeer current = peers_.CurrentFilePeer(peer_id);
  if (current.handler == nullptr || current.handler.get() != handler) return;
  std::shared_ptr<FileSession> old;
  {
    std::lock_guard lock(files_mutex_);
    // Checked again under the lock because started_ may have turned false during the peer lookup,
    // and a stopped controller must not gain a session.
    if (!started_.load()) return;
    auto it = file_sessions_.find(peer_id);
    if (!supported) {
      if (it == file_sessions_.end()) return;
      old = std::move(it->second);
      file_sessions_.erase(it);
    } else {
      // A repeated report from the same living handler keeps the session and its running
      // transfers. If the old handler has expired, lock() gives null and never equals the non-null
      // handler, so a successor at the same address gets a fresh session.
      if (it != file_sessions_.end() && it->second->handler.lock().get() == handler) return;
      auto fresh = std::make_shared<FileSession>();
      fresh->handler = current.handler;
      fresh->controller_side = current.controller_side;
      // The session owns the transfer while the transfer's callbacks hold the session weakly, so
      // the two do not keep each other alive. MakeTransfer reads transfer_options_ and relies on
      // files_mutex_ being held here.
      fresh->transfer = MakeTransfer(peer_id, fresh);
      if (it != file_sessions_.end()) old = std::move(it->second);
      file_sessions_[peer_id] = std::move(fresh);
    }
  }
  // Stopped after the lock is released, since the transfer's callbacks take files_mutex_ through
  // IsFileSessionCurrent.
  if (old) old->transfer->Stop();
}

// Ties a transfer to one session rather than to the peer id: after a replacement the old callbacks
// fail the session check. They capture this as a plain pointer, so the controller must outlive its
// transfers.
std::unique_ptr<ClipboardFileTransfer> ClipboardController::MakeTransfer(const std::string& peer_id,
                                                                         const std::weak_ptr<FileSession>& session) {
  ClipboardFileTransfer::Callbacks callbacks;
  callbacks.send = [this, peer_id, session](const std::string& message) {
    return SendFileMessage(peer_id, session, message);
  };
  callbacks.current_epoch = [this, peer_id, session] { return FileEpoch(peer_id, session); };
  callbacks.offer_received = [this, peer_id, session](std::shared_ptr<ClipboardFilePromise> promise, uint64_t epoch,
                                                      uint32_t offer_id) {
    TakeRemoteOffer(peer_id, session, std::move(promise), epoch, offer_id);
  };
  // The receive notice: each offer gets a notice id of its own.
  struct Reported {
    // Starts at 0, so the first progress with a nonzero offer id draws a notice id. Progress for
    // offer 0 would keep notice id 0, which the comparison with acknowledged_file_notice_ drops.
    uint32_t offer_id = 0;
    uint64_t notice_id = 0;
  };
  // The state sits behind a shared pointer because a lambda's captures are const when it is
  // called, and because copies of the callback must agree on the notice id.
  callbacks.progress = [this, session, reported = std::make_shared<Reported>()](
                           const ClipboardFileTransfer::ReceiveProgress& progress) {
    if (progress.offer_id != reported->offer_id) {
      reported->offer_id = progress.offer_id;
      reported->notice_id = notice_counter_.fetch_add(1) + 1;
    }
    const uint64_t id = reported->notice_id;
    std::lock_guard lock(notice_mutex_);
    // Notice ids grow, so late progress cannot bring back an older notice. With 3 acknowledged and
    // notice 5 showing, reports for 3 and 4 are dropped, 5 is updated and 6 replaces it.
    if (id <= acknowledged_file_notice_ || (file_notice_ && id < file_notice_->id)) return;
    const auto now = now_();
    if (!file_notice_ || file_notice_->id != id) {
      file_notice_ = ClipboardNotice{};
      file_notice_->id = id;
      file_notice_->created = file_notice_->updated = now;
    } else if (file_notice_->state != progress.result) {
      // Moves only when the state changes; plain byte progress leaves the time as it was.
      file_notice_->updated = now;
    }
    ClipboardNotice& notice = *file_notice_;
    notice.offer_id = progress.offer_id;
    notice.file_count = progress.file_count;
    notice.files_done = progress.files_done;
    notice.total_bytes = progress.total_bytes;
    notice.bytes_done = progress.bytes_done;
    notice.file_name = progress.current_name;
    notice.state = progress.result;
    file_notice_session_ = session;
  };
  ClipboardFileTransfer::Options options = transfer_options_;
  return std::make_unique<ClipboardFileTransfer>(std::move(callbacks), std::move(options));
}

void ClipboardController::ReceiveFileMessage(std::span<const uint8_t> bytes, const std::string& peer_id,
                                             const void* handler) {
  // Read before any other check and compared again just before the message is queued. If the
  // generation changes in between, the message is dropped instead of reaching a transfer that has
  // moved on. Generation 0 takes no messages.
  const uint64_t generation = sync_generation_.load();
  if (generation == 0 || bytes.data() == nullptr) return;
  std::shared_ptr<FileSession> session;
  {
    std::lock_guard lock(files_mutex_);
    if (auto it = file_sessions_.find(peer_id); it != file_sessions_.end()) session = it->second;
  }
  if (!IsFileSessionCurrent(peer_id, session) || session->handler.lock().get() != handler) return;
  if (session->controller_side) {
    const std::optional<ViewerState> viewer = Viewer(peer_id);
    if (!viewer || !viewer->active) return;
  }
  std::lock_guard lock(files_mutex_);
  if (generation == sync_generation_.load()) session->transfer->Enqueue(bytes.data(), bytes.size());
}

// Control messages still go out when sync is off, and on the controller side also when the viewer
// is inactive or its clipboard is disabled. The session must be current in either case, and on the
// controller side the viewer must still exist.
bool ClipboardController::SendFileMessage(const std::string& peer_id, const std::weak_ptr<FileSession>& weak,
                                          const std::string& message) {
  const bool control = IsControlFileMessage(message);
  if (!sync_on() && !control) return false;
  const std::shared_ptr<FileSession> session = weak.lock();
  if (!IsFileSessionCurrent(peer_id, session)) return false;
  if (session->controller_side) {
    const std::optional<ViewerState> viewer = Viewer(peer_id);
    if (!viewer || !((viewer->active && viewer->clipboard_enabled) || control)) return false;
  }
  return peers_.SendFileData(peer_id, session->controller_side, message) == 0;
}

// No epoch means that the session may not exchange files now: it ended, sync is off or its viewer
// is not ready.
std::optional<uint64_t> ClipboardController::FileEpoch(const std::string& peer_id,
                                                       const std::weak_ptr<FileSession>& weak) {
  const std::shared_ptr<FileSession> session = weak.lock();
  if (!IsFileSessionCurrent(peer_id, session) || !sync_on()) return std::nullopt;
  if (session->controller_side && !ViewerReady(peer_id, nullptr)) return std::nullopt;
  return clipboard_epoch_.load();
}

// ---------------------------------------------------------------- remote offers

void ClipboardController::TakeRemoteOffer(const std::string& peer_id, const std::weak_ptr<FileSession>& weak,
                                          std::shared_ptr<ClipboardFilePromise> promise, uint64_t epoch,
                                          uint32_t offer_id) {
  const std::shared_ptr<FileSession> session = weak.lock();
  if (!IsFileSessionCurrent(peer_id, session)) return promise->Close();
  // A paste asks for the files; by then the offer must still be the newest.
  promise->SetRequestHandler([weak, offer_id, weak_promise = std::weak_ptr<ClipboardFilePromise>(promise)] {
    // The promise owns this handler, so it refers to the promise weakly; a strong reference would
    // keep the promise alive through itself.
    const std::shared_ptr<FileSession> s = weak.lock();
    if (s && s->transfer->incoming_offer() == offer_id && s->transfer->EpochCurrent()) {
      s->transfer->AcceptOffer(offer_id);
    } else if (const std::shared_ptr<ClipboardFilePromise> p = weak_promise.lock()) {
      p->Close();
    }
  });
  std::optional<RemoteFileOffer> replaced;
  bool kept = false;
  {
    std::lock_guard lock(queue_mutex_);
    // Checked under queue_mutex_ because sync, the epoch or the newest offer may have changed
    // since the callback began. There is one waiting slot for all peers, so an accepted offer
    // pushes out the one before it, whoever sent it.
    if (sync_on() && session->transfer->incoming_offer() == offer_id && session->transfer->EpochCurrent()) {
      replaced = std::move(pending_file_offer_);
      pending_file_offer_ = RemoteFileOffer{peer_id, session, promise, epoch, offer_id};
      kept = true;
    }
  }
  if (replaced) Decline(*replaced);
  if (!kept) promise->Close();
}

void ClipboardController::Decline(const RemoteFileOffer& offer) {
  if (const std::shared_ptr<FileSession> session = offer.session.lock()) session->transfer->DeclineOffer(offer.offer_id);
}

void ClipboardController::ApplyPendingFiles() {
  // published_file_offer_ is used without a lock in this class, so the functions that touch it
  // must not run at the same time. Files whose paste was closed or whose session ended are
  // withdrawn even when no new offer waits.
  if (published_file_offer_ &&
      (!published_file_offer_->promise->IsOpen() ||
       !IsFileSessionCurrent(published_file_offer_->peer_id, published_file_offer_->session.lock()))) {
    ReleaseRemoteFiles();
  }
  std::optional<RemoteFileOffer> offer;
  {
    std::lock_guard lock(queue_mutex_);
    offer = std::move(pending_file_offer_);
    // A moved-from optional still holds a value, so without the reset HasPendingFileOffer would go
    // on returning true.
    pending_file_offer_.reset();
  }
  if (!offer) return;
  // A local copy made after the offer arrived moves the epoch first.
  HandleLocalUpdate(1);
  const std::shared_ptr<FileSession> session = offer->session.lock();
  if (!IsFileSessionCurrent(offer->peer_id, session)) {
    BV_LOG_INFO("Clipboard file offer of {} declined: its session ended", offer->peer_id);
    return Decline(*offer);
  }
  if (session->controller_side) {
    const std::optional<ViewerState> v = Viewer(offer->peer_id);
    if (!v || !v->active || !v->window || !v->last_target || !v->clipboard_enabled) {
      BV_LOG_INFO("Clipboard file offer of {} declined: its window does not hold the keyboard", offer->peer_id);
      return Decline(*offer);
    }
  }
  bool fresh = false;
  {
    std::lock_guard lock(queue_mutex_);
    // Putting the previous offer on the clipboard moved the epoch too, but
    // that was no local copy: an offer stamped just before it still holds.
    const uint64_t epoch = clipboard_epoch_.load();
    // Say the offer was stamped 7 and the previous publish then moved the epoch to 8, with
    // own_publish_epoch_ 8: 7 + 1 == 8 holds. A local copy after that makes the epoch 9, which
    // differs from 8, and the offer is declined.
    const bool current = offer->epoch == epoch || (epoch == own_publish_epoch_ && offer->epoch + 1 == epoch);
    fresh = current && session->transfer->incoming_offer() == offer->offer_id && session->transfer->EpochCurrent();
  }
  if (!fresh) {
    BV_LOG_INFO("Clipboard file offer of {} declined: the clipboard changed since", offer->peer_id);
    return Decline(*offer);
  }
  // Must come before PublishFiles: WithdrawFiles does not say which files it means, so a later
  // call would act on the new ones.
  ReleaseRemoteFiles();
  int reason = 3;
  if (clipboard_.PublishFiles(offer->promise, &reason)) {
    // Counts the publish as a clipboard change and remembers the new value as the controller's
    // own, for the epoch check above.
    own_publish_epoch_ = clipboard_epoch_.fetch_add(1) + 1;
    // The clipboard now holds the peer's files. With the local list empty, OfferLocalFiles has
    // nothing to send back, and no earlier copy keeps waiting for a viewer.
    local_files_.clear();
    files_offered_ = false;
    last_text_.clear();
    file_target_.clear();
    pending_viewer_.clear();
    BV_LOG_INFO("Clipboard files offered by {} are on the clipboard", offer->peer_id);
    published_file_offer_ = std::move(offer);
    return;
  }
  BV_LOG_WARN("Failed to publish clipboard file offer");
  offer->promise->Close();
  {
    std::lock_guard lock(notice_mutex_);
    ClipboardNotice notice;
    // A failed publish takes a new notice id and replaces the notice shown, with state 2 and the
    // reason reported by the clipboard.
    notice.id = notice_counter_.fetch_add(1) + 1;
    notice.offer_id = offer->offer_id;
    notice.state = 2;
    notice.created = notice.updated = now_();
    notice.reason = reason;
    file_notice_ = std::move(notice);
    file_notice_session_ = session;
  }
  Decline(*offer);
}

void ClipboardController::ReleaseRemoteFiles() {
  if (!published_file_offer_) return;
  const RemoteFileOffer offer = std::move(*published_file_offer_);
  // Cleared before the calls below, so a nested call finds nothing published and returns at once.
  published_file_offer_.reset();
  if (offer.promise->HasFailed()) {
    std::lock_guard lock(notice_mutex_);
    // Offer ids are the peer's own, so the session must match as well. SameOwner still works when
    // that session has already ended.
    if (file_notice_ && file_notice_->offer_id == offer.offer_id && SameOwner(file_notice_session_, offer.session)) {
      file_notice_->state = 2;
      file_notice_->updated = now_();
    }
  }
  Decline(offer);
  offer.promise->Close();
  clipboard_.WithdrawFiles();
}

// ---------------------------------------------------------------- local files

void ClipboardController::OfferLocalFiles(bool changed) {
  if (!sync_on()) return;
  std::vector<std::pair<std::string, std::shared_ptr<FileSession>>> sessions;
  {
    std::lock_guard lock(files_mutex_);
    // The loop works on a copy, since the session check takes files_mutex_ and the transfers are
    // called without it.
    sessions.assign(file_sessions_.begin(), file_sessions_.end());
  }
  std::vector<std::shared_ptr<FileSession>> stale;
  for (const auto& [id, session] : sessions) {
    if (!IsFileSessionCurrent(id, session)) {
      std::lock_guard lock(files_mutex_);
      // SetFileSupport may have put in a new session since the copy was made; that one must stay.
      if (auto it = file_sessions_.find(id); it != file_sessions_.end() && it->second == session) {
        file_sessions_.erase(it);
      }
      stale.push_back(session);
      continue;
    }
    std::optional<ViewerState> v;
    if (session->controller_side) {
      v = Viewer(id);
      if (!v || !v->active) continue;
    }
    // An empty list withdraws the previous offer, also when the clipboard now holds text.
    if (changed) session->transfer->OfferFiles({});
    if (!files_offered_ || local_files_.empty()) continue;
    if (!session->controller_side) {
      if (changed) {
        BV_LOG_INFO("Offering {} copied files to {}", local_files_.size(), id);
        session->transfer->OfferFiles(local_files_);
      }
      continue;
    }
    if (!v->window || !v->last_target || !v->clipboard_enabled) {
      if (file_target_ == id) file_target_.clear();
    } else if (v->exchange_active) {
      // With no change, the list goes only to the viewer it has been waiting for. Clearing
      // file_target_ after the send keeps later calls from offering the same list again.
      if (!changed && file_target_ != id) continue;
      BV_LOG_INFO("Offering {} copied files to {}", local_files_.size(), id);
      session->transfer->OfferFiles(local_files_);
      file_target_.clear();
    } else if (changed) {
      file_target_ = id;  // goes out once its exchange becomes active
    }
  }
  for (const std::shared_ptr<FileSession>& session : stale) session->transfer->Stop();
}

// Resets the transfer but leaves the session in the map, so the peer can exchange files again
// without a new SetFileSupport call.
void ClipboardController::DropPeerFiles(const std::string& peer_id) {
  std::shared_ptr<FileSession> session;
  {
    std::lock_guard lock(files_mutex_);
    if (auto it = file_sessions_.find(peer_id); it != file_sessions_.end()) session = it->second;
  }
  if (session) session->transfer->Reset();
  if (published_file_offer_ && published_file_offer_->peer_id == peer_id) ReleaseRemoteFiles();
}

void ClipboardController::ResetFileSessions() {
  std::vector<std::shared_ptr<FileSession>> sessions;
  {
    std::lock_guard lock(files_mutex_);
    for (const auto& [id, session] : file_sessions_) sessions.push_back(session);
  }
  for (const std::shared_ptr<FileSession>& session : sessions) session->transfer->Reset();
  ReleaseRemoteFiles();
}

void ClipboardController::CloseFileSessions() {
  ReleaseRemoteFiles();
  std::unordered_map<std::string, std::shared_ptr<FileSession>> old;
  {
    std::lock_guard lock(files_mutex_);
    // With the map empty, the old sessions are no longer current: while Stop runs, their send and
    // epoch callbacks fail and a new offer is closed.
    old.swap(file_sessions_);
  }
  for (auto& [id, session] : old) session->transfer->Stop();
  {
    std::lock_guard lock(queue_mutex_);
    pending_file_offer_.reset();
  }
  // Cleared after the transfers are stopped, because the progress callback does not check the
  // session and could set the notice again.
  std::lock_guard lock(notice_mutex_);
  file_notice_.reset();
  text_notice_.reset();
  file_notice_session_.reset();
}

void ClipboardController::CancelFileReceive(uint64_t notice_id) {
  uint32_t offer_id = 0;
  std::shared_ptr<FileSession> session;
  {
    std::lock_guard lock(notice_mutex_);
    // A notice that was replaced or is no longer in state 0 has nothing left to cancel.
    if (!file_notice_ || file_notice_->id != notice_id || file_notice_->state != 0) return;
    offer_id = file_notice_->offer_id;
    session = file_notice_session_.lock();
  }
  // Offer ids are the peer's own: a paste of another peer's offer with the
  // same id stays.
  if (published_file_offer_ && published_file_offer_->offer_id == offer_id) {
    // If both sessions live and are the same, the paste is closed and the offer declined. If they
    // differ, the published paste belongs to another peer and stays. If the published session is
    // gone, the paste is closed only when the notice's session is gone too, as no transfer is left
    // to decline through.
    const std::shared_ptr<FileSession> published = published_file_offer_->session.lock();
    if (published && published == session) {
      published_file_offer_->promise->Close();
    } else if (!published) {
      if (session) {
        session->transfer->DeclineOffer(offer_id);
        return;
      }
      published_file_offer_->promise->Close();
    }
  }
  if (session) session->transfer->DeclineOffer(offer_id);
}

}  // namespace brennvale::clipboard
