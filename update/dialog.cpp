/*
 * Turns a question into a native alert and the pressed button into a yes or no, while the asking
 * thread sleeps. A request is mapped to an alert description and an affirmative label; a task
 * posted to the runtime shows the alert, and its callback maps the response to an answer and then
 * to a bool. That bool crosses back to the waiting thread through a one-use rendezvous held by
 * shared pointers. A question prepared ahead follows the same path, with its state shared between
 * the object and the tasks it posts.
 */
#include "update/dialog.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/prepared_alert.h"

namespace quenlo::update {
namespace {

// A channel without buffer: send() returns only once the receiver has taken the value,
// and each side uses it once.
template <class T>
class Rendezvous {
 public:
  // The flags are never reset, so one object serves one exchange: afterwards m_taken stays true,
  // and a second send() would return without waiting for a receiver.
  void send(T value) {
    std::unique_lock lock(m_mutex);
    m_value = std::move(value);
    m_has_value = true;
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return m_taken; });
  }

  T receive() {
    std::unique_lock lock(m_mutex);
    // The flag decides, not the notification: if send() came first, its wake-up found nobody
    // waiting, but m_has_value is already true and this wait ends at once.
    m_changed.wait(lock, [this] { return m_has_value; });
    m_taken = true;
    m_changed.notify_all();
    // The value is moved out before the lock is released, so the sender, though already notified,
    // cannot resume until it has been taken.
    return std::move(m_value);
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  T m_value{};
  bool m_has_value = false;
  bool m_taken = false;
};

platform::AlertLevel level_for(DialogKind kind) {
  switch (kind) {
    case DialogKind::Info:
      return platform::AlertLevel::Info;
    case DialogKind::Warning:
      return platform::AlertLevel::Warning;
    case DialogKind::Error:
      return platform::AlertLevel::Error;
  }
  // Reached only by a value outside the enumerators, which is then shown as Info.
  return platform::AlertLevel::Info;
}

// The alert's callback: the answer as yes or no, handed to the waiting thread by a
// short-lived thread of its own so the main loop never waits on the rendezvous.
std::function<void(platform::AlertResponse)> answer_to(std::shared_ptr<Rendezvous<bool>> channel,
                                                       DialogButtonSet buttons,
                                                       std::optional<std::string> affirmative) {
  // The captures are held by value because the callback outlives this call. The channel must be
  // shared: receive() can return while the detached thread is still waking inside send(), and that
  // thread's copy keeps the mutex and condition variable alive until it is done.
  return [channel = std::move(channel), buttons = std::move(buttons),
          affirmative = std::move(affirmative)](platform::AlertResponse response) {
    // With the labels "Restart" and "Later", Alternate becomes Custom "Later", which differs from
    // the affirmative "Restart", so false is sent. A failed alert becomes Cancel and also sends
    // false, so the waiting thread is released either way.
    const bool yes = answer_is_yes(answer_from_response(buttons, response), affirmative);
    std::thread([channel, yes] { channel->send(yes); }).detach();
  };
}

}  // namespace

std::optional<std::string> affirmative_label(const DialogButtonSet& buttons) {
  return std::visit(
      [](const auto& set) -> std::optional<std::string> {
        using T = std::decay_t<decltype(set)>;
        if constexpr (std::is_same_v<T, OkCustomButtons> ||
                      std::is_same_v<T, OkCancelCustomButtons>) {
          return set.ok;
        } else if constexpr (std::is_same_v<T, YesNoCancelCustomButtons>) {
          return set.yes;
        } else {
          // A set type added to the variant lands here unless it gets a branch; its custom labels
          // would then be compared with "Ok".
          return std::nullopt;
        }
      },
      buttons);
}

platform::AlertRequest alert_request_for(const DialogRequest& request,
                                         std::string_view product_name) {
  platform::AlertRequest alert;
  // Only an absent title falls back to the product name; a title that is present but empty stays
  // empty.
  alert.title = request.title ? *request.title : std::string(product_name);
  alert.message = request.message;
  alert.level = level_for(request.kind);
  std::visit(
      [&alert](const auto& set) {
        using T = std::decay_t<decltype(set)>;
        // There is no final else, so a new set type would compile and leave its labels unset. The
        // label slots must agree with the roles that answer_from_response reads back: default,
        // alternate, other.
        if constexpr (std::is_same_v<T, OkButtons>) {
          // No title: the system's own OK label.
        } else if constexpr (std::is_same_v<T, OkCancelButtons>) {
          alert.alternate_label = "Cancel";
        } else if constexpr (std::is_same_v<T, YesNoButtons>) {
          alert.default_label = "Yes";
          alert.alternate_label = "No";
        } else if constexpr (std::is_same_v<T, YesNoCancelButtons>) {
          alert.default_label = "Yes";
          alert.alternate_label = "No";
          alert.other_label = "Cancel";
        } else if constexpr (std::is_same_v<T, OkCustomButtons>) {
          alert.default_label = set.ok;
        } else if constexpr (std::is_same_v<T, OkCancelCustomButtons>) {
          alert.default_label = set.ok;
          alert.alternate_label = set.cancel;
        } else if constexpr (std::is_same_v<T, YesNoCancelCustomButtons>) {
          alert.default_label = set.yes;
          alert.alternate_label = set.no;
          alert.other_label = set.cancel;
        }
      },
      request.buttons);
  return alert;
}

