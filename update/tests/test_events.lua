local lu = require "luaunit"
local fixture = dofile(arg[0]:match("^(.-)[^/]*$") .. "fixture.lua")
local update = fixture.update

TestEvents = {}

local place

function TestEvents:setUp()
    place = fixture.new()
end

function TestEvents:tearDown()
    fixture.remove(place.root)
end

-- Options with a handler for every named event that records what it got.
local function recorder(answer)
    local seen = {}
    local options = {zu = true}
    for _, name in ipairs({"download", "progress", "removebegin", "removefailed", "downloadbegin", "downloadend"}) do
        options[name] = function(event)
            seen[#seen + 1] = event
            return answer
        end
    end
    return options, seen
end

local function ofType(seen, name)
    local found = {}
    for _, event in ipairs(seen) do
        if event.type == name then found[#found + 1] = event end
    end
    return found
end

function TestEvents:testHandlersGetTheirEvents()
    local options, seen = recorder()
    local information, code = update.everything(place.repository, "c1t200", place.source, options)
    lu.assertEquals(code, 1)
    lu.assertIsTable(information)

    local total = #"contents of engine_0002.zip" + #"contents of pattern_0002.zip"
    lu.assertEquals(seen[1], {type = "downloadbegin", total = total, finished = 0})
    lu.assertEquals(seen[#seen], {type = "downloadend", total = total, finished = total})
    lu.assertEquals(ofType(seen, "download"), {
        {type = "download", information = "packages/engine_0002.zip", total = 27, finished = 27},
        {type = "download", information = "packages/pattern_0002.zip", total = 28, finished = 28},
    })
    local progress = ofType(seen, "progress")
    lu.assertEquals(#progress, 2)
    lu.assertEquals(progress[2], {type = "progress", information = "packages/pattern_0002.zip",
                                  total = total, finished = total})
    lu.assertEquals(#ofType(seen, "removebegin"), 0)
end

function TestEvents:testFailingHandlerDoesNotStopTheDownload()
    local calls = 0
    local options = {zu = true, progress = function() calls = calls + 1; error("handler broke") end,
                     download = function() return nil end}
    local information, code = update.everything(place.repository, "c1t100", place.source, options)
    lu.assertEquals(code, 1)
    lu.assertIsTable(information)
    lu.assertEquals(calls, 4)
    lu.assertEquals(fixture.list(place.repository .. "/packages"),
        {"dravok_00001.zip", "engine_0001.zip", "pattern_0001.zip", "qxru_000001.zip"})
end

-- Under the agent, the application API's log takes the error; the
-- operation's results are those of a handler that answered true.
function TestEvents:testHandlerErrorsAreLogged()
    local logged = {}
    package.loaded.qxa = nil
    package.preload.qxa = function()
        return {log = function(level, text) logged[#logged + 1] = level .. ": " .. text end}
    end
    local options = {zu = true, download = function(event) error("no room for " .. event.information, 0) end,
                     progress = function() error({}) end}
    local information, code = update.everything(place.repository, "c1t100", place.source, options)
    package.preload.qxa, package.loaded.qxa = nil, nil
    lu.assertEquals(code, 1)
    lu.assertIsTable(information)
    lu.assertEquals(logged[1], "error: update: the progress event handler failed (error object is a table value)")
    lu.assertStrMatches(logged[2],
        "error: update: the download event handler failed: no room for packages/[%w_]+%.zip")
    lu.assertEquals(#logged, 8)
end

function TestEvents:testReplacedPackagesAreAnnounced()
    lu.assertEquals(select(2, update.everything(place.repository, "c1t200", place.source, {zu = true})), 1)
    -- The publisher's next catalogue: one version above the first.
    fixture.write(place.source .. "/catalogue.txt", "version 1\n" ..
        "product 1 200 -1 -1 -1 -1 2.0.0.0\ncomponent 3 4 2 -1 -1 -1 2.1.0.0 packages/pattern_0003.zip\n")
    fixture.write(place.source .. "/packages/pattern_0003.zip", "newer")
    fixture.publish(place.source)
    local options, seen = recorder(true)
    lu.assertEquals(select(2, update.everything(place.repository, "c1t200", place.source, options)), 1)
    lu.assertEquals(ofType(seen, "removebegin"), {
        {type = "removebegin", information = "packages/pattern_0002.zip", total = 0, finished = 0},
    })
    lu.assertEquals(fixture.list(place.repository .. "/packages"), {"engine_0002.zip", "pattern_0003.zip"})
end

function TestEvents:testNamesKeepTheirBytes()
    local name = "caf\195\169_package.zip"
    fixture.write(place.source .. "/catalogue.txt",
        "product 1 100 -1 -1 -1 -1 1.0.0.0\ncomponent 3 4 1 -1 -1 -1 1.0.0.0 packages/" .. name .. "\n")
    fixture.write(place.source .. "/packages/" .. name, "x")
    fixture.publish(place.source)
    local options, seen = recorder()
    lu.assertEquals(select(2, update.everything(place.repository, "c1t100", place.source, options)), 1)
    lu.assertEquals(ofType(seen, "download")[1].information, "packages/" .. name)
end

os.exit(lu.LuaUnit.run())
