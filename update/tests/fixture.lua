-- Shared set-up of the module's tests: loads the module under test and builds
-- update sources and repositories in temporary folders.
local moduleDir = assert(os.getenv("UPDATE_MODULE_DIR"), "UPDATE_MODULE_DIR names the folder of update.so")
package.cpath = moduleDir .. "/?.so;" .. package.cpath

local fixture = {}

fixture.update = require "update"

local function quote(path)
    return "'" .. path:gsub("'", "'\\''") .. "'"
end

function fixture.tempdir()
    local path = os.tmpname()
    os.remove(path)
    assert(os.execute("mkdir -p " .. quote(path)))
    return path
end

function fixture.mkdir(path)
    assert(os.execute("mkdir -p " .. quote(path)))
end

function fixture.remove(path)
    os.execute("rm -rf " .. quote(path))
end

function fixture.write(path, text)
    local file = assert(io.open(path, "wb"))
    file:write(text)
    file:close()
end

function fixture.read(path)
    local file = io.open(path, "rb")
    if not file then
        return nil
    end
    local text = file:read("*a")
    file:close()
    return text
end

-- Sorted names in a folder; an empty list when it does not exist.
function fixture.list(path)
    local names = {}
    local ls = io.popen("ls -A " .. quote(path) .. " 2>/dev/null")
    for name in ls:lines() do
        names[#names + 1] = name
    end
    ls:close()
    table.sort(names)
    return names
end

-- The standard offer: product 100 with a vexo pattern, a dravok pattern, a
-- scan engine and the qxru item; product 200 with an engine and a Chinese
-- vexo pattern; product 300 with a tool only.
fixture.catalogue = [[
# offered by the test source
product 1 100 -1 -1 -1 -1 5.0.0.0
component 3 4 1 -1 -1 -1 1.5000.0.0 packages/pattern_0001.zip
component 3 0x48040066 -1 -1 -1 -1 1234567.0.0.0 packages/dravok_00001.zip
component 2 0x48000202 -1 -1 -1 -1 9.7500.1005.0 packages/engine_0001.zip
component 22 2213 -1 -1 -1 -1 1.500.0.0 packages/qxru_000001.zip
product 1 200 -1 -1 -1 -1 2.0.0.0
component 2 0x48000203 -1 -1 -1 -1 3.0.0.0 packages/engine_0002.zip
component 3 4 2 -1 -1 -1 2.0.0.0 packages/pattern_0002.zip
product 1 300 -1 -1 -1 -1 1.0.0.0
component 2 7 -1 -1 -1 -1 1.0.0.0 packages/tool_00000001.zip
]]

fixture.packages = {
    "dravok_00001.zip", "engine_0001.zip", "engine_0002.zip", "pattern_0001.zip",
    "pattern_0002.zip", "qxru_000001.zip", "tool_00000001.zip",
}

-- Fills in the sizes and digests of the source's catalogue and signs it with
-- the test key, which the tests' trust folder holds.
-- options: more arguments for relay-publish, such as "--diffcount 2".
function fixture.publish(source, options)
    local tool = assert(os.getenv("RELAY_PUBLISH"), "RELAY_PUBLISH names relay-publish")
    local key = assert(os.getenv("RELAY_TEST_KEY"), "RELAY_TEST_KEY names the private test key")
    assert(os.execute(quote(tool) .. " --key " .. quote(key) .. " --expires-days 1 " .. (options or "") .. " " ..
                      quote(source) .. " >/dev/null"))
end

-- A folder with a published source and an empty place for the repository.
function fixture.new(catalogue)
    local root = fixture.tempdir()
    local place = {root = root, source = root .. "/source", repository = root .. "/repo"}
    fixture.mkdir(place.source .. "/packages")
    fixture.write(place.source .. "/catalogue.txt", catalogue or fixture.catalogue)
    for _, name in ipairs(fixture.packages) do
        fixture.write(place.source .. "/packages/" .. name, "contents of " .. name)
    end
    fixture.publish(place.source)
    return place
end

-- Runs f and returns the message of the error it raised.
function fixture.errorOf(f, ...)
    local ok, message = pcall(f, ...)
    assert(not ok, "expected an error")
    return message
end

return fixture
