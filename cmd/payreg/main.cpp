/*
 * Hands the command line to payreg::Main, whose result becomes the exit status.
 */
#include "cmd/payreg/app.h"

int main(int argc, char** argv) { return payreg::Main(argc, argv); }
