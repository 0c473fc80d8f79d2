// Scaffolding until the program lands.
#include <cstdio>
int main() {
    std::fputs("lineconf: not built yet\n", stderr);
    return 1;
}
