/*
 * Hands the command line to run_program and exits with its status.
 */
#include "driver/program.h"

int main(int argc, char** argv) { return orv7::driver::run_program(argc, argv); }
