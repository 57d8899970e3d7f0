// GuiRuntime's share of the display-resolution runtime: what it reads of the
// session runtime, and the members the dispatch and the tick call.

#include <chrono>

#include "runtime/gui_runtime.h"

namespace brennvale {

namespace {

// A host without a display-mode system lists nothing and switches nothing.
class NoDisplayModes : public runtime::DisplayModeSystem {
 public:
  bool IsOnline(uint32_t) override { return false; }
  bool IsActive(uint32_t) override { return false; }
  std::optional<std::string> DisplayUuid(uint32_t) override { return std::nullopt; }
  std::optional<runtime::DisplayMode> CurrentMode(uint32_t) override { return std::nullopt; }
  std::optional<std::vector<runtime::DisplayMode>> AllModes(uint32_t) override { return std::nullopt; }
  // False tells the caller that no change was made.
  bool SetMode(uint32_t, const runtime::DisplayMode&) override { return false; }
};

}  // namespace

// The view of GuiRuntime that the resolution runtime works through. Being nested, it can reach the
// runtime's private members. It keeps a plain reference, so it must not be used after the
// GuiRuntime is gone.
class GuiRuntime::ResolutionHost : public runtime::DisplayResolutionHost {
 public:
  explicit ResolutionHost(GuiRuntime& runtime) : runtime_(runtime) {}

  std::shared_ptr<PeerEventHandler> RegisteredHandler(const std::string& peer) override {
    return runtime_.FindPeerHandler(peer);
  }
  bool IsActiveController(const std::string& peer) override { return runtime_.IsActiveController(peer); }
  std::vector<std::string> ActiveControllers() override {
    // The cast picks the const overload, which reads the controller table itself; the other one
    // merely forwards to it.
    return static_cast<const GuiRuntime&>(runtime_).ActiveControllers();
  }
  bool ShuttingDown() override { return runtime_.shutdown_begun_.load(); }
  std::vector<uint32_t> CaptureDisplays() override { return runtime_.devices_->GetDisplays(); }
  void AnnounceHostCapabilities(const std::string& peer) override { runtime_.AnnounceHostCapabilities(peer); }
  std::string BuildHostInformation() override { return runtime_.BuildHostInformation(false, {}); }
  void SendControllerData(const std::string& peer, const std::string& text) override {
    // The result is dropped, so a refused send goes unnoticed here. The trust and data permission
    // checks of SendControllerData still apply.
    runtime_.SendControllerData(peer, text.data(), text.size(), "control_data");
  }
  // Milliseconds on the steady clock: good for measuring intervals, unrelated to the time of day.
  uint64_t NowMs() override {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now().time_since_epoch()).count());
  }

 private:
  GuiRuntime& runtime_;
};

// Must run before the other members below, which use display_resolutions_ without a null check.
// The GuiRuntime constructor calls it before attaching the devices.
void GuiRuntime::StartDisplayResolutions(std::unique_ptr<runtime::DisplayModeSystem> system) {
  // The mode system and the host are created first because the resolution runtime is handed
  // references to both. A null system is replaced, so that reference has an object behind it.
  display_mode_system_ = system ? std::move(system) : std::make_unique<NoDisplayModes>();
  resolution_host_ = std::make_unique<ResolutionHost>(*this);
  display_resolutions_ = std::make_unique<DisplayResolutionRuntime>(*resolution_host_, *display_mode_system_);
}

std::vector<DisplayResolutionEntry> GuiRuntime::ListDisplayResolutions() {
  return display_resolutions_->ListDisplayResolutions();
}

void GuiRuntime::QueueDisplayResolutionRequest(const std::string& peer, PeerEventHandler* handler,
                                               const DisplayResolutionChange& change) {
  display_resolutions_->QueueDisplayResolutionRequest(peer, handler, change);
}

void GuiRuntime::AwaitControllerDisplayResolutions(const std::string& peer, PeerEventHandler* handler) {
  display_resolutions_->AwaitControllerDisplayResolutions(peer, handler);
}

void GuiRuntime::StoreRememberedDisplayResolutions(const std::string& peer, PeerEventHandler* handler,
                                                   std::vector<RemoteDisplayResolution> remembered) {
  // The list was taken by value and is moved on, so it is empty or unspecified after this call.
  display_resolutions_->StoreRememberedDisplayResolutions(peer, handler, std::move(remembered));
}

// Asked from capture threads as well as from the runtime's own code.
bool GuiRuntime::IsVideoAllowed(const std::string& peer_id) { return display_resolutions_->IsVideoAllowed(peer_id); }

bool GuiRuntime::ApplyDisplayResolutionChange(const DisplayResolutionChange& change,
                                              const std::optional<DisplaySize>& required_pixel) {
  return display_resolutions_->ApplyDisplayResolutionChange(change, required_pixel);
}

// One quit can call this several times with force set: when the shutdown begins, when the drain
// ends and again in the destructor.
void GuiRuntime::RestoreHostDisplayResolutions(bool force) {
  display_resolutions_->RestoreHostDisplayResolutions(force);
}

void GuiRuntime::HandleDisplayResolutionChanges() { display_resolutions_->HandleDisplayResolutionChanges(); }

}  // namespace brennvale
