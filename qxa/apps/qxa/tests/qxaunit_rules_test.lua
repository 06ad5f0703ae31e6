-- The unit-test runner's rules, run by the stock lua5.2: how a value splits
-- into the scripts and the options, and the status of a run.
local lu = require "luaunit"
local runner = dofile(arg[1])

TestParse = {}

function TestParse:testValuesAndOptions()
    local cases = {
        {"t/test_*.lua", "t/test_*.lua", {patterns = {}}},
        {"my tests/a.lua", "my tests/a.lua", {patterns = {}}},
        {"a.lua --pattern Net --exclude Slow --pattern Disk", "a.lua", {patterns = {"Net", "!Slow", "Disk"}}},
        {"a.lua --junit r.xml --tap r.tap --no-init", "a.lua", {patterns = {}, junit = "r.xml", tap = "r.tap", noInit = true}},
        {"a.lua  --no-init\t--pattern  x", "a.lua", {patterns = {"x"}, noInit = true}},
    }
    for _, c in ipairs(cases) do
        local spec, options = runner.parse(c[1])
        lu.assertEquals(spec, c[2], c[1])
        lu.assertEquals(options, c[3], c[1])
    end
end

function TestParse:testWrongOptions()
    local cases = {
        {"a.lua --fast", "unknown test runner option '--fast'"},
        {"a.lua --junit", "--junit needs a value"},
        {"a.lua --pattern [", "--pattern [ is not a Lua pattern"},
        {"a.lua --exclude %", "--exclude % is not a Lua pattern"},
    }
    for _, c in ipairs(cases) do
        local spec, err = runner.parse(c[1])
        lu.assertNil(spec, c[1])
        lu.assertStrContains(err, c[2])
    end
end

function TestParse:testStatusIsCappedAndNoTestIsItsOwn()
    local cases = {{5, 0, 0}, {5, 1, 1}, {300, 99, 99}, {300, 100, 100}, {300, 256, 100}, {0, 0, 101}}
    for _, c in ipairs(cases) do
        lu.assertEquals(runner.status(c[1], c[2]), c[3], c[1] .. "/" .. c[2])
    end
end

os.exit(lu.LuaUnit.run("--verbose"))
