#include "services/runtime/program.h"
#include "tune/tune.h"

int main() {
    return lf::runProgram("LFTUNE", [] {
        // Its devices are open: what fails from here on is a run-time error.
        lf::startUpComplete();
        lf::tune::TuneState state;
        lf::tune::runTune(state);
    });
}
