// What an operation adds to its status message: which URLs failed and why,
// and which source served it. Kept per thread until the next operation starts,
// without the credentials of any URL in it; control characters are escaped
// when it is read.
#pragma once

#include "nimrelay/nimrelay.h"

#include <string>

namespace nimrelay {

void clearStatusDetail();
void setStatusDetail(NIMRELAY_Status status, const std::string& detail);

}  // namespace nimrelay
