local lu = require "luaunit"
local fixture = dofile(arg[0]:match("^(.-)[^/]*$") .. "fixture.lua")
local update = fixture.update

local place

TestArguments = {}

function TestArguments:setUp()
    place = fixture.new()
end

function TestArguments:tearDown()
    fixture.remove(place.root)
end

local function list(...)
    return update.list(...)
end

-- The message of an error raised by list, without the position in front.
local function listError(...)
    local message = fixture.errorOf(list, ...)
    lu.assertStrContains(message, "test_arguments.lua:")
    return (message:gsub("^[^:]*:%d+: ", ""))
end

function TestArguments:testOptionErrors()
    local cases = {
        {{[1] = true}, "1 is not a valid option"},
        {{foo = 1}, "foo is not a valid option"},
        {{[true] = 1}, "options must be named"},
        {{buildpatch = 1}, "buildpatch must be a boolean"},
        {{enable_check_file_type_blacklist = "yes"}, "enable_check_file_type_blacklist must be a boolean"},
        {{maxmerge = "x"}, "maxmerge must be a integer"},
        {{maxbandwidth = {}}, "maxbandwidth must be a integer"},
        {{file_type_blacklist = {}}, "file_type_blacklist must be a string"},
        {{download = 1}, "download must be a function"},
        {{downloadend = "f"}, "downloadend must be a function"},
        {{zu = 1}, "zu must be boolean"},
        {{removezu = true}, "removezu must be a function"},
        {{unknown = 1}, "unknown must be a function"},
        {"fast", "not a table of options"},
        {7, "not a table of options"},
    }
    for _, case in ipairs(cases) do
        lu.assertEquals(listError(place.repository, "c1t100", place.source, case[1]), case[2])
    end
end

function TestArguments:testAcceptedOptions()
    local options = {
        maxbandwidth = 100, buildpatch = true, maxmerge = "7", diffcount = 1, keepcount = 2, httpslevel = 3,
        enable_check_file_type_blacklist = false, file_type_blacklist = "exe;dll", zu = true,
        unknown = function() end, removezu = function() end, progress = function() end,
    }
    local information, code = list(place.repository, "c1t100", place.source, options)
    lu.assertEquals(code, 1)
    lu.assertIsTable(information)
end

function TestArguments:testProductsErrors()
    lu.assertEquals(listError(place.repository, true, place.source), "expected products")
    lu.assertEquals(listError(place.repository, nil, place.source), "expected products")
    lu.assertEquals(listError(place.repository, {"c1t100", "d1"}, place.source), "invalid product class")
    lu.assertEquals(listError(place.repository, {"c1t100", {}}, place.source), "expected product id string")
    lu.assertEquals(listError(place.repository, "c1t100v1.00001", place.source), "minor version too large")
    local message = fixture.errorOf(list, nil, "c1t100")
    lu.assertStrContains(message, "bad argument #1 to 'list' (expected repository path)")
end

function TestArguments:testEmptyProductsAreAccepted()
    local information, code = list(place.repository, {}, place.source)
    lu.assertEquals(code, 1)
    lu.assertEquals(information, {})
end

function TestArguments:testSourcesForms()
    lu.assertEquals(listError(place.repository, "c1t100", true), "expected sources")
    local _, code = list(place.repository, "c1t100")
    lu.assertEquals(code, -5)
    _, code = list(place.repository, "c1t100", {})
    lu.assertEquals(code, -5, "an empty sources table gives no sources")
    _, code = list(place.repository, "c1t100", {url = place.source})
    lu.assertEquals(code, -5, "a table without elements is no source")
    _, code = list(place.repository, "c1t100", "file://" .. place.source)
    lu.assertEquals(code, 1)
    local proxied = {url = place.source, proxy = {type = 1, host = "proxy.invalid", port = "8080",
                                                  user = "me", password = "secret"}}
    _, code = list(place.repository, "c1t100", {proxied, {url = "/nowhere", proxy = {}}})
    lu.assertEquals(code, 1)
    local information, bareCode, message = list(place.repository, "c1t100", {{url = place.source}, "x"})
    lu.assertNil(information)
    lu.assertEquals(bareCode, -6, "element 2, a string, is a source without url")
    lu.assertIsString(message)
end

