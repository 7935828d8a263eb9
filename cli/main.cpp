/*
 * Hands the arguments after the program name to run, whose result becomes the exit status.
 */
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "run.h"

int main(int argc, char** argv) {
    // Has to come before any stream input or output.
    std::ios::sync_with_stdio(false);
    const std::vector<std::string> args(argv + 1, argv + argc);
    return sonmark::cli::run(args, std::cout, std::cerr, {.errIsTerminal = isatty(STDERR_FILENO) == 1});
}
