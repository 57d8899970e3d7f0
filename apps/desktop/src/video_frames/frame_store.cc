/*
 * Moves frames through the slot states: a submit makes a slot ready, Claim puts it in flight, and
 * Complete or Return makes it idle again. An idle slot can stay occupied, so that its frame can be
 * redrawn or copied out until the slot is reused, reset or forgotten. Sequence numbers order the
 * frames, and a new generation tells the presenter that the stream changed. One mutex guards the
 * slots; while the store lives, a slot in flight is neither rewritten nor reset, so the presenter
 * can read its planes without the lock.
 */
#include "video_frames/frame_store.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace brennvale {
namespace {

// For example, 1366 aligned to 64 gives 1429 / 64 = 22, and 22 * 64 = 1408.
uint64_t AlignUp(uint64_t n, uint64_t alignment) { return (n + alignment - 1) / alignment * alignment; }

void CopyRows(uint8_t* dst, uint64_t dst_pitch, const uint8_t* src, uint64_t src_pitch, uint64_t width, uint64_t rows) {
  for (uint64_t r = 0; r < rows; ++r) std::memcpy(dst + r * dst_pitch, src + r * src_pitch, width);
}

}  // namespace

// Clearing native_held with the release keeps a second Reset from releasing the frame twice.
void FrameSlot::Reset() {
  if (native_held && native.release) native.release(native.handle);
  native = {};
  native_held = false;
  colour = {};
  y_staging = {};
  uv_staging = {};
  occupied = false;
  y_pitch = uv_pitch = 0;
  width = height = 0;
}

FrameStore::~FrameStore() {
  std::lock_guard lock(mutex_);
  for (int i = kSlots - 1; i >= 0; --i) slots_[i].Reset();
}

// Waiting frames of the old stream turn idle but stay occupied, so CopyLatestFrame still finds
// them by key. A frame in flight is left to Complete.
bool FrameStore::SetStreamKey(std::string key) {
  std::lock_guard lock(mutex_);
  if (key == key_) return false;
  key_ = std::move(key);
  ++generation_;
  for (FrameSlot& s : slots_) {
    if (s.state == kSlotReady) s.state = kSlotIdle;
  }
  needs_redraw.store(true, std::memory_order_release);
  return true;
}

void FrameStore::ForgetStream(std::string_view key) {
  if (key.empty()) return;
  std::lock_guard lock(mutex_);
  bool matched = false;
  for (FrameSlot& s : slots_) {
    if (!s.occupied || s.key != key) continue;
    matched = true;
    // A slot in flight only loses this mark, since the presenter may still be reading it; Complete
    // resets it later.
    s.occupied = false;
    if (s.state == kSlotReady) s.state = kSlotIdle;
  }
  if (matched || key == key_) {
    ++generation_;
    needs_redraw.store(true, std::memory_order_release);
  }
}

// Returns an idle slot while fewer than six frames wait, otherwise the oldest waiting one to
// overwrite, or -1 when all eight are in flight. With next_sequence_ at 10, an idle slot 0 holding
// frame 9 is passed over if slot 1 is idle too.
int FrameStore::ChooseSlot() {
  int ready = 0, oldest_ready = -1, idle = -1;
  for (int i = 0; i < kSlots; ++i) {
    const FrameSlot& s = slots_[i];
    if (s.state == kSlotReady) {
      ++ready;
      if (oldest_ready < 0 || s.sequence < slots_[oldest_ready].sequence) oldest_ready = i;
    } else if (s.state == kSlotIdle) {
      // Keep the newest written frame for redraws while another slot is free.
      if (idle < 0 || (slots_[idle].occupied && slots_[idle].sequence == next_sequence_ - 1)) idle = i;
    }
  }
  if (ready < kReadyLimit && idle >= 0) return idle;
  return oldest_ready;
}

// The slot holds new pixels of the stream: it waits for the presenter.
int FrameStore::Publish(FrameSlot& slot, std::string_view key, FrameColour colour, const VideoFrameTiming& timing,
                        int64_t now) {
  slot.colour = colour;
  slot.key = std::string(key);
  slot.sequence = next_sequence_++;
  slot.timing = timing;
  slot.state = kSlotReady;
  slot.occupied = true;
  slot.pixels_serial = next_serial_++;
  MarkFrameStage(timing, kStageQueued, now);
  return kSubmitAccepted;
}

