#include <gtest/gtest.h>

#include "e2e_support.h"

// An error raised by an update event handler does not stop the download
// (the relay gets the answer of a handler that returned true) and is written
// to the agent's log through the application API.
TEST(UpdateEvents, HandlerErrorsReachTheLog)
{
    Installation inst;
    inst.AddAppModule("qx_agent",
                      "local update = require 'update'\n"
                      "return { main = function()\n"
                      "  local got, code = update.everything(dom:get('app.path.work') .. '/repo', 'c1t100',\n"
                      "    '" QXA_SOURCE_DIR "/samples/update_source',\n"
                      "    { zu = true, download = function(e) error('cannot show ' .. e.information, 0) end })\n"
                      "  print('status', code, got ~= nil)\n"
                      "  return 0 end }\n");
    RunResult r = inst.Run({"-w", inst.path("work"), "-c", QXA_BUILD_DIR "/lib/?.so"},
                           {{"NIMRELAY_TRUST_DIR", QXA_SOURCE_DIR "/samples/trusted-keys"}});
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_EQ("status\t1\ttrue\n", r.out);
    std::string log = ReadFile(inst.path("work/qx_agent.log"));
    EXPECT_TRUE(Contains(log, "Error: update: the download event handler failed: cannot show packages/")) << log;
    // In the agent the log takes it, not standard error.
    EXPECT_FALSE(Contains(r.err, "event handler failed")) << r.err;
}
