#include "gui/main_window/main_window_panels.h"

#include <algorithm>
#include <cstdio>

#include "i18n/translation.h"

namespace brennvale {

TrustRow BuildTrustRow(const TrustRecord& record, const std::string& leading) {
  const std::string& user = record.user_id;
  std::string short_id = user.rfind("C-", 0) == 0 ? user.substr(2) : user;
  std::string shown = record.name.empty() ? short_id : record.name;
  return {leading, record.device_id, std::move(shown), std::move(short_id), ""};
}

bool ReconcilePairRows(std::vector<PairRow>& model, const std::vector<PairRow>& pairs) {
  if (model == pairs) return false;
  model = pairs;
  return true;
}

size_t SelectedIndexInList(const std::vector<std::string>& list, std::string& selected) {
  if (list.empty()) {
    selected.clear();
    return 0;
  }
  const auto it = std::find(list.begin(), list.end(), selected);
  if (it != list.end()) return size_t(it - list.begin());
  selected = list.front();
  return 0;
}

std::string GroupedFingerprint(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i < hex.size(); ++i) {
    if (i > 0 && i % 8 == 0) out += ' ';
    out += hex[i];
  }
  return out;
}

std::string LocalizedSharedText(const std::string& source, int32_t language) {
  return LookupTranslation(source, language);
}

std::string FormatByteSize(uint64_t bytes) {
  char text[48];
  const double value = double(bytes);
  if (bytes < 1024) {
    std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
  } else if (bytes <= 1048575) {
    std::snprintf(text, sizeof text, "%.2f KB", value / 1024);
  } else if (bytes > 1073741823) {
    std::snprintf(text, sizeof text, "%.2f GB", value / 1073741824);
  } else {
    std::snprintf(text, sizeof text, "%.2f MB", value / 1048576);
  }
  return text;
}

}  // namespace brennvale