int FrameStore::StoreLocked(std::string_view key, const uint8_t* data, int width, int height,
                            const VideoFrameTiming& timing, FrameColour colour) {
  const int index = ChooseSlot();
  const int64_t now = SteadyNowNs();
  if (index < 0) {
    MarkFrameStage(timing, kStageDropped, now);
    return kSubmitBusy;
  }
  FrameSlot& slot = slots_[index];
  // Copied now because Publish replaces slot.timing.
  VideoFrameTiming displaced;
  if (slot.state == kSlotReady) displaced = slot.timing;
  const uint64_t w = uint64_t(width), h = uint64_t(height);
  // Frames of unchanged size reuse the buffers. A slot that last held a native frame has no
  // staging and must allocate.
  const bool reuse = !slot.native_held && !slot.y_staging.empty() && !slot.uv_staging.empty() && slot.width == w &&
                     slot.height == h;
  if (!reuse) {
    slot.Reset();
    try {
      slot.y_pitch = AlignUp(w, kRowAlignment);
      slot.uv_pitch = AlignUp(w, kRowAlignment);
      slot.y_staging.resize(slot.y_pitch * h);
      slot.uv_staging.resize(slot.uv_pitch * (h / 2));
    } catch (const std::bad_alloc&) {
      // The slot may have been ready and has now lost its frame; left in that state, ChooseSlot
      // would go on counting it as waiting.
      slot.Reset();
      slot.state = kSlotIdle;
      MarkFrameStage(displaced, kStageSuperseded, now);
      return kSubmitFailed;
    }
    slot.width = uint32_t(w);
    slot.height = uint32_t(h);
  }
  MarkFrameStage(displaced, kStageSuperseded, now);
  CopyRows(slot.y_staging.data(), slot.y_pitch, data, w, w, h);
  CopyRows(slot.uv_staging.data(), slot.uv_pitch, data + w * h, w, w, h / 2);
  return Publish(slot, key, colour, timing, now);
}

int FrameStore::Submit(std::string_view key, const uint8_t* data, size_t size, int width, int height,
                       const VideoFrameTiming& timing, FrameColour colour, bool offer) {
  std::lock_guard lock(mutex_);
  if (key != key_) return kSubmitOtherStream;
  if (!data || width < 1 || height < 1 || width % 2 || height % 2) return kSubmitFailed;
  // 1920 x 1080 needs 2073600 + 1036800 = 3110400 bytes.
  if (size < size_t(width) * height + size_t(width) * height / 2) return kSubmitFailed;
  if (offer) {
    for (const FrameSlot& s : slots_) {
      if (s.occupied && s.key == key && s.state != kSlotIdle) return kSubmitBusy;
    }
  }
  return StoreLocked(key, data, width, height, timing, colour);
}

int FrameStore::SubmitNative(std::string_view key, const SorvaneNativeVideoFrame& frame,
                             const VideoFrameTiming& timing, FrameColour colour) {
  // struct_size is tested first, so the other fields are read only when the caller's struct is
  // large enough to hold them.
  if (frame.struct_size < sizeof(SorvaneNativeVideoFrame) || !frame.handle || !frame.retain || !frame.release ||
      !frame.copy_planes || frame.width < 1 || frame.height < 1 || frame.width % 2 || frame.height % 2) {
    return kSubmitFailed;
  }
  {
    // Spares copying a frame of another stream. The lock must end with this block, because Submit
    // below takes the same non-recursive mutex.
    std::lock_guard lock(mutex_);
    if (key != key_) return kSubmitOtherStream;
  }
  const bool direct = frame.format == SORVANE_NATIVE_FORMAT_BIPLANAR && frame.plane0 && frame.plane1 &&
                      frame.stride0 >= uint32_t(frame.width) && frame.stride1 >= uint32_t(frame.width);
  if (!direct) {
    native_copies.fetch_add(1, std::memory_order_relaxed);
    std::vector<uint8_t> copy(size_t(frame.width) * frame.height * 3 / 2);
    if (frame.copy_planes(frame.handle, copy.data(), copy.size()) != 0) return kSubmitFailed;
    return Submit(key, copy.data(), copy.size(), frame.width, frame.height, timing, colour, false);
  }
  // This reference passes to the slot and is given back by its Reset; the paths that store nothing
  // release it themselves.
  frame.retain(frame.handle);
  std::lock_guard lock(mutex_);
  const int64_t now = SteadyNowNs();
  // The key may have changed since the first check; -2 keeps that case apart from ChooseSlot's -1.
  const int index = key == key_ ? ChooseSlot() : -2;
  if (index < 0) {
    frame.release(frame.handle);
    if (index == -2) return kSubmitOtherStream;
    MarkFrameStage(timing, kStageDropped, now);
    return kSubmitBusy;
  }
  FrameSlot& slot = slots_[index];
  if (slot.state == kSlotReady) MarkFrameStage(slot.timing, kStageSuperseded, now);
  slot.Reset();
  slot.native = frame;
  slot.native_held = true;
  slot.width = uint32_t(frame.width);
  slot.height = uint32_t(frame.height);
  return Publish(slot, key, colour, timing, now);
}

