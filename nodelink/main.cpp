#include "nodelink/state.h"

int main(int argc, char** argv) { return nl::nodelink_main(argc, argv); }
