/*
 * Passes the arguments on and returns the command's result as exit status.
 */
#include "main/commands.h"

int main(int argc, char** argv) { return orvo::cmd::Main(argc, argv); }