function TestArguments:testSourcesLengthHonoursMetamethods()
    local sources = setmetatable({{url = place.source}}, {__len = function() return 1 end})
    lu.assertEquals(select(2, list(place.repository, "c1t100", sources)), 1)
    local failing = setmetatable({}, {__len = function() error("no length") end})
    lu.assertStrContains(fixture.errorOf(list, place.repository, "c1t100", failing), "no length")
end

function TestArguments:testContextFailureComesFirst()
    -- A folder cannot be made below a file.
    local result, code, message = list(place.source .. "/catalogue.txt/repository", true, true, true)
    lu.assertNil(result)
    lu.assertEquals(code, -3)
    lu.assertEquals(message, "Cannot create or open the repository folder")
    result, code = update.everything("", "c1t100", place.source)
    lu.assertNil(result)
    lu.assertEquals(code, -1)
end

function TestArguments:testComponentNamesErrors()
    local message = fixture.errorOf(function()
        return update.components(place.repository, "c1t100", place.source, nil, {"c3t4", "zz"})
    end)
    lu.assertStrContains(message, ": invalid product class")
end

function TestArguments:testExtractAndRemovezuArguments()
    local cases = {
        {function() return update.extract(place.repository, "c3t4", nil) end,
            "bad argument #3 to 'extract' (expected destination directory)"},
        {function() return update.extract(place.repository, "x3t4", place.root) end,
            "bad argument #2 to 'extract' (invalid product class)"},
        {function() return update.extract(place.repository, {name = "c3t4"}, place.root) end,
            "bad argument #2 to 'extract' (expected product id string)"},
        {function() return update.extract(nil, "c3t4", place.root) end,
            "bad argument #1 to 'extract' (expected repository path)"},
        {function() return update.removezu() end, "bad argument #1 to 'removezu' (expected repository path)"},
        {function() return update.removezu(place.repository, 5) end,
            "bad argument #2 to 'removezu' (expected function)"},
    }
    for _, case in ipairs(cases) do
        lu.assertStrContains(fixture.errorOf(case[1]), case[2])
    end
end

function TestArguments:testNulBytesAreArgumentErrors()
    local cut = place.repository .. "\0/elsewhere"
    local cases = {
        {function() return list(cut, "c1t100", place.source) end,
            "bad argument #1 to 'list' (repository path holds a NUL byte)"},
        {function() return update.everything(cut, "c1t100", place.source) end,
            "bad argument #1 to 'everything' (repository path holds a NUL byte)"},
        {function() return list(place.repository, "c1t100", place.source .. "\0x") end,
            "source url holds a NUL byte"},
        {function() return list(place.repository, "c1t100", {{url = place.source .. "\0x"}}) end,
            "source url holds a NUL byte"},
        {function() return list(place.repository, "c1t100", {{url = place.source, proxy = {host = "a\0b"}}}) end,
            "proxy host holds a NUL byte"},
        {function() return list(place.repository, "c1t100", {{url = place.source, proxy = {user = "u\0"}}}) end,
            "proxy user holds a NUL byte"},
        {function()
            return list(place.repository, "c1t100", {{url = place.source, proxy = {password = "p\0w"}}})
        end, "proxy password holds a NUL byte"},
        {function() return list(place.repository, "c1t100", place.source, {file_type_blacklist = "exe\0dll"}) end,
            "file_type_blacklist holds a NUL byte"},
        {function() return list(place.repository, "c1t100", place.source, {["zu\0x"] = true}) end,
            "zu is not a valid option"},
        {function() return list(place.repository, "c1t100\0", place.source) end, "invalid field"},
        {function() return update.extract(place.repository, "c3t4", place.root .. "\0/x") end,
            "bad argument #3 to 'extract' (destination directory holds a NUL byte)"},
        {function() return update.extract(cut, "c3t4", place.root) end,
            "bad argument #1 to 'extract' (repository path holds a NUL byte)"},
        {function() return update.removezu(cut) end,
            "bad argument #1 to 'removezu' (repository path holds a NUL byte)"},
    }
    for _, case in ipairs(cases) do
        lu.assertStrContains(fixture.errorOf(case[1]), case[2])
    end
    -- Nothing was made at the path cut short.
    lu.assertEquals(fixture.list(place.repository), {})
end

function TestArguments:testNumbersServeAsText()
    local cwd = fixture.tempdir()
    local information, code = update.list(cwd .. "/" .. 42, "c1t100", place.source)
    lu.assertEquals(code, 1)
    lu.assertIsTable(information)
    fixture.remove(cwd)
end

os.exit(lu.LuaUnit.run())
