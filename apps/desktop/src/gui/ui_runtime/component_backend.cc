/*
 * Keeps one process-wide backend factory behind a mutex, in memory until SetBackendFactory
 * installs another, and runs UI callbacks so that an exception from a handler is logged and goes
 * no further.
 */
#include "gui/ui_runtime/component_backend.h"

#include <exception>
#include <mutex>

#include "gui/ui_runtime/memory_backend.h"
#include "logging/app_logger.h"

namespace brennvale::ui {
namespace {

std::mutex g_factory_mutex;
std::shared_ptr<BackendFactory>& FactorySlot() {
  static std::shared_ptr<BackendFactory> slot = std::make_shared<MemoryBackendFactory>();
  return slot;
}

}  // namespace

BackendFactory& CurrentBackendFactory() {
  std::lock_guard lock(g_factory_mutex);
  return *FactorySlot();
}

void SetBackendFactory(std::shared_ptr<BackendFactory> factory) {
  std::lock_guard lock(g_factory_mutex);
  // Null brings back the in-memory default, so the slot is never empty.
  FactorySlot() = factory ? std::move(factory) : std::make_shared<MemoryBackendFactory>();
}

Value CallHandlerGuarded(const ComponentBackend::Handler& handler, std::string_view name,
                         std::span<const Value> args) {
  try {
    return handler(args);
  } catch (const std::exception& e) {
    BV_LOG_ERROR("UI callback {} threw: {}", name, e.what());
  } catch (...) {
    BV_LOG_ERROR("UI callback {} threw an unknown exception", name);
  }
  // After a throw the caller gets a default-constructed Value.
  return Value{};
}

}  // namespace brennvale::ui
