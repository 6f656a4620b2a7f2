// A library the broken release's program needs and its bundle does not ship.
extern "C" int quenlo_left_out() { return 0; }
