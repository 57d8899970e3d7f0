/*
 * Takes ids from one atomic counter; after 4294967295 it wraps to 0, which the loop skips.
 */
#include "file_transfer/transfer_ids.h"

#include <atomic>

namespace brennvale::file_transfer {
namespace {
std::atomic<uint32_t> next_id{1};
}  // namespace

uint32_t NextTransferId() {
  uint32_t id = 0;
  while (id == 0) id = next_id.fetch_add(1);
  return id;
}

void SetNextTransferIdForTesting(uint32_t next) { next_id.store(next); }

}  // namespace brennvale::file_transfer
