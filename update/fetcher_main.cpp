// The update fetcher's entry point: the network half of an update run, started by the
// program (update/fetch_process.h).
#include "update/fetch_process.h"

int main(int argc, char** argv) { return quenlo::update::fetcher_main(argc, argv); }
