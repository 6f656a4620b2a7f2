// The questions the program has on screen: the page's alert(), confirm() and prompt()
// dialogs and the program's own alerts (the restart prompt). Work that must not cut
// into a question the user is answering (loading a link into the window, which would
// close the page's dialog with an answer the user never gave) waits for the last
// answer. Private to platform/gtk/.
//
// Threads: main thread only.
// Ownership: the waiting jobs are kept until they run.
#pragma once

#include <functional>

namespace quenlo::platform::gtk::questions {

// A question went on screen.
void asked();
// A question was answered (or went away). When none is left, the waiting jobs run, in
// the order given, from the main loop once the answer's own handling is done.
void answered();
// True while a question is on screen.
bool open();
// Runs `job` now when no question is on screen, else once the last one is answered.
void after_answers(std::function<void()> job);

}  // namespace quenlo::platform::gtk::questions
