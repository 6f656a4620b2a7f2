// Small helpers for GLib-based code: owning pointers for GObjects and GLib allocations,
// and the guard every C callback runs its body through.
//
// Threads: the helpers themselves are thread-neutral; what they hold follows the rules
// of the object held.
#pragma once

#include <glib-object.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <utility>

namespace quenlo::platform::gtk {

struct GObjectUnref {
  void operator()(gpointer object) const noexcept {
    if (object != nullptr) g_object_unref(object);
  }
};
// Owns one reference to a GObject.
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFreeDeleter {
  void operator()(gpointer memory) const noexcept { g_free(memory); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

struct GErrorDeleter {
  void operator()(GError* error) const noexcept {
    if (error != nullptr) g_error_free(error);
  }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

// What guarded() caught: in debug builds (without NDEBUG) one line on standard error,
// "quenlo: a callback failed: <what>", so that a fault the guard absorbs is seen while
// developing; release builds stay silent, as the program writes no log.
inline void report_caught() noexcept {
#ifndef NDEBUG
  try {
    throw;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "quenlo: a callback failed: %s\n", error.what());
  } catch (...) {
    std::fputs("quenlo: a callback failed: an exception of an unknown type\n", stderr);
  }
#endif
}

// Every callback that GTK, GLib or WebKit calls is a noexcept function that runs its body
// through guarded(): an exception must never unwind through C frames, so one that
// escapes the program's code stops there (report_caught) and the callback returns
// `fallback`.
template <class R, class F>
R guarded(R fallback, F&& body) noexcept {
  try {
    return std::forward<F>(body)();
  } catch (...) {
    report_caught();
    return fallback;
  }
}

template <class F>
void guarded(F&& body) noexcept {
  try {
    std::forward<F>(body)();
  } catch (...) {
    report_caught();
  }
}

}  // namespace quenlo::platform::gtk
