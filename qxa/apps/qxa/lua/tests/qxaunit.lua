-- The unit-test runner of "qx_agent --unittest VALUE". VALUE names the test
-- scripts, then the runner's options:
--
--   SPEC [--pattern P]... [--exclude P]... [--junit FILE] [--tap FILE] [--no-init]
--
-- SPEC is a path whose file name may hold the wildcards * and ?; options
-- begin at the first " --" and are words separated by blanks. In every
-- script, each global whose name starts with "test" or "Test" is a test (a
-- function, or a table of test methods), and LuaUnit's assertions
-- (assertEquals, assertError, fail, skipIf, ...) are globals. --pattern keeps the tests whose
-- name ("TestClass.testMethod" or "testFunction") matches one of the Lua
-- patterns given, --exclude drops those matching; --junit and --tap also
-- write the results to FILE; --no-init is the host's (the application is
-- neither loaded nor initialised). The result is the run's status:
--   0        every selected test passed (skipped ones count as passed)
--   1-100    that many tests failed or raised an error (100: 100 or more)
--   101      no test found: no script matched, none held a test, or the
--            patterns selected none
--   102      a test script could not be loaded or its top-level code failed
--            (no test is run), or the scripts could not be listed
--   103      the options are wrong, or a report file could not be written
local lu = require("luaunit")

local runner = {
    PASSED = 0,
    MAX_FAILED = 100,
    NO_TESTS = 101,
    BROKEN_SCRIPT = 102,
    BAD_OPTIONS = 103,
}

local function report(text)
    io.stderr:write("tests.qxaunit: ", text, "\n")
end

