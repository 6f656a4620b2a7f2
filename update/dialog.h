// The native question dialog: native code asks the user a short question and waits for
// the answer. The update routine uses it for the restart prompt.
//
// Threads: ask_blocking and PreparedQuestion are used from a background thread (never the
// main thread, which must stay free to run the alert); asking blocks the caller until the
// user answers. The mapping functions are pure and may be called anywhere.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/runtime.h"

namespace quenlo::update {

// The seven button sets. The first four use the system's labels; the custom ones carry
// their own.
struct OkButtons {};
struct OkCancelButtons {};
struct YesNoButtons {};
struct YesNoCancelButtons {};
struct OkCustomButtons {
  std::string ok;
};
struct OkCancelCustomButtons {
  std::string ok;
  std::string cancel;
};
struct YesNoCancelCustomButtons {
  std::string yes;
  std::string no;
  std::string cancel;
};
using DialogButtonSet =
    std::variant<OkButtons, OkCancelButtons, YesNoButtons, YesNoCancelButtons, OkCustomButtons,
                 OkCancelCustomButtons, YesNoCancelCustomButtons>;

enum class DialogKind { Info, Warning, Error };

struct DialogRequest {
  std::optional<std::string> title;  // the product name when absent
  std::string message;
  DialogKind kind = DialogKind::Info;
  DialogButtonSet buttons = OkButtons{};
  // The alert never belongs to a window in this program; kept so a caller can say so.
  bool has_parent_window = false;
};

// What the alert reported: one of the standard answers, or the label of a custom button.
struct DialogAnswer {
  enum class Kind { Yes, No, Ok, Cancel, Custom };
  Kind kind = Kind::Cancel;
  std::string label;  // Custom only
  friend bool operator==(const DialogAnswer&, const DialogAnswer&) = default;
};

// The label that answers "yes" for a custom set; nothing for the system-labelled sets.
std::optional<std::string> affirmative_label(const DialogButtonSet& buttons);

// The alert description for the platform: header, body, level, and the default,
// alternate and other button titles of the set.
platform::AlertRequest alert_request_for(const DialogRequest& request,
                                         std::string_view product_name);

// The pressed button (or a failure) as an answer of the set.
DialogAnswer answer_from_response(const DialogButtonSet& buttons, platform::AlertResponse response);

// Yes and Ok are true; a custom label is true when it equals the affirmative label
// (or "Ok" when the set has none); No and Cancel are false.
bool answer_is_yes(const DialogAnswer& answer, const std::optional<std::string>& affirmative);

// Shows the alert through the main loop and blocks the calling thread until the user
// answers. Every failure (the loop is gone, the alert cannot be shown) is false.
bool ask_blocking(platform::Runtime& runtime, const DialogRequest& request,
                  std::string_view product_name = "Quenlo");

// A question whose alert the main loop builds (hidden) as soon as this is made, so that
// asking it later has only to put it on screen; ask_blocking where the runtime cannot
// build alerts ahead. Destroying it unasked discards the alert.
class PreparedQuestion {
 public:
  PreparedQuestion(platform::Runtime& runtime, const DialogRequest& request,
                   std::string_view product_name = "Quenlo");
  ~PreparedQuestion();
  PreparedQuestion(const PreparedQuestion&) = delete;
  PreparedQuestion& operator=(const PreparedQuestion&) = delete;

  // As ask_blocking: shows the alert and waits for the answer. Once; false after that and
  // on every failure.
  bool ask();

 private:
  struct State;
  std::shared_ptr<State> m_state;
};

}  // namespace quenlo::update
