// Writes each argument arguments() gives, as hexadecimal UTF-8 bytes, one per line: the
// console's code page cannot change what the test reads back.
#include <cstdio>

#include "cli/Arguments.h"

int main(int argc, char** argv) {
    for (const std::string& arg : arguments(argc, argv)) {
        for (unsigned char c : arg) std::printf("%02x", c);
        std::printf("\n");
    }
    return 0;
}
