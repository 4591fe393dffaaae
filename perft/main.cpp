/*
 * Passes the command line to perftMain and returns its result as exit status.
 */
#include "perft/tool.h"

int main(int argc, char** argv) {
    return varnhold::perftMain(argc, argv);
}