// Takes the newest frame in any state, and the key need not be the current one. If none is found
// the outputs stay untouched, but a failed native copy has already set the size.
bool FrameStore::CopyLatestFrame(std::string_view key, std::vector<uint8_t>* out, int* width, int* height) {
  if (!out || !width || !height) return false;
  std::unique_lock lock(mutex_);
  const FrameSlot* best = nullptr;
  for (const FrameSlot& s : slots_) {
    if (s.occupied && s.key == key && s.sequence && s.HasPixels() && (!best || s.sequence > best->sequence)) best = &s;
  }
  if (!best || best->width < 1 || best->height < 1) return false;
  const uint64_t w = best->width, h = best->height;
  *width = int(w);
  *height = int(h);
  out->resize(w * h * 3 / 2);
  if (best->native_held) {
    const SorvaneNativeVideoFrame native = best->native;
    // The extra reference keeps the frame alive once the lock is dropped, even if its slot is
    // reset during the copy.
    native.retain(native.handle);
    lock.unlock();
    const bool ok = native.copy_planes(native.handle, out->data(), out->size()) == 0;
    native.release(native.handle);
    return ok;
  }
  CopyRows(out->data(), w, best->y_staging.data(), best->y_pitch, w, h);
  if (h > 1) CopyRows(out->data() + w * h, w, best->uv_staging.data(), best->uv_pitch, w, h / 2);
  return true;
}

// Plays a backlog in order for up to 50 ms, then skips to the newest frame. If one is first seen
// at 100 ms, the deadline is 150: with smooth still true, passes at 116, 132 and 148 take the
// oldest frame, and one at 164 takes the newest.
int FrameStore::PaceBacklog(int newest, bool smooth, int64_t now) {
  const FrameSlot& n = slots_[newest];
  int candidate = newest;
  for (int i = 0; i < kSlots; ++i) {
    const FrameSlot& s = slots_[i];
    if (i == newest || s.state != kSlotReady || s.key != n.key) continue;
    if (s.sequence < slots_[candidate].sequence) candidate = i;
    // A different size, or a frame that arrived over 50 ms ago, ends playing in order at once. An
    // arrival time of 0 is not judged.
    if (s.width != n.width || s.height != n.height ||
        (s.timing.arrival_ns && s.timing.arrival_ns < now - kBacklogWindowNs)) {
      smooth = false;
    }
  }
  if (candidate == newest) {
    // An expired deadline is kept, so a backlog that returns within 50 ms of the last check is
    // dropped straight away.
    if (now < hold_deadline_ns_) hold_deadline_ns_ = 0;
    return newest;
  }
  bool drop;
  if (!hold_deadline_ns_ || now - last_backlog_check_ns_ >= kBacklogWindowNs) {
    hold_deadline_ns_ = now + kBacklogWindowNs;
    last_backlog_check_ns_ = now;
    drop = !smooth;
    if (drop) hold_deadline_ns_ = 0;
  } else {
    last_backlog_check_ns_ = now;
    if (now < hold_deadline_ns_) {
      drop = !smooth;
      if (drop) hold_deadline_ns_ = 0;
    } else {
      drop = true;
    }
  }
  if (!drop) return candidate;
  for (FrameSlot& s : slots_) {
    if (s.state == kSlotReady && s.key == n.key && s.sequence < n.sequence) {
      MarkFrameStage(s.timing, kStageSuperseded, now);
      // Also made unoccupied, so that no redraw goes back to a skipped frame.
      s.state = kSlotIdle;
      s.occupied = false;
    }
  }
  return newest;
}

