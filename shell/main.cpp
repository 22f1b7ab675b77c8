/*
 * Entry point: passes the command line to shell::run and exits with its status.
 */
#include "shell/app/run.h"

int main(int argc, char** argv) { return shell::run(argc, argv); }
