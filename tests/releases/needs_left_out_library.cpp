// A program linked against a library its bundle lacks: the dynamic loader refuses to
// start it.
extern "C" int quenlo_left_out();
int main() { return quenlo_left_out(); }
