#pragma once

#include <cstdint>

namespace brennvale::file_transfer {

// The process-wide id counter shared by every file, record and request of a
// run: starts at 1 and never hands out 0, so no id serves two transfers.
uint32_t NextTransferId();

// Moves the counter; lets a test reach the wrap without four billion takes.
void SetNextTransferIdForTesting(uint32_t next);

}  // namespace brennvale::file_transfer
