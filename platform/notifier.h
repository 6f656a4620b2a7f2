// The desktop's notification service: shows a notification, takes it away again, and
// reports the user's click and the desktop closing it.
//
// Threads: main thread only; the handlers are called on the main thread.
// Ownership: the runtime owns its notifier for the whole run.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace quenlo::platform {

struct DesktopNotification {
  std::string app_name;  // shown as the sender
  std::string icon;      // an icon name of the icon theme
  std::string app_id;    // the desktop entry's id, without ".desktop"
  std::string title;
  std::string body;       // plain text
  uint32_t replaces = 0;  // a notification of this program to replace; 0 for a new one
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Asks the desktop to show `notification`. `shown` receives the desktop's id for it,
  // or 0 when the desktop has no notification service or refused it.
  virtual void show(const DesktopNotification& notification,
                    std::function<void(uint32_t id)> shown) = 0;
  // Takes a shown notification off the desktop.
  virtual void withdraw(uint32_t id) = 0;
  // `activated`: the user clicked the notification, with the desktop's permission to
  // bring a window forward that came with the click (an xdg-activation token or X11
  // startup id; empty when the desktop sent none). `closed`: it left the desktop (any
  // reason: expired, dismissed, withdrawn).
  virtual void set_handlers(
      std::function<void(uint32_t id, const std::string& activation_token)> activated,
      std::function<void(uint32_t id)> closed) = 0;
};

}  // namespace quenlo::platform
