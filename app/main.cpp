/*
 * Hands the process arguments to ProgramMain and returns its exit code.
 */
#include "app/form1.h"

int main(int argc, char** argv) { return ProgramMain(argc, argv); }
