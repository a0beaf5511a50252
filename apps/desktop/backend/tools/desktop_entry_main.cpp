// Writes the launcher entry of the program at argv[1] to argv[2]; run by `cmake --install` with the
// installed program's path, so the entry's Exec line is quoted by the same code as the autostart entry.
#include "shell/desktop_entry.hpp"

#include <cstdio>
#include <fstream>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: pelso-desktop-entry PROGRAM OUTPUT\n", stderr);
        return 2;
    }
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << pelso::desktop::application_desktop_entry(argv[1]);
    out.close();
    if (!out) {
        std::fprintf(stderr, "could not write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
