/*
 * Passes the command line to ProgramMain and returns its result.
 */
#include "startup/program_entry.h"

int main(int argc, char** argv) { return brennvale::ProgramMain(argc, argv); }
