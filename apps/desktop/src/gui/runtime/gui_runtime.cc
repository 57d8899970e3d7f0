#include "gui/runtime/gui_runtime.h"

#include "logging/app_logger.h"

namespace brennvale {

GuiRuntime::GuiRuntime() : task_queue_(std::make_unique<TaskQueueLockFree>()) {}

GuiRuntime::~GuiRuntime() { task_queue_->Stop(); }

bool GuiRuntime::HasActiveSessions() const { return false; }

void GuiRuntime::BeginShutdown() {
  if (shutdown_begun_.exchange(true)) return;
  BV_LOG_INFO("Shutting down: no sessions to drain");
}

bool GuiRuntime::ShutdownDrained() const { return shutdown_begun_.load(); }

}  // namespace brennvale
