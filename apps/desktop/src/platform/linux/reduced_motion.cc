/*
 * Reads a boolean desktop setting through GSettings and derives from it whether reduced motion is
 * wanted. The factory checks the schema and key first and falls back to an object without an
 * answer, so callers need no special case. Changes reach the caller only while it runs
 * DeliverChanges, on the calling thread.
 */
#include "platform/linux/reduced_motion.h"

#include <gio/gio.h>

#include <string>

namespace brennvale::platform {
namespace {

class NoAnimationSetting : public AnimationSetting {
 public:
  std::optional<bool> AnimationsEnabled() override { return std::nullopt; }
};

// Change notices arrive on a private main context, so that nothing else's
// sources run when DeliverChanges iterates it.
class GSettingsSetting : public AnimationSetting {
 public:
  GSettingsSetting(const char* schema, const char* key) : context_(g_main_context_new()), key_(key) {
    // GSettings takes the thread's default context at creation for its change signals, so the
    // private one must be pushed before g_settings_new and popped afterwards.
    g_main_context_push_thread_default(context_);
    settings_ = g_settings_new(schema);
    const std::string signal = "changed::" + key_;
    handler_ = g_signal_connect(settings_, signal.c_str(), G_CALLBACK(&GSettingsSetting::Changed), this);
    g_main_context_pop_thread_default(context_);
  }
  ~GSettingsSetting() override {
    // Disconnected first, so that work still queued on the context cannot call back into this
    // object while the loop below drains it.
    g_signal_handler_disconnect(settings_, handler_);
    g_object_unref(settings_);
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_unref(context_);
  }
  // GSettings promises change signals only for a key that was read while a handler was connected,
  // so read the value once before relying on DeliverChanges.
  std::optional<bool> AnimationsEnabled() override { return g_settings_get_boolean(settings_, key_.c_str()) != FALSE; }
  void DeliverChanges() override {
    // FALSE means do not block: the loop ends once nothing is ready.
    while (g_main_context_iteration(context_, FALSE)) {
    }
  }

 private:
  static void Changed(GSettings*, const char*, gpointer self) {
    auto* s = static_cast<GSettingsSetting*>(self);
    if (s->on_change_) s->on_change_();
  }

  GMainContext* context_;
  GSettings* settings_ = nullptr;
  gulong handler_ = 0;
  std::string key_;
};

}  // namespace

// An empty optional does not equal false, so an unknown setting yields false here.
bool ReducedMotionRequested(AnimationSetting& setting) {
  // Only an explicit "animations off" asks for reduced motion.
  return setting.AnimationsEnabled() == false;
}

std::unique_ptr<AnimationSetting> GSettingsAnimationSetting(const char* schema, const char* key) {
  // g_settings_new aborts on an unknown schema, so look it up first.
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* found = source ? g_settings_schema_source_lookup(source, schema, TRUE) : nullptr;
  bool usable = false;
  if (found && g_settings_schema_has_key(found, key)) {
    GSettingsSchemaKey* k = g_settings_schema_get_key(found, key);
    // g_settings_get_boolean needs a boolean key. The type belongs to `k`, so it is compared
    // before the unref.
    usable = g_variant_type_equal(g_settings_schema_key_get_value_type(k), G_VARIANT_TYPE_BOOLEAN);
    g_settings_schema_key_unref(k);
  }
  if (found) g_settings_schema_unref(found);
  if (!usable) return std::make_unique<NoAnimationSetting>();
  return std::make_unique<GSettingsSetting>(schema, key);
}

}  // namespace brennvale::platform
