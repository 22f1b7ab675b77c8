// Linked with the whole archive of one shell layer and nothing but the
// libraries that layer declares: the program links only when every symbol the
// layer uses is defined in a layer it depends on. It is never run.
int main() { return 0; }
