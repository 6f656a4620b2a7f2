// Alerts made ready ahead of time: a runtime that can build an alert's window while the
// program is busy elsewhere, so that showing it later only puts it on screen. A runtime
// offers this by also deriving from AlertPreparer; callers find out with dynamic_cast and
// use Runtime::show_alert where it does not.
//
// Threads: main thread only, like Runtime::show_alert.
// Ownership: the caller owns a PreparedAlert and destroys it on the main thread;
// destroying one that was never shown discards the alert unseen.
#pragma once

#include <functional>
#include <memory>

#include "platform/runtime.h"

namespace quenlo::platform {

class PreparedAlert {
 public:
  virtual ~PreparedAlert() = default;
  // Puts the alert on screen; `done` as for Runtime::show_alert. Once: a second call
  // answers AlertResponse::Failed.
  virtual void show(std::function<void(AlertResponse)> done) = 0;
};

class AlertPreparer {
 public:
  virtual ~AlertPreparer() = default;
  // Builds the alert of `request` without showing it; nullptr when it cannot.
  virtual std::unique_ptr<PreparedAlert> prepare_alert(AlertRequest request) = 0;
};

}  // namespace quenlo::platform
