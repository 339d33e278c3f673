/*
 * Hands the program's arguments to vantorel::cmd::Main and returns its result as the exit code.
 */
#include "cmd/entry.h"

int main(int argc, char** argv) { return vantorel::cmd::Main(argc, argv); }
