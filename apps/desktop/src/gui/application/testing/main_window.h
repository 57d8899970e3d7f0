#pragma once

// Recording stand-in for the main window root (MainWindow) until its
// markup exists: a window backend that keeps every property written, and
// reports writes to members the real window does not have. The string
// globals' members are read from the markup itself; the root's own members
// are the ones language application writes.

#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gui/ui_runtime/component_backend.h"
#include "gui/ui_runtime/vector_model.h"

namespace brennvale::ui::testing {

class MainWindow : public ComponentBackend {
 public:
  // ui_dir holds strings.slint and globals.slint.
  explicit MainWindow(const std::string& ui_dir) {
    for (const char* file : {"strings.slint", "globals.slint"}) ReadGlobals(ui_dir + "/" + file);
    members_[""] = {"language_options", "renderer_backend_options", "privacy_screen_mode_options",
                    "privacy_screen_mode_available", "ip_direct_mode_options"};
  }

  void SetProperty(std::string_view global, std::string_view name, const Value& value) override {
    const std::string g(global), n(name);
    if (!members_[g].count(n)) unknown_writes_.push_back(g + "." + n);
    values_[{g, n}] = value;
    ++writes_[{g, n}];
  }
  Value GetProperty(std::string_view global, std::string_view name) const override {
    const auto it = values_.find({std::string(global), std::string(name)});
    return it == values_.end() ? Value{} : it->second;
  }
  void SetHandler(std::string_view, std::string_view, Handler) override {}
  Value Invoke(std::string_view, std::string_view, std::span<const Value>) override { return {}; }
  void Show() override {}
  void Hide() override {}
  bool IsVisible() const override { return false; }
  WindowGeometry Geometry() const override { return {}; }
  void SetPosition(float, float) override {}
  void SetSize(float, float) override {}
  void SetMinimized(bool) override {}
  void SetMaximized(bool) override {}
  void SetFullscreen(bool) override {}
  bool IsMinimized() const override { return false; }
  bool IsMaximized() const override { return false; }
  bool IsFullscreen() const override { return false; }

  // String members the markup declares for a global, in declaration order.
  const std::vector<std::string>& StringMembers(const std::string& global) const { return string_members_.at(global); }
  std::string Text(const std::string& global, const std::string& name) const { return GetProperty(global, name).string; }
  // Rows of a list property, whether it was written as a list or a model.
  std::vector<Value> Rows(const std::string& global, const std::string& name) const {
    const Value v = GetProperty(global, name);
    if (!v.model) return v.list;
    std::vector<Value> rows;
    for (size_t i = 0; i < v.model->RowCount(); ++i) rows.push_back(v.model->RowValue(i));
    return rows;
  }
  std::vector<std::string> StringRows(const std::string& global, const std::string& name) const {
    std::vector<std::string> rows;
    for (const Value& v : Rows(global, name)) rows.push_back(v.string);
    return rows;
  }
  bool Written(const std::string& global, const std::string& name) const { return writes_.count({global, name}) > 0; }
  int WriteCount() const {
    int n = 0;
    for (const auto& [key, count] : writes_) n += count;
    return n;
  }
  const std::vector<std::string>& unknown_writes() const { return unknown_writes_; }

 private:
  void ReadGlobals(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    const std::string markup = text.str();
    constexpr std::string_view kGlobal = "export global ";
    for (size_t at = markup.find(kGlobal); at != std::string::npos; at = markup.find(kGlobal, at + 1)) {
      const size_t name_start = at + kGlobal.size();
      const size_t name_end = WordEnd(markup, name_start);
      if (name_end == name_start || markup.compare(name_end, 2, " {") != 0) continue;
      const std::string global = markup.substr(name_start, name_end - name_start);
      const size_t start = name_end + 2;
      const std::string body = markup.substr(start, markup.find("\n}", start) - start);
      std::vector<std::string>& strings = string_members_[global];
      // "property <type> name", with any type between the angle brackets.
      constexpr std::string_view kProperty = "property <";
      for (size_t p = body.find(kProperty); p != std::string::npos; p = body.find(kProperty, p + 1)) {
        const size_t type_start = p + kProperty.size();
        const size_t type_end = body.find('>', type_start);
        if (type_end == std::string::npos || type_end == type_start || body.compare(type_end, 2, "> ") != 0) continue;
        const size_t member_end = WordEnd(body, type_end + 2);
        if (member_end == type_end + 2) continue;
        const std::string member = body.substr(type_end + 2, member_end - type_end - 2);
        members_[global].insert(member);
        if (body.compare(type_start, type_end - type_start, "string") == 0) strings.push_back(member);
      }
    }
  }

  // The end of the identifier word (letters, digits, underscores) at `from`.
  static size_t WordEnd(const std::string& text, size_t from) {
    while (from < text.size() && (std::isalnum(static_cast<unsigned char>(text[from])) || text[from] == '_')) ++from;
    return from;
  }

  std::map<std::string, std::set<std::string>> members_;
  std::map<std::string, std::vector<std::string>> string_members_;
  std::map<std::pair<std::string, std::string>, Value> values_;
  std::map<std::pair<std::string, std::string>, int> writes_;
  std::vector<std::string> unknown_writes_;
};

}  // namespace brennvale::ui::testing
