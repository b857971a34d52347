#include "driver/driver.h"

int main(int argc, char** argv) {
    static RunState rs;
    RunDriver(rs, argc, argv);
}
