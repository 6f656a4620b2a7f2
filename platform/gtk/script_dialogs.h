// A page's alert(), confirm(), prompt() and "leave this page?" question as dialogs of the
// window the page is in: modal to that window, answered with the keyboard as every
// desktop dialog is (Return for the default button, Escape to cancel), and the user's
// answer given back to the page: confirm() gets true or false, prompt() the text or null.
// Private to platform/gtk/.
//
// Threads: main thread only.
// Ownership: each dialog holds a reference to WebKit's request until it is answered; the
// dialog widget is destroyed when answered. Nothing is kept between dialogs.
#pragma once

#include <functional>

#include "platform/gtk/compat.h"

namespace quenlo::platform::gtk::script_dialogs {

// Hears of the "leave this page?" question: when it appears and what the user answered
// (true for Leave Page). Owned by the caller, which outlives the view.
struct LeaveWatch {
  std::function<void()> shown;
  std::function<void(bool leave)> answered;
};

// Answers the view's script dialogs with dialogs of the toplevel window the view is in.
// `watch` (may be null) hears of every leave question.
void attach(WebKitWebView* view, LeaveWatch* watch = nullptr);

}  // namespace quenlo::platform::gtk::script_dialogs
