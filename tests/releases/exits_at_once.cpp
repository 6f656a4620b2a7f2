// A program that gives up before it does anything: the release that exits at once.
int main() { return 1; }
