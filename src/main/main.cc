/*
 * Hands the command line to the service shell and returns its exit status.
 */
#include "main/shell.h"

int main(int argc, char** argv) { return pelto::runShell(argc, argv); }
