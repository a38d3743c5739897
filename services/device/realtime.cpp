#include "services/device/realtime.h"

namespace lf {

std::string beginPreciseTiming() { return {}; }

}  // namespace lf