DialogAnswer answer_from_response(const DialogButtonSet& buttons,
                                  platform::AlertResponse response) {
  using R = platform::AlertResponse;
  using K = DialogAnswer::Kind;
  DialogAnswer cancel{K::Cancel, {}};
  // These two mean the same for each set, so they are settled before the set is looked at.
  if (response == R::Failed || response == R::Cancel) return cancel;
  return std::visit(
      [&](const auto& set) -> DialogAnswer {
        using T = std::decay_t<decltype(set)>;
        if constexpr (std::is_same_v<T, OkButtons> || std::is_same_v<T, OkCancelButtons>) {
          return response == R::Default ? DialogAnswer{K::Ok, {}} : cancel;
        } else if constexpr (std::is_same_v<T, YesNoButtons> ||
                             std::is_same_v<T, YesNoCancelButtons>) {
          if (response == R::Default) return {K::Yes, {}};
          if (response == R::Alternate) return {K::No, {}};
          // Other ends here too: for Yes/No/Cancel it is the Cancel button, which needs no branch
          // of its own.
          return cancel;
        } else if constexpr (std::is_same_v<T, OkCustomButtons>) {
          return response == R::Default ? DialogAnswer{K::Custom, set.ok} : cancel;
        } else if constexpr (std::is_same_v<T, OkCancelCustomButtons>) {
          if (response == R::Default) return {K::Custom, set.ok};
          if (response == R::Alternate) return {K::Custom, set.cancel};
          return cancel;
        } else {
          // What remains is the custom yes/no/cancel set. Its cancel button reports Other and
          // keeps its label as a Custom answer, while a Cancel response has already returned the
          // plain Cancel without a label.
          if (response == R::Default) return {K::Custom, set.yes};
          if (response == R::Alternate) return {K::Custom, set.no};
          if (response == R::Other) return {K::Custom, set.cancel};
          return cancel;
        }
      },
      buttons);
}

bool answer_is_yes(const DialogAnswer& answer, const std::optional<std::string>& affirmative) {
  switch (answer.kind) {
    case DialogAnswer::Kind::Yes:
    case DialogAnswer::Kind::Ok:
      return true;
    case DialogAnswer::Kind::Custom:
      // The text is compared, not the button, so two buttons with the same label both count as
      // yes. The match is exact, including case.
      return answer.label == (affirmative ? *affirmative : std::string("Ok"));
    case DialogAnswer::Kind::No:
    case DialogAnswer::Kind::Cancel:
      return false;
  }
  return false;
}

bool ask_blocking(platform::Runtime& runtime, const DialogRequest& request,
                  std::string_view product_name) {
  const auto affirmative = affirmative_label(request.buttons);
  // Shared by this waiting thread and the alert's callback, since either may finish with it last.
  auto channel = std::make_shared<Rendezvous<bool>>();
  auto alert = alert_request_for(request, product_name);
  auto buttons = request.buttons;

  // The main thread only starts the alert and returns; the answer comes back through the
  // callback.
  const bool posted =
      runtime.post([&runtime, channel, alert = std::move(alert), buttons, affirmative]() mutable {
        runtime.show_alert(std::move(alert), answer_to(channel, buttons, affirmative));
      });
  // No task was accepted, so no callback will ever send; calling receive() here would block
  // forever.
  if (!posted) return false;
  return channel->receive();
}

// Shared by the question and its posted tasks, so it survives the question being destroyed before
// a task runs. The runtime is only referenced and must outlive it; the alert description and
// buttons are held by value, so the request need not.
struct PreparedQuestion::State {
  platform::Runtime& runtime;
  platform::AlertRequest alert;
  DialogButtonSet buttons;
  std::optional<std::string> affirmative;
  // Main thread only: the alert made ready, until it is shown or discarded.
  std::unique_ptr<platform::PreparedAlert> prepared;
};

PreparedQuestion::PreparedQuestion(platform::Runtime& runtime, const DialogRequest& request,
                                   std::string_view product_name)
    : m_state(std::make_shared<State>(State{runtime, alert_request_for(request, product_name),
                                            request.buttons, affirmative_label(request.buttons),
                                            nullptr})) {
  // Building ahead is an optional ability, found by a cast across to a second interface of the
  // same runtime object. Without it, or if the post fails, `prepared` stays null and ask() takes
  // the show_alert path or reports the failed post itself.
  auto* preparer = dynamic_cast<platform::AlertPreparer*>(&runtime);
  if (preparer == nullptr) return;  // shown the ordinary way when asked
  (void)runtime.post(
      [state = m_state, preparer] { state->prepared = preparer->prepare_alert(state->alert); });
}

PreparedQuestion::~PreparedQuestion() {
  if (!m_state) return;
  // The alert goes on the main thread, where it was made. Where the loop is gone nothing
  // may touch it any more: it is left to the ending program.
  auto state = m_state;
  // m_state is moved into the task, so the local copy is what still reaches the alert if the post
  // is refused. release() then gives up the pointer without running the alert's destructor on this
  // thread.
  if (!state->runtime.post([discarded = std::move(m_state)] { discarded->prepared.reset(); })) {
    (void)state->prepared.release();
  }
}

bool PreparedQuestion::ask() {
  if (!m_state) return false;
  auto channel = std::make_shared<Rendezvous<bool>>();
  // Posted after the preparation, so the main thread has made the alert by then (or
  // could not, and builds it now).
  const bool posted = m_state->runtime.post([state = m_state, channel] {
    auto done = answer_to(channel, state->buttons, state->affirmative);
    // Moving it into a local empties the state, and the local is destroyed on the main thread when
    // this branch ends.
    if (auto prepared = std::move(state->prepared)) {
      prepared->show(std::move(done));
    } else {
      state->runtime.show_alert(state->alert, std::move(done));
    }
  });
  // Done before the result is looked at, so a refused post also uses up the question. The
  // destructor then finds no state and posts no discard; an accepted task holds its own reference.
  m_state.reset();  // once
  if (!posted) return false;
  return channel->receive();
}

}  // namespace quenlo::update
