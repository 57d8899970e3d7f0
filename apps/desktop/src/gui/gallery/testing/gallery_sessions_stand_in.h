/*
 * Answers the wall's questions about sessions from plain public members, which a test sets
 * directly before it runs a sync. A lookup without an entry falls back to the key, an empty host
 * name or no presence, and the two non-const calls leave their trace in counters and in the last
 * list received.
 */
#pragma once

// The wall's view of the session runtime, filled in by a test.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gui/gallery/gallery_sync.h"
#include "i18n/language.h"

namespace brennvale::testing {

class GallerySessionsStandIn : public GallerySessions {
 public:
  std::vector<Session> LiveSessions() const override { return live; }
  std::string DisplayName(const std::string& key) const override {
    const auto it = names.find(key);
    return it == names.end() ? key : it->second;
  }
  std::string RecordHostName(const std::string& key) const override {
    const auto it = record_hosts.find(key);
    return it == record_hosts.end() ? std::string() : it->second;
  }
  int32_t Language() const override { return language; }
  void ReleaseInputCapture() override { ++releases; }
  bool ConnectQueued(const std::string& key) const override { return queued.count(key) != 0; }
  bool PasswordWanted(const std::string& key) const override { return asked.count(key) != 0; }
  // An absent key gives nullopt, which is not the same answer as a key mapped to false: the first
  // has no fresh report, the second has one that says no.
  std::optional<bool> FreshPresence(const std::string& key) const override {
    const auto it = presence.find(key);
    return it == presence.end() ? std::nullopt : std::optional<bool>(it->second);
  }
  std::string StatusText(int32_t status) const override { return "status " + std::to_string(status); }
  // Counts the call even when the ids equal the last ones, so a repeated update can be told from
  // none.
  void SetPresenceIds(std::vector<std::string> ids) override {
    presence_ids = std::move(ids);
    ++presence_id_updates;
  }

  std::vector<Session> live;
  std::map<std::string, std::string> names;
  std::map<std::string, std::string> record_hosts;
  int32_t language = kLanguageSimplifiedChinese;
  int releases = 0;
  std::set<std::string> queued, asked;
  std::map<std::string, bool> presence;  // fresh reports only
  std::vector<std::string> presence_ids;
  int presence_id_updates = 0;
};

}  // namespace brennvale::testing
