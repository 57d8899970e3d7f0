#pragma once

// The one process-wide record where the privacy screen tells the capture
// what to leave out of the picture, and the capture acknowledges what it
// applied.

#include <cstdint>
#include <functional>
#include <vector>

namespace brennvale {

struct PrivacyCoverSnapshot {
  uint64_t revision = 0;
  uint64_t applied_revision = 0;
  int64_t settle_deadline_ns = 0;  // steady clock
  std::vector<int32_t> cover_window_numbers;
  int32_t auxiliary_window_number = 0;
  uint32_t isolated_display_id = 0;
};

PrivacyCoverSnapshot GetPrivacyCoverSnapshot();
void BumpPrivacyCoverRevision();
bool MarkPrivacyCoverRevisionApplied(uint64_t revision);
void PublishPrivacyCovers(std::vector<int32_t> window_numbers, int32_t auxiliary_window_number);
void PublishIsolatedDisplay(uint32_t display_id);
void ClearPrivacyCovers();

// Observers of "BrennvalePrivacyCoversChanged": called after every
// publication, on the publishing thread, never with the snapshot lock held.
using PrivacyCoversObserver = std::function<void()>;
uint64_t AddPrivacyCoversObserver(PrivacyCoversObserver observer);
// Returns once no call of that observer is in progress.
void RemovePrivacyCoversObserver(uint64_t token);

}  // namespace brennvale
