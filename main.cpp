/*
 * Entry point: passes the command line straight to qel::run.
 */
#include "src/lib.h"

int main(int argc, char** argv) { qel::run(argc, argv); }
