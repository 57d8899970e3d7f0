#pragma once

// The window() accessor of a generated class: geometry and window states.

#include "gui/ui_runtime/component_backend.h"

namespace brennvale::ui {

class WindowHandle {
 public:
  explicit WindowHandle(ComponentBackend* backend) : backend_(backend) {}
  void show() const { backend_->Show(); }
  void hide() const { backend_->Hide(); }
  bool is_visible() const { return backend_->IsVisible(); }
  void request_redraw() const { backend_->RequestRedraw(); }
  // See ComponentBackend::KeepWindowState.
  void keep_state() const { backend_->KeepWindowState(); }
  void forget_state() const { backend_->ForgetWindowState(); }
  WindowGeometry geometry() const { return backend_->Geometry(); }
  // Width and height only, without asking the window system for a position.
  WindowGeometry size() const { return backend_->Size(); }
  void set_position(float x, float y) const { backend_->SetPosition(x, y); }
  void set_size(float width, float height) const { backend_->SetSize(width, height); }
  void set_minimized(bool on) const { backend_->SetMinimized(on); }
  void set_maximized(bool on) const { backend_->SetMaximized(on); }
  void set_fullscreen(bool on) const { backend_->SetFullscreen(on); }
  bool is_minimized() const { return backend_->IsMinimized(); }
  bool is_maximized() const { return backend_->IsMaximized(); }
  bool is_fullscreen() const { return backend_->IsFullscreen(); }
  float scale_factor() const { return backend_->ScaleFactor(); }
  WindowGeometry physical_geometry() const { return backend_->PhysicalGeometry(); }
  WindowGeometry physical_size() const { return backend_->PhysicalSize(); }
  void set_physical_position(float x, float y) const { backend_->SetPhysicalPosition(x, y); }
  void set_physical_size(float width, float height) const { backend_->SetPhysicalSize(width, height); }

 private:
  ComponentBackend* backend_;
};

}  // namespace brennvale::ui
