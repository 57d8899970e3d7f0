#include "runtime_wiring/config_settings_source.h"

#include "config_center/config_center.h"

namespace brennvale::runtime_wiring {
namespace {

class ConfigSettingsSource final : public SettingsConfig {
 public:
  explicit ConfigSettingsSource(std::function<const ConfigCenter*()> config) : config_(std::move(config)) {}

  bool SaveRemotePreviews() const override { return Read(&ConfigCenter::IsSaveRemotePreviews, true); }
  bool EnableSelfHosted() const override { return Read(&ConfigCenter::IsSelfHostedEnabled, false); }
  std::string SignalServerHost() const override {
    const ConfigCenter* config = config_();
    return config ? config->GetSignalServerHost() : std::string();
  }
  int32_t SignalServerPort() const override {
    return Read(&ConfigCenter::GetSignalServerPort, ConfigCenter::kDefaultSignalServerPort);
  }
  std::string SignalingProxy() const override {
    const ConfigCenter* config = config_();
    return config ? config->GetSignalingProxy() : std::string();
  }
  int32_t DefaultSignalPort() const override {
    return Read(&ConfigCenter::GetDefaultSignalServerPort, ConfigCenter::kDefaultSignalServerPort);
  }
  int32_t Language() const override { return Read(&ConfigCenter::GetLanguage, 12); }
  int32_t Codec() const override { return Read(&ConfigCenter::GetVideoEncodeFormat, 2); }
  bool EnableAutostart() const override { return Read(&ConfigCenter::IsAutostartEnabled, false); }
  bool EnableDaemon() const override { return Read(&ConfigCenter::IsDaemonEnabled, false); }
  std::string FileTransferSavePath() const override {
    const ConfigCenter* config = config_();
    return config ? config->GetFileTransferSavePath() : std::string();
  }

 private:
  template <typename T>
  T Read(T (ConfigCenter::*getter)() const, T fallback) const {
    const ConfigCenter* config = config_();
    return config ? (config->*getter)() : fallback;
  }

  const std::function<const ConfigCenter*()> config_;
};

}  // namespace

std::shared_ptr<const SettingsConfig> MakeConfigSettingsSource(std::function<const ConfigCenter*()> config) {
  return std::make_shared<ConfigSettingsSource>(std::move(config));
}

}  // namespace brennvale::runtime_wiring
