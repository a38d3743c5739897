#include "services/runtime/program.h"
#include "tune/tune.h"

int main() {
    return lf::runProgram("LFTUNE", [] {
        lf::tune::TuneState state;
        lf::tune::runTune(state);
    });
}
