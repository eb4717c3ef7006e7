/*
 * Hands the arguments to program_entry and exits with its code.
 */
#include "app/run.h"

int main(int argc, char** argv) { return kelvo::shell::program_entry(argc, argv); }