-- The spec and a table of options, or nil and the reason.
function runner.parse(value)
    local start = value:find(" --", 1, true)
    local options = { patterns = {} }
    if not start then
        return value, options
    end
    -- Blanks before the options are not part of the scripts' name.
    local spec = value:sub(1, start - 1):gsub("[ \t]+$", "")
    local words = {}
    for word in value:sub(start + 1):gmatch("[^ \t]+") do
        words[#words + 1] = word
    end
    local i = 1
    while i <= #words do
        local word = words[i]
        if word == "--no-init" then
            options.noInit = true
        elseif word == "--pattern" or word == "--exclude" or word == "--junit" or word == "--tap" then
            local given = words[i + 1]
            if not given then
                return nil, word .. " needs a value"
            end
            i = i + 1
            if word == "--junit" or word == "--tap" then
                options[word:sub(3)] = given
            else
                local ok, err = pcall(string.find, "", given)
                if not ok then
                    return nil, string.format("%s %s is not a Lua pattern: %s", word, given, tostring(err))
                end
                -- LuaUnit's form: an exclusion starts with "!".
                options.patterns[#options.patterns + 1] = (word == "--exclude" and "!" or "") .. given
            end
        else
            return nil, "unknown test runner option '" .. word .. "' (known: --pattern, --exclude, --junit, --tap, --no-init)"
        end
        i = i + 1
    end
    return spec, options
end

-- The status for `failed` tests out of `selected`.
function runner.status(selected, failed)
    if failed > 0 then
        return math.min(failed, runner.MAX_FAILED)
    end
    if selected == 0 then
        return runner.NO_TESTS
    end
    return runner.PASSED
end

local function wildcardToPattern(name)
    local pattern = name:gsub("[%^%$%(%)%%%.%[%]%+%-]", "%%%0")
    pattern = pattern:gsub("%*", ".*"):gsub("%?", ".")
    return "^" .. pattern .. "$"
end

-- The scripts SPEC names, sorted; nil and the reason when they cannot be listed.
local function expand(spec)
    local dir, name = spec:match("^(.*)/([^/]*)$")
    if not dir then
        dir, name = ".", spec
    elseif dir == "" then
        dir = "/"
    end
    if not name:find("[%*%?]") then
        return { spec }
    end
    local ok, lfs = pcall(require, "lfs")
    if not ok then
        return nil, "wildcards need the lfs module: " .. tostring(lfs)
    end
    local pattern = wildcardToPattern(name)
    local files = {}
    local iterOk, iter, state = pcall(lfs.dir, dir)
    if not iterOk then
        return files
    end
    for entry in iter, state do
        if entry:sub(1, 1) ~= "." and entry:match(pattern) then
            local path = (dir == "/" and "" or dir) .. "/" .. entry
            if lfs.attributes(path, "mode") == "file" then
                files[#files + 1] = path
            end
        end
    end
    table.sort(files)
    return files
end

-- Text that an XML parser takes: valid UTF-8 without control characters
-- (other bytes become "?"), with the markup characters escaped.
local function xmlText(text)
    text = tostring(text or "")
    local out = {}
    local i, n = 1, #text
    while i <= n do
        local c = text:byte(i)
        local len = c < 0x80 and 1 or (c >= 0xc2 and c <= 0xdf) and 2 or (c >= 0xe0 and c <= 0xef) and 3
            or (c >= 0xf0 and c <= 0xf4) and 4 or 0
        local ok = len > 0 and i + len - 1 <= n
        for k = 1, len - 1 do
            local d = ok and text:byte(i + k)
            ok = ok and d >= 0x80 and d <= 0xbf
        end
        if ok and len == 3 then
            local d = text:byte(i + 1)
            ok = not (c == 0xe0 and d < 0xa0) and not (c == 0xed and d >= 0xa0)
        elseif ok and len == 4 then
            local d = text:byte(i + 1)
            ok = not (c == 0xf0 and d < 0x90) and not (c == 0xf4 and d >= 0x90)
        end
        if not ok or (c < 0x20 and c ~= 9 and c ~= 10 and c ~= 13) or c == 0x7f then
            out[#out + 1] = "?"
            i = i + 1
        else
            out[#out + 1] = text:sub(i, i + len - 1)
            i = i + len
        end
    end
    return (table.concat(out):gsub("[&<>\"']", {
        ["&"] = "&amp;",
        ["<"] = "&lt;",
        [">"] = "&gt;",
        ['"'] = "&quot;",
        ["'"] = "&apos;",
    }))
end

local function junitReport(nodes, files, seconds)
    local counts = { tests = #nodes, failures = 0, errors = 0, skipped = 0 }
    local suites, order = {}, {}
    for _, node in ipairs(nodes) do
        local file = files[node.testName] or "?"
        if not suites[file] then
            suites[file] = { tests = 0, failures = 0, errors = 0, skipped = 0, time = 0, cases = {} }
            order[#order + 1] = file
        end
        local suite = suites[file]
        suite.tests = suite.tests + 1
        suite.time = suite.time + (node.duration or 0)
        local method = node.testName:match("^[^.]+%.(.+)$") or node.testName
        local classname = node.className ~= "[TestFunctions]" and node.className or "functions"
        local case = { string.format('    <testcase classname="%s" name="%s" file="%s" time="%.3f"',
            xmlText(classname), xmlText(method), xmlText(file), node.duration or 0) }
        local kind = node:isFailure() and "failure" or node:isError() and "error" or nil
        if kind then
            local key = kind == "failure" and "failures" or "errors"
            suite[key], counts[key] = suite[key] + 1, counts[key] + 1
            case[#case + 1] = string.format('>\n      <%s message="%s">%s</%s>\n    </testcase>\n', kind,
                xmlText(node.msg), xmlText(node.stackTrace), kind)
        elseif node:isSkipped() then
            suite.skipped, counts.skipped = suite.skipped + 1, counts.skipped + 1
            case[#case + 1] = string.format('>\n      <skipped message="%s"/>\n    </testcase>\n', xmlText(node.msg))
        else
            case[#case + 1] = "/>\n"
        end
        suite.cases[#suite.cases + 1] = table.concat(case)
    end
    local out = { '<?xml version="1.0" encoding="UTF-8"?>\n',
        string.format('<testsuites name="qxaunit" tests="%d" failures="%d" errors="%d" skipped="%d" time="%.3f">\n',
            counts.tests, counts.failures, counts.errors, counts.skipped, seconds) }
    for _, file in ipairs(order) do
        local s = suites[file]
        out[#out + 1] = string.format(
            '  <testsuite name="%s" tests="%d" failures="%d" errors="%d" skipped="%d" time="%.3f">\n', xmlText(file),
            s.tests, s.failures, s.errors, s.skipped, s.time)
        out[#out + 1] = table.concat(s.cases)
        out[#out + 1] = "  </testsuite>\n"
    end
    out[#out + 1] = "</testsuites>\n"
    return table.concat(out)
end

local function tapLine(text)
    return (tostring(text or ""):gsub("[\r\n]+", " "))
end

local function tapReport(nodes)
    local out = { "TAP version 13\n", string.format("1..%d\n", #nodes) }
    for i, node in ipairs(nodes) do
        if node:isSuccess() then
            out[#out + 1] = string.format("ok %d - %s\n", i, tapLine(node.testName))
        elseif node:isSkipped() then
            out[#out + 1] = string.format("ok %d - %s # SKIP %s\n", i, tapLine(node.testName), tapLine(node.msg))
        else
            out[#out + 1] = string.format("not ok %d - %s\n", i, tapLine(node.testName))
            local lines = tostring(node.msg or "") .. "\n" .. tostring(node.stackTrace or "")
            for line in lines:gmatch("[^\n]+") do
                out[#out + 1] = "# " .. line:gsub("\r", "") .. "\n"
            end
        end
    end
    return table.concat(out)
end

-- Writes `text` to a new file beside `path`, then renames it into place, so
-- a reader never sees half a report.
local function writeReport(path, text)
    local temporary = string.format("%s.%d%06d.tmp", path, os.time(), math.random(0, 999999))
    local file, err = io.open(temporary, "wb")
    if not file then
        return nil, err
    end
    local ok, writeErr = file:write(text)
    local closed, closeErr = file:close()
    if not ok or not closed then
        os.remove(temporary)
        return nil, tostring(writeErr or closeErr)
    end
    local renamed, renameErr = os.rename(temporary, path)
    if not renamed then
        os.remove(temporary)
        return nil, renameErr
    end
    return true
end

function runner.run(value)
    local spec, options = runner.parse(value)
    if not spec then
        report(options)
        return runner.BAD_OPTIONS
    end
    local files, listErr = expand(spec)
    if not files then
        report(listErr)
        return runner.BROKEN_SCRIPT
    end
    if #files == 0 then
        report(spec .. ": no test scripts match")
        return runner.NO_TESTS
    end

    -- LuaUnit's assertions (assertEquals, assertError, fail, skipIf ...)
    -- are globals of every script, beside the agent's own.
    local assertions = {}
    for name, fn in pairs(lu) do
        if type(fn) == "function" and (name:match("^assert") or name:match("^fail") or name:match("^skip")
            or name:match("^success")) then
            assertions[name] = fn
        end
    end
    local function lookup(_, name)
        local fn = assertions[name]
        if fn ~= nil then
            return fn
        end
        return _G[name]
    end

    local instances, fileOf = {}, {}
    for _, file in ipairs(files) do
        -- Each script gets its own globals, so two scripts may reuse names.
        local env = setmetatable({}, { __index = lookup })
        local chunk, err = loadfile(file, "t", env)
        if not chunk then
            report(tostring(err))
            return runner.BROKEN_SCRIPT
        end
        local ok, runErr = pcall(chunk)
        if not ok then
            report(file .. ": " .. tostring(runErr))
            return runner.BROKEN_SCRIPT
        end
        local names = {}
        for k, v in pairs(env) do
            if type(k) == "string" and lu.LuaUnit.isTestName(k) and (type(v) == "table" or type(v) == "function") then
                names[#names + 1] = k
            end
        end
        table.sort(names)
        for _, k in ipairs(names) do
            instances[#instances + 1] = { k, env[k] }
            for _, expanded in ipairs(lu.LuaUnit.expandClasses({ { k, env[k] } })) do
                fileOf[expanded[1]] = fileOf[expanded[1]] or file
            end
        end
    end

    local selected = lu.LuaUnit.applyPatternFilter(options.patterns, lu.LuaUnit.expandClasses(instances))
    if #selected == 0 then
        report(#instances == 0 and (spec .. ": no test found (a test is a global named test* or Test*)")
            or (spec .. ": the patterns selected none of the tests"))
        return runner.NO_TESTS
    end

    -- Explicit options keep LuaUnit from reading the agent's own arg table
    -- and its LUAUNIT_* environment variables.
    local args = { "--verbose", "--output", "text" }
    for _, pattern in ipairs(options.patterns) do
        if pattern:sub(1, 1) == "!" then
            args[#args + 1], args[#args + 2] = "--exclude", pattern:sub(2)
        else
            args[#args + 1], args[#args + 2] = "--pattern", pattern
        end
    end
    local started = os.clock()
    local lunit = lu.LuaUnit.new()
    -- runSuiteByInstances takes a single option; its steps take them all.
    lunit:initFromArguments(table.unpack(args))
    lunit:registerSuite()
    lunit:internalRunSuiteByInstances(instances)
    lunit:unregisterSuite()
    local result = lunit.result
    local nodes = result.allTests
    local failed = 0
    for _, node in ipairs(nodes) do
        if node:isFailure() or node:isError() then
            failed = failed + 1
        end
    end
    -- A test that never reached its end (none should) counts as failed.
    failed = failed + math.max(0, #selected - #nodes)
    local status = runner.status(#nodes, failed)

    for _, format in ipairs({ "junit", "tap" }) do
        local path = options[format]
        if path then
            local text = format == "junit" and junitReport(nodes, fileOf, os.clock() - started) or tapReport(nodes)
            local ok, err = writeReport(path, text)
            if not ok then
                report(string.format("cannot write the %s report %s: %s", format, path, tostring(err)))
                if status == runner.PASSED then
                    status = runner.BAD_OPTIONS
                end
            end
        end
    end
    return status
end

return setmetatable(runner, {
    __call = function(_, value)
        return runner.run(value)
    end,
})
