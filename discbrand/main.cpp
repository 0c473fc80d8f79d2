// Scaffolding until the program lands.
#include <cstdio>
int main() {
    std::fputs("discbrand: not built yet\n", stderr);
    return 1;
}
