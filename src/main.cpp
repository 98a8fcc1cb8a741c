// The vellamor program: everything starts in run().
#include "startup.h"

int main(int argc, char** argv) { return vellamor::run(argc, argv); }
