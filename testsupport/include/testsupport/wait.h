// Bounded polling for what another thread or process does.
#ifndef TESTSUPPORT_WAIT_H
#define TESTSUPPORT_WAIT_H

#include <functional>

namespace testsupport {

// Asks `condition` every `pollMs` until it holds (true) or `timeoutMs` have
// passed (false).
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 10000, int pollMs = 1);

}  // namespace testsupport

#endif
