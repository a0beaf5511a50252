/*
 * Entry point: passes arguments to main_entry and returns its status.
 */
#include "app.hpp"

int main(int argc, char** argv) { return pelso::cli::main_entry(argc, argv); }
