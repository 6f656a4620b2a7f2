/*
 * Checks the pure mappings of the question dialog, with no runtime, thread or real alert involved.
 * A table runs the button sets through response, answer and yes or no, using the real affirmative
 * label so that the steps are tested together as the callback chains them. Separate tests cover
 * the fallback label and the description handed to the platform.
 */
#include "update/dialog.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace quenlo::update {
namespace {

using platform::AlertResponse;
using K = DialogAnswer::Kind;

// One button set with its expected results; the name appears in the failure trace.
struct Case {
  const char* name;
  DialogButtonSet buttons;
  // Expected answers for Default, Alternate, Other, Cancel, and a failed alert.
  std::array<DialogAnswer, 5> answers;
  // Same index order as `answers`. In the equal-labels row, Alternate yields "Same", which matches
  // the affirmative "Same", so index 1 is true as well.
  std::array<bool, 5> yes;
};

// Every set against every response: catches a response mapped to the wrong button role,
// a custom label lost, or a cancel that reads as yes.
TEST(DialogMapping, EverySetAgainstEveryResponse) {
  const DialogAnswer cancel{K::Cancel, {}};
  // The seven sets plus one row for equal labels. Buttons a set does not have are listed as
  // cancel: Alternate on a lone OK button, for instance.
  const Case cases[] = {
      {"ok",
       OkButtons{},
       {{{K::Ok, {}}, cancel, cancel, cancel, cancel}},
       {true, false, false, false, false}},
      {"ok/cancel",
       OkCancelButtons{},
       {{{K::Ok, {}}, cancel, cancel, cancel, cancel}},
       {true, false, false, false, false}},
      {"yes/no",
       YesNoButtons{},
       {{{K::Yes, {}}, {K::No, {}}, cancel, cancel, cancel}},
       {true, false, false, false, false}},
      {"yes/no/cancel",
       YesNoCancelButtons{},
       {{{K::Yes, {}}, {K::No, {}}, cancel, cancel, cancel}},
       {true, false, false, false, false}},
      {"custom ok",
       OkCustomButtons{"Go"},
       {{{K::Custom, "Go"}, cancel, cancel, cancel, cancel}},
       {true, false, false, false, false}},
      {"custom ok/cancel",
       OkCancelCustomButtons{"Restart", "Later"},
       {{{K::Custom, "Restart"}, {K::Custom, "Later"}, cancel, cancel, cancel}},
       {true, false, false, false, false}},
      {"custom yes/no/cancel",
       YesNoCancelCustomButtons{"Save", "Discard", "Back"},
       {{{K::Custom, "Save"}, {K::Custom, "Discard"}, {K::Custom, "Back"}, cancel, cancel}},
       {true, false, false, false, false}},
      // Two equal custom labels: either button answers yes.
      {"custom ok/cancel, equal labels",
       OkCancelCustomButtons{"Same", "Same"},
       {{{K::Custom, "Same"}, {K::Custom, "Same"}, cancel, cancel, cancel}},
       {true, true, false, false, false}},
  };
  // The position here is the index into `answers` and `yes`, so the order must stay in step with
  // each row of the table.
  const AlertResponse responses[] = {AlertResponse::Default, AlertResponse::Alternate,
                                     AlertResponse::Other, AlertResponse::Cancel,
                                     AlertResponse::Failed};
  for (const auto& c : cases) {
    for (size_t i = 0; i < 5; ++i) {
      // A failure names its row and index: "yes/no response 2" is the Yes/No set given Other.
      SCOPED_TRACE(std::string(c.name) + " response " + std::to_string(i));
      const auto answer = answer_from_response(c.buttons, responses[i]);
      // Equality covers the label as well as the kind, so a stray label on a plain answer fails
      // too.
      EXPECT_EQ(answer, c.answers[i]);
      EXPECT_EQ(answer_is_yes(answer, affirmative_label(c.buttons)), c.yes[i]);
    }
  }
}

// Custom sets always supply an affirmative label, so this fallback is reached only by calling
// answer_is_yes directly, as here.
TEST(DialogMapping, CustomLabelWithoutAffirmativeIsYesOnlyForOk) {
  EXPECT_TRUE(answer_is_yes({K::Custom, "Ok"}, std::nullopt));
  EXPECT_FALSE(answer_is_yes({K::Custom, "Restart"}, std::nullopt));
}

TEST(DialogMapping, AlertDescriptionCarriesTitlesInButtonOrder) {
  DialogRequest request;
  request.message = "Quenlo 1.3.0 is ready. Restart now to use it?";
  request.title = "Update ready";
  request.buttons = OkCancelCustomButtons{"Restart", "Later"};
  auto alert = alert_request_for(request, "Quenlo");
  EXPECT_EQ(alert.title, "Update ready");
  EXPECT_EQ(alert.message, request.message);
  // The request sets no kind, so this also pins the default, Info.
  EXPECT_EQ(alert.level, platform::AlertLevel::Info);
  EXPECT_EQ(alert.default_label, "Restart");
  EXPECT_EQ(alert.alternate_label, "Later");
  EXPECT_FALSE(alert.other_label.has_value());

  // No title given: the product name; the plain OK set leaves the label to the system.
  DialogRequest plain;
  plain.message = "m";
  plain.kind = DialogKind::Error;
  // The whole description is replaced, so "Restart" and "Later" from the first request cannot
  // linger and the checks for absent labels below are meaningful.
  alert = alert_request_for(plain, "Quenlo");
  EXPECT_EQ(alert.title, "Quenlo");
  EXPECT_EQ(alert.level, platform::AlertLevel::Error);
  EXPECT_FALSE(alert.default_label.has_value());
  EXPECT_FALSE(alert.alternate_label.has_value());

  // The only system-labelled set that fills all three slots, which shows that Cancel goes to the
  // other button here and not to the alternate one as in OK/Cancel.
  DialogRequest yes_no_cancel;
  yes_no_cancel.buttons = YesNoCancelButtons{};
  alert = alert_request_for(yes_no_cancel, "Quenlo");
  EXPECT_EQ(alert.default_label, "Yes");
  EXPECT_EQ(alert.alternate_label, "No");
  EXPECT_EQ(alert.other_label, "Cancel");
}

}  // namespace
}  // namespace quenlo::update
