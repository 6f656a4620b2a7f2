// The program's entry point built against the stub backend (platform/null/): the same
// start-up as main.cpp (app/startup.h), so that every subsystem and the application are
// compiled and linked against the seam alone. The backend has no desktop, so the program
// reports that it failed to start and ends.
#include <utility>

#include "app/startup.h"
#include "platform/null/backend.h"

int main(int argc, char** argv) {
  using namespace quenlo;
  return app::run_program(argc, argv,
                          [](const app::BackendRequest&) -> platform::Result<app::BackendStart> {
                            auto runtime = platform::null::start();
                            if (!runtime) return tl::unexpected(runtime.error());
                            return app::BackendStart{std::move(*runtime)};
                          });
}
