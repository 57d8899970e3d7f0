#include "gui/application/system_tray.h"

#include <SDL3/SDL.h>
#include <dlfcn.h>
#include <stdlib.h>

#include <utility>

// A private copy of stb's PNG decoder for our own icon.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#include <stb_image.h>

#include "i18n/language.h"
#include "i18n/translation.h"
#include "logging/app_logger.h"
#include "platform/linux/tray/tray_host.h"

namespace brennvale {
namespace {

// SDL's tray starts GTK, whose start sets the process's locale from the
// environment: LC_NUMERIC would then change how every number is printed
// and parsed. GTK is only loaded at run time, like SDL loads it.
void KeepGtkOffTheLocale() {
  static const bool done = [] {
    // Nor does its menu need a bridge of its own to the accessibility bus:
    // the panel that shows it reads it over the session bus, and a second
    // application of this process there would stand beside the windows'.
    setenv("NO_AT_BRIDGE", "1", 0);
    void* gtk = dlopen("libgtk-3.so.0", RTLD_NOW | RTLD_GLOBAL);
    if (!gtk) return false;
    auto disable = reinterpret_cast<void (*)()>(dlsym(gtk, "gtk_disable_setlocale"));
    if (disable) disable();
    return disable != nullptr;
  }();
  (void)done;
}

SDL_Surface* DecodeIcon() {
  const std::string png = TrayIconPng();
  int width = 0, height = 0, channels = 0;
  unsigned char* pixels = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(png.data()),
                                                static_cast<int>(png.size()), &width, &height, &channels, 4);
  if (!pixels) return nullptr;
  SDL_Surface* surface = SDL_CreateSurface(width, height, SDL_PIXELFORMAT_RGBA32);
  if (surface) {
    for (int y = 0; y < height; ++y)
      SDL_memcpy(static_cast<unsigned char*>(surface->pixels) + size_t(y) * surface->pitch,
                 pixels + size_t(y) * width * 4, size_t(width) * 4);
  }
  stbi_image_free(pixels);
  return surface;
}

class SdlSystemTray : public MacSystemTray {
 public:
  SdlSystemTray(TrayActions actions, std::string tooltip, int32_t language)
      : actions_(std::move(actions)), tooltip_(std::move(tooltip)), language_(ResolveLanguage(language)) {
    EnsureStatusItem();
  }
  ~SdlSystemTray() override { RemoveStatusItem(); }

  bool HideToStatusItem() override {
    EnsureStatusItem();
    if (!tray_) return false;
    std::string why;
    if (!platform::TrayHostPresent(&why)) {
      if (!host_missing_logged_) BV_LOG_INFO("The status item is not shown: {}", why);
      host_missing_logged_ = true;
      return false;
    }
    host_missing_logged_ = false;
    if (actions_.hide) actions_.hide();
    UpdateActivationPolicy();
    return true;
  }

  // No dock here: only the bookkeeping that says whether a window is
  // there to come back to.
  void UpdateActivationPolicy() override {
    const bool has_window = actions_.has_window && actions_.has_window();
    if (has_window != has_window_) BV_LOG_INFO("Application {} a window", has_window ? "shows" : "no longer shows");
    has_window_ = has_window;
  }

  // The tray reports no click on its icon, and a second start arrives
  // through the activation socket.
  int32_t TakeReopenRequest() override { return 0; }

  void RemoveStatusItem() override {
    if (!tray_) return;
    SDL_DestroyTray(tray_);
    tray_ = nullptr;
  }

 private:
  void EnsureStatusItem() {
    if (tray_) return;
    KeepGtkOffTheLocale();
    SDL_Surface* icon = DecodeIcon();
    if (!icon) BV_LOG_WARN("The status item's icon could not be decoded");
    tray_ = SDL_CreateTray(icon, tooltip_.c_str());
    if (icon) SDL_DestroySurface(icon);
    if (!tray_) {
      if (!create_failure_logged_) BV_LOG_WARN("No status item: {}", SDL_GetError());
      create_failure_logged_ = true;
      return;
    }
    SDL_TrayMenu* menu = SDL_CreateTrayMenu(tray_);
    if (!menu) {
      BV_LOG_WARN("The status item has no menu: {}", SDL_GetError());
      return;
    }
    AddEntry(menu, LocalizeText("show_main_window", language_).c_str(), &SdlSystemTray::OnShow);
    AddEntry(menu, LocalizeText("settings", language_).c_str(), &SdlSystemTray::OnSettings);
    SDL_InsertTrayEntryAt(menu, -1, nullptr, SDL_TRAYENTRY_BUTTON);
    AddEntry(menu, LocalizeText("exit_program", language_).c_str(), &SdlSystemTray::OnExit);
    BV_LOG_INFO("Status item created");
  }

  void AddEntry(SDL_TrayMenu* menu, const char* label, SDL_TrayCallback callback) {
    SDL_TrayEntry* entry = SDL_InsertTrayEntryAt(menu, -1, label, SDL_TRAYENTRY_BUTTON);
    if (entry) SDL_SetTrayEntryCallback(entry, callback, this);
  }

  static void OnShow(void* self, SDL_TrayEntry*) {
    BV_LOG_INFO("Status item: show main window");
    auto& tray = *static_cast<SdlSystemTray*>(self);
    if (tray.actions_.show) tray.actions_.show();
  }
  static void OnSettings(void* self, SDL_TrayEntry*) {
    BV_LOG_INFO("Status item: settings");
    auto& tray = *static_cast<SdlSystemTray*>(self);
    if (tray.actions_.open_settings) tray.actions_.open_settings();
  }
  static void OnExit(void* self, SDL_TrayEntry*) {
    BV_LOG_INFO("Status item: exit");
    auto& tray = *static_cast<SdlSystemTray*>(self);
    if (tray.actions_.exit) {
      tray.actions_.exit();
    } else {
      SDL_Event quit{};
      quit.type = SDL_EVENT_QUIT;
      SDL_PushEvent(&quit);
    }
  }

  TrayActions actions_;
  std::string tooltip_;
  int32_t language_;
  SDL_Tray* tray_ = nullptr;
  bool has_window_ = false;
  bool host_missing_logged_ = false;
  bool create_failure_logged_ = false;
};

}  // namespace

std::unique_ptr<MacSystemTray> CreateSystemTray(TrayActions actions, std::string tooltip, int32_t language) {
  return std::make_unique<SdlSystemTray>(std::move(actions), std::move(tooltip), language);
}

}  // namespace brennvale
