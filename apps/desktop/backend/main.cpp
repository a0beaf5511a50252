/*
 * Program entry point that hands its arguments to the desktop shell's run function.
 */
#include "shell/run.hpp"

int main(int argc, char** argv) { return pelso::desktop::run(argc, argv); }
