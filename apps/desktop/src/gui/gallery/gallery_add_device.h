#pragma once

// The gallery's add-device form: a device by its nine-digit ID or by a LAN
// address, with a password and an optional group. A form that passes its
// checks puts the device on the wall (saved before it is committed) and
// queues its connection in the gallery's request queue, which a later
// wall rebuild starts. A refused form shows one message in the gallery's
// notice line and changes nothing. Main thread only.

#include <string>

#include "gui/gallery/gallery_groups.h"
#include "gui/gallery/hub_requests.h"

namespace brennvale {

class GalleryAddDevice {
 public:
  GalleryAddDevice(ui::MainWindow& hub, LarvionWorkspace& live, const std::string& path, HubRequestQueue& requests,
                   GalleryGroups& groups, GalleryEditHost& host);

  // True when the device was added and its connection queued.
  bool AddHubDevice(const std::string& target, const std::string& password, const std::string& group,
                    bool password_flag, bool by_address);

 private:
  ui::MainWindow& hub_;
  LarvionWorkspace& live_;
  const std::string& path_;
  HubRequestQueue& requests_;
  GalleryGroups& groups_;
  GalleryEditHost& host_;
};

}  // namespace brennvale
