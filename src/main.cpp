// The vellamor program: everything starts in run().
#include "common.h"
#include "startup.h"

int main(int argc, char** argv) { vellamor::end_process(vellamor::run(argc, argv)); }