FrameClaim FrameStore::Claim(std::string_view key, bool key_changed, uint64_t last_generation, bool smooth,
                             int64_t now_ns) {
  FrameClaim claim;
  std::lock_guard lock(mutex_);
  claim.generation = generation_;
  if (key != key_) {
    claim.kind = FrameClaim::kOtherStream;
    return claim;
  }
  if (last_generation != generation_) hold_deadline_ns_ = 0;
  // The flag is only read here, not cleared. With smooth false, a pass that finds no waiting frame
  // gives kNothing, never kClear.
  const bool redraw = smooth && (key_changed || needs_redraw.load(std::memory_order_acquire) ||
                                 generation_ != last_generation);
  int chosen = -1;
  for (int i = 0; i < kSlots; ++i) {
    const FrameSlot& s = slots_[i];
    if (!s.occupied || s.key != key) continue;
    if (s.state == kSlotInFlight) claim.in_flight = true;
    if (s.state == kSlotReady && (chosen < 0 || s.sequence > slots_[chosen].sequence)) chosen = i;
  }
  int shown = -1;
  if (chosen >= 0) {
    shown = PaceBacklog(chosen, smooth, now_ns);
    claim.more_waiting = shown != chosen;
  } else if (redraw) {
    // Nothing waits, so the newest idle frame with pixels is claimed again under its old sequence
    // and pixels_serial.
    for (int i = 0; i < kSlots; ++i) {
      const FrameSlot& s = slots_[i];
      if (s.occupied && s.key == key && s.state == kSlotIdle && s.HasPixels() &&
          (shown < 0 || s.sequence > slots_[shown].sequence)) {
        shown = i;
      }
    }
  }
  if (shown < 0) {
    claim.kind = redraw ? FrameClaim::kClear : FrameClaim::kNothing;
    return claim;
  }
  FrameSlot& s = slots_[shown];
  // ChooseSlot now passes this slot over, which keeps the plane pointers below valid after the
  // lock is dropped.
  s.state = kSlotInFlight;
  claim.kind = FrameClaim::kFrame;
  claim.slot = shown;
  claim.sequence = s.sequence;
  claim.pixels_serial = s.pixels_serial;
  claim.width = s.width;
  claim.height = s.height;
  claim.colour = s.colour;
  claim.timing = s.timing;
  if (s.native_held) {
    claim.y = static_cast<const uint8_t*>(s.native.plane0);
    claim.uv = static_cast<const uint8_t*>(s.native.plane1);
    claim.y_pitch = s.native.stride0;
    claim.uv_pitch = s.native.stride1;
  } else {
    claim.y = s.y_staging.data();
    claim.uv = s.uv_staging.data();
    claim.y_pitch = s.y_pitch;
    claim.uv_pitch = s.uv_pitch;
  }
  return claim;
}

void FrameStore::Complete(int index, uint64_t sequence) {
  if (index < 0 || index >= kSlots) return;
  std::lock_guard lock(mutex_);
  FrameSlot& slot = slots_[index];
  // A late or repeated call, whose claim is no longer open, changes nothing.
  if (slot.sequence != sequence || slot.state != kSlotInFlight) return;
  slot.state = kSlotIdle;
  // ForgetStream ran during the flight and left the pixels to be released here.
  if (!slot.occupied) {
    slot.Reset();
    return;
  }
  // Older shown frames of the stream give their pixels back; the first three
  // slots keep their staging for reuse.
  for (int i = 0; i < kSlots; ++i) {
    FrameSlot& s = slots_[i];
    if (i == index || s.state != kSlotIdle || s.key != slot.key || s.sequence >= sequence) continue;
    // With staged frames 4 in slot 0 and 5 in slot 3, completing 6 empties slot 3 and keeps the
    // buffers of slot 0.
    if (s.native_held || (i >= 3 && s.HasPixels())) s.Reset();
  }
}

void FrameStore::Return(int index, uint64_t sequence) {
  if (index < 0 || index >= kSlots) return;
  std::lock_guard lock(mutex_);
  FrameSlot& slot = slots_[index];
  // The frame is idle, not ready, so Claim finds it again through its redraw branch.
  if (slot.sequence == sequence && slot.state == kSlotInFlight) slot.state = kSlotIdle;
  needs_redraw.store(true, std::memory_order_release);
}

bool FrameStore::HasFrameInFlight(std::string_view key) {
  std::lock_guard lock(mutex_);
  for (const FrameSlot& s : slots_) {
    if (s.occupied && s.key == key && s.state == kSlotInFlight) return true;
  }
  return false;
}

// The entries are copies except y_data, which points into the slot's staging and is null for a
// native frame.
std::vector<FrameStore::SlotView> FrameStore::Slots() {
  std::lock_guard lock(mutex_);
  std::vector<SlotView> out;
  for (const FrameSlot& s : slots_) {
    out.push_back({s.state, s.occupied, s.key, s.sequence, s.width, s.height, s.y_pitch,
                   s.y_staging.empty() ? nullptr : s.y_staging.data(), s.native_held});
  }
  return out;
}

uint64_t FrameStore::generation() {
  std::lock_guard lock(mutex_);
  return generation_;
}

}  // namespace brennvale
