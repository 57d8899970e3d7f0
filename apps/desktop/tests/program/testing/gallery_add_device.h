#pragma once

// The gallery's add-device form as a person fills it in (the Chinese UI):
// "添加", the form's entry, then the card's three fields, Return moving on
// and submitting from the last.

#include <functional>
#include <string>

#include "gui/ui_runtime/testing/screen_grab.h"
#include "tests/program/testing/screen_elements.h"
#include "tests/program/testing/shown_windows.h"

namespace brennvale::testing {

struct AddDeviceForm {
  std::string how = "通过设备 ID 添加";  // or "通过 IP 添加"
  std::string target;                   // a device ID or an address
  std::string password;
  std::string group;
};

// Finds an element of the gallery window by its name.
using FindInWindow = std::function<bool(const std::string& name, ScreenElement* found)>;
// Waits (the caller's peers ticking) until `done`, false after the caller's bound.
using WaitWhile = std::function<bool(const std::function<bool()>& done)>;

// Fills the form in and submits it; empty once the form has closed, else the
// step that failed.
inline std::string AddDevice(const ShownWindow& gallery, const AddDeviceForm& form, const FindInWindow& find,
                             const WaitWhile& wait) {
  // The card's size and where its first field is, from its top left corner.
  constexpr int kCardWidth = 400, kCardHeight = 306;
  constexpr int kFieldX = 250, kIdFieldY = 71;
  ScreenElement add, entry, title;
  if (!wait([&] { return find("添加", &add); })) return "no \"添加\" button";
  if (!wait([&] {
        if (find(form.how, &entry)) return true;
        ui::testing::ClickAt(add.cx(), add.cy());
        return false;
      })) {
    return "\"添加\" offers no \"" + form.how + "\"";
  }
  if (!wait([&] {
        if (find("添加设备", &title)) return true;
        ui::testing::ClickAt(entry.cx(), entry.cy());
        return false;
      })) {
    return "no \"添加设备\" form";
  }
  // The card is centred on the gallery; its title sits 18, 16 in.
  const int card_x = title.x - 18, card_y = title.y - 16;
  if (card_x <= gallery.x || card_x + kCardWidth > gallery.x + gallery.width + 1 ||
      card_y + kCardHeight > gallery.y + gallery.height + 1) {
    return "the form's card is not within the gallery";
  }
  if (!ui::testing::ClickAt(card_x + kFieldX, card_y + kIdFieldY) || !ui::testing::FocusWindowUnderPointer())
    return "the first field cannot be clicked";
  for (const std::string* field : {&form.target, &form.password, &form.group}) {
    if (!ui::testing::TypeText(*field) || !ui::testing::PressKey("Return")) return "typing into the form failed";
  }
  if (!wait([&] { return !find("添加设备", &title); })) return "the form stayed open";
  return {};
}

}  // namespace brennvale::testing
