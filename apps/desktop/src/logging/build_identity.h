#pragma once

// Source revisions and build states stamped in at configure time.

namespace brennvale {

extern const char* const kAppRevision;
extern const char* const kAppBuildState;
extern const char* const kLibRevision;
extern const char* const kLibBuildState;

}  // namespace brennvale
