/*
 * Hands the arguments after the program name to run_orv7emu and exits with its result.
 */
#include <iostream>

#include "serve/program.h"

int main(int argc, char** argv) {
    return orv7::serve::run_orv7emu(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
