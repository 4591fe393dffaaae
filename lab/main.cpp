#include "lab/driver.h"

int main(int argc, char** argv) {
    return varnhold::varnholdMain(argc, argv);
}
