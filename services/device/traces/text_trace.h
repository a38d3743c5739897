// The text trace of the port writes.
#pragma once

#include <memory>
#include <string>

#include "services/device/ports.h"

namespace lf {

/// Opens a trace file for writing (appending or from empty); a failure is
/// raised with a detail line naming the file.
int openTraceFile(const std::string& path, bool append, const Site& site = Site::current());

/// What opening the trace `path` would refuse, found without opening or
/// creating it (a check of the station): raises as openTraceFile does.
void lookTraceFile(const std::string& path, const Site& site = Site::current());

/// The text trace: one line "SECONDS PORT VALUE" per write, e.g.
/// "12.345678 037A 05", written through at once; 20h<-20h acknowledgements
/// are left out. Opens PATH for appending.
std::unique_ptr<PortObserver> makeTextTrace(const std::string& path, const Site& site = Site::current());

}  // namespace lf
