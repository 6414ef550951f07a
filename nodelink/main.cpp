/*
 * Program entry: passes the arguments to nl::nodelink_main and exits with its status.
 */
#include "nodelink/process.h"

int main(int argc, char** argv) { return nl::nodelink_main(argc, argv); }
