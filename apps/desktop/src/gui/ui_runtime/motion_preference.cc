/*
 * Holds one process-wide choice and a list of the live windows' backends, and writes the choice
 * into a window when it subscribes and into every listed one when it is set. The list does not own
 * the backends, so each must outlive its subscription.
 */
#include "gui/ui_runtime/motion_preference.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace brennvale::ui {
namespace {

bool g_reduced = false;
std::vector<ComponentBackend*> g_windows;
std::unique_ptr<platform::AnimationSetting> g_setting;

void Write(ComponentBackend* backend) { backend->SetProperty("Motion", "reduced_motion", Value::Bool(g_reduced)); }

}  // namespace

bool ReducedMotion() { return g_reduced; }

void SetReducedMotion(bool on) {
  g_reduced = on;
  for (ComponentBackend* w : g_windows) Write(w);
}

void FollowSystemMotionSetting(std::unique_ptr<platform::AnimationSetting> setting) {
  g_setting = std::move(setting);
  // Without a setting the last choice stays in force; a caller that wants full motion back must
  // also call SetReducedMotion(false).
  if (!g_setting) return;
  g_setting->SetChangeHandler([] { SetReducedMotion(platform::ReducedMotionRequested(*g_setting)); });
  SetReducedMotion(platform::ReducedMotionRequested(*g_setting));
}

void DeliverSystemMotionChanges() {
  if (g_setting) g_setting->DeliverChanges();
}

MotionSubscription::MotionSubscription(ComponentBackend* backend) : backend_(backend) {
  if (!backend_) return;
  Write(backend_);
  g_windows.push_back(backend_);
}

MotionSubscription::~MotionSubscription() {
  if (backend_) g_windows.erase(std::remove(g_windows.begin(), g_windows.end(), backend_), g_windows.end());
}

}  // namespace brennvale::ui
