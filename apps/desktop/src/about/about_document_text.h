#pragma once

// The about document, generated at build time (make_about_document.py) from
// the packages' own version and copyright records.

namespace brennvale {

extern const char kAboutDocumentText[];
extern const unsigned long kAboutDocumentSize;

}  // namespace brennvale
