/*
 * Counts open questions and queues jobs while there are any; the answer that brings the count to
 * zero schedules an idle callback to drain the queue.
 */
#include "platform/gtk/questions.h"

#include <utility>
#include <vector>

#include "platform/gtk/glib_util.h"

namespace quenlo::platform::gtk::questions {

namespace {

struct State {
  int open = 0;
  std::vector<std::function<void()>> waiting;
};

State& state() {
  static State the_state;
  return the_state;
}

gboolean run_waiting(gpointer) noexcept {
  guarded([] {
    State& s = state();
    // A job may ask a question of its own: those after it wait for that one.
    while (s.open == 0 && !s.waiting.empty()) {
      // Taken out before the call, since the job may itself append to this vector.
      std::function<void()> job = std::move(s.waiting.front());
      s.waiting.erase(s.waiting.begin());
      if (job) job();
    }
  });
  return G_SOURCE_REMOVE;
}

}  // namespace

void asked() { ++state().open; }

void answered() {
  State& s = state();
  if (s.open > 0) --s.open;
  if (s.open == 0 && !s.waiting.empty()) {
    // If a question opens before this runs, the jobs stay queued until an answer next brings the
    // count to zero.
    g_idle_add(run_waiting, nullptr);
  }
}

bool open() { return state().open > 0; }

void after_answers(std::function<void()> job) {
  if (!open()) {
    if (job) job();
    return;
  }
  state().waiting.push_back(std::move(job));
}

}  // namespace quenlo::platform::gtk::questions
