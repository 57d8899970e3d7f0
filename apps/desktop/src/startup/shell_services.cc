/*
 * Adapts the login-item functions and the daemon client's instance to the two interfaces the
 * configuration store calls. Neither adapter holds state, so each factory call can hand out a
 * fresh one.
 */
#include "startup/shell_services.h"

#include "shell/daemon_client.h"
#include "shell/login_item.h"

namespace brennvale {
namespace {

class LoginItem final : public LoginItemControl {
 public:
  bool IsInstalled() override { return IsLoginItemInstalled(kLoginItemName); }
  bool Install() override { return EnableLoginItem(kLoginItemName); }
  bool Remove() override { return RemoveLoginItem(kLoginItemName); }
  bool Migrate() override { return MigrateLoginItem(kLoginItemName); }
  // The qualified name reaches the free function; unqualified, the call would find this member and
  // recurse without end.
  bool MigrateAutostartEntry(bool ensure) override { return brennvale::MigrateAutostartEntry(ensure); }
};

class Daemon final : public DaemonControl {
 public:
  bool Start(bool enabled, std::string* error) override {
    std::string text;
    const bool ok = DaemonClient::Instance().Start(enabled, text);
    // A caller that does not want the text may pass null.
    if (error) *error = text;
    return ok;
  }
};

}  // namespace

std::shared_ptr<LoginItemControl> MakeLoginItemControl() { return std::make_shared<LoginItem>(); }
std::shared_ptr<DaemonControl> MakeDaemonControl() { return std::make_shared<Daemon>(); }

ConfigCenter::Services MakeShellServices() { return {MakeLoginItemControl(), MakeDaemonControl()}; }

}  // namespace brennvale
