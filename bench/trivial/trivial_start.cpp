// The floor of a process start: a program that does nothing, linked with velto's libraries.
int main() { return 0; }
