local lu = require "luaunit"
local fixture = dofile(arg[0]:match("^(.-)[^/]*$") .. "fixture.lua")
local update = fixture.update

TestOperations = {}

local place
local emptyServerIni = "[PATTERN]\n\n[ENGINE]\n\n[All_Product]\n\n"

function TestOperations:setUp()
    place = fixture.new()
end

function TestOperations:tearDown()
    fixture.remove(place.root)
end

local function packages()
    return fixture.list(place.repository .. "/packages")
end

local function names(information)
    local found = {}
    for i, entity in ipairs(information) do
        found[i] = entity.name
    end
    return found
end

-- A repository that already holds an old ZU package.
local function stalePackage()
    fixture.mkdir(place.repository .. "/packages")
    fixture.write(place.repository .. "/server.ini", "[PATTERN]\n\n[ENGINE]\n\n[All_Product]\n1,1,-1,-1,-1,-1=1.0.0.0\n\n")
    fixture.write(place.repository .. "/packages/old_pattern_01.zip", "old")
end

local product100 = {"c1t100v5.0.0l-1p-1r-1o-1", "c3t4l1p-1r-1o-1", "c3t1208221798l-1p-1r-1o-1",
                    "c2t1207960066l-1p-1r-1o-1", "c22t2213l-1p-1r-1o-1"}

function TestOperations:testListFillsPositionsAndFriendlyKeys()
    stalePackage()
    local information, code, message = update.list(place.repository, {"c1t100", "c1t200"}, place.source)
    lu.assertEquals(code, 1)
    lu.assertEquals(message, "The operation completed successfully")
    local expected = {table.unpack(product100)}
    expected[6] = "c1t200v2.0.0l-1p-1r-1o-1"
    expected[7] = "c2t1207960067l-1p-1r-1o-1"
    expected[8] = "c3t4l2p-1r-1o-1"
    lu.assertEquals(names(information), expected)
    lu.assertEquals(information[1].version, "5.0")
    lu.assertEquals(information[2].extract, "c3t4v1.5000.0l1p-1r-1o-1")
    lu.assertEquals(information[3].version, "12.345.67")
    lu.assertEquals(information[4].version, "9.750.1005")
    lu.assertEquals(information[5].version, "1.050")
    lu.assertTrue(rawequal(information.vexo_english, information[2]))
    lu.assertTrue(rawequal(information.dravok, information[3]))
    lu.assertTrue(rawequal(information.qxru, information[5]))
    lu.assertTrue(rawequal(information.vexo_china, information[8]))
    local keys = 0
    for _ in pairs(information) do keys = keys + 1 end
    lu.assertEquals(keys, 8 + 4)
    lu.assertEquals(packages(), {"old_pattern_01.zip"}, "list never cleans up")
end

function TestOperations:testListWithABadSourceCreatesNothing()
    local result, code = update.list(place.repository, "c1t100", place.root .. "/no-source")
    lu.assertNil(result)
    lu.assertEquals(code, -7)
    lu.assertEquals(fixture.list(place.root), {"source"})
end

function TestOperations:testListOfAnEntityWithoutTableLeavesAGap()
    fixture.write(place.source .. "/catalogue.txt", "product 1 100 -1 -1 -1 -1 1.0.0.0\n" ..
        "component 3 4 -10 -1 -1 -1 1.0.0.0\ncomponent 3 4 1 -1 -1 -1 1.0.0.0\n")
    fixture.publish(place.source)
    local information = update.list(place.repository, "c1t100", place.source)
    lu.assertNil(information[2])
    lu.assertEquals(information[3].name, "c3t4l1p-1r-1o-1")
end

function TestOperations:testEverythingKeepsPackagesWhenZuIsSet()
    local information, code = update.everything(place.repository, "c1t100", place.source, {zu = true})
    lu.assertEquals(code, 1)
    lu.assertEquals(names(information), product100)
    lu.assertEquals(packages(), {"dravok_00001.zip", "engine_0001.zip", "pattern_0001.zip", "qxru_000001.zip"})
    lu.assertEquals(fixture.read(place.repository .. "/packages/engine_0001.zip"), "contents of engine_0001.zip")
    local serverIni = fixture.read(place.repository .. "/server.ini")
    lu.assertStrContains(serverIni, "[PATTERN]\n3,4,1,-1,-1,-1=1.5000.0.0 packages/pattern_0001.zip\n")
    lu.assertStrContains(serverIni, "[All_Product]\n1,100,-1,-1,-1,-1=5.0.0.0\n")
end

function TestOperations:testEverythingRemovesZuPackagesAfterwards()
    local information, code = update.everything(place.repository, "c1t100", place.source)
    lu.assertEquals(code, 1)
    lu.assertEquals(#information, 5)
    lu.assertEquals(packages(), {})
    lu.assertEquals(fixture.read(place.repository .. "/server.ini"), emptyServerIni)

    update.everything(place.repository, "c1t100", place.source, {zu = false})
    lu.assertEquals(packages(), {}, "zu false alone keeps the removal")
end

function TestOperations:testRemovalFilterFromOptions()
    local offered = {}
    local options = {removezu = function(path)
        offered[#offered + 1] = path
        return path:find("engine", 1, true) ~= nil
    end}
    update.everything(place.repository, "c1t100", place.source, options)
    table.sort(offered)
    lu.assertEquals(offered, {
        place.repository .. "/packages/dravok_00001.zip", place.repository .. "/packages/engine_0001.zip",
        place.repository .. "/packages/pattern_0001.zip", place.repository .. "/packages/qxru_000001.zip",
    })
    lu.assertEquals(packages(), {"engine_0001.zip"})
end

function TestOperations:testZuTrueWithFilterDoesNotRemove()
    local called = false
    local options = {zu = true, removezu = function() called = true end}
    update.everything(place.repository, "c1t100", place.source, options)
    lu.assertFalse(called)
    lu.assertEquals(#packages(), 4)
end

function TestOperations:testFailedDownloadStillCleansUp()
    stalePackage()
    local information, code, message = update.everything(place.repository, "c1t999", place.source)
    lu.assertNil(information)
    lu.assertEquals(code, -8)
    lu.assertEquals(message, "Requested item is not offered by any update source")
    lu.assertEquals(packages(), {})
    lu.assertEquals(fixture.read(place.repository .. "/server.ini"), emptyServerIni)
end

function TestOperations:testPatternsKeepPatternsOnly()
    local information, code = update.patterns(place.repository, {"c1t100", "c1t200", "c1t300"}, place.source,
                                              {zu = true})
    lu.assertEquals(code, 1)
    lu.assertEquals(names(information), {"c1t100v5.0.0l-1p-1r-1o-1", "c3t4l1p-1r-1o-1",
        "c3t1208221798l-1p-1r-1o-1", "c22t2213l-1p-1r-1o-1", "c1t200v2.0.0l-1p-1r-1o-1", "c3t4l2p-1r-1o-1"})
    lu.assertEquals(packages(), {"dravok_00001.zip", "pattern_0001.zip", "pattern_0002.zip", "qxru_000001.zip"})
    lu.assertNotStrContains(fixture.read(place.repository .. "/server.ini"), "1,300,")
end

function TestOperations:testPatternsExceptVexoDropVexo()
    local information, code = update.patternsExceptVexo(place.repository, {"c1t100", "c1t200"}, place.source,
                                                        {zu = true})
    lu.assertEquals(code, 1)
    lu.assertEquals(names(information), {"c1t100v5.0.0l-1p-1r-1o-1", "c3t1208221798l-1p-1r-1o-1",
                                         "c22t2213l-1p-1r-1o-1"})
    lu.assertEquals(packages(), {"dravok_00001.zip", "qxru_000001.zip"})
end

function TestOperations:testComponentsByName()
    local information, code = update.components(place.repository, {"c1t100", "c1t200"}, place.source,
                                                {zu = false}, {"c2t1207960066", "c2t1207960067v9"})
    lu.assertEquals(code, 1)
    lu.assertEquals(names(information), {"c1t100v5.0.0l-1p-1r-1o-1", "c2t1207960066l-1p-1r-1o-1",
        "c1t200v2.0.0l-1p-1r-1o-1", "c2t1207960067l-1p-1r-1o-1"})
    lu.assertEquals(packages(), {"engine_0001.zip", "engine_0002.zip"}, "no clean-up after components")
end

function TestOperations:testComponentsWithoutNamesDownloadsNothing()
    local information, code = update.components(place.repository, "c1t100", place.source)
    lu.assertEquals(code, 1)
    lu.assertEquals(information, {})
    lu.assertEquals(packages(), {})
end

function TestOperations:testExtractByIdentifierAndByTable()
    update.everything(place.repository, "c1t100", place.source, {zu = true})
    local information = update.list(place.repository, "c1t100", place.source)
    local destination = place.root .. "/out"
    lu.assertEquals({update.extract(place.repository, information.dravok, destination)},
                    {true, 1, "The operation completed successfully"})
    lu.assertEquals(fixture.read(destination .. "/dravok_00001.zip"), "contents of dravok_00001.zip")
    lu.assertTrue((update.extract(place.repository, "c2t1207960066v9.75.1005", destination .. "/engine")))
    lu.assertEquals(fixture.list(destination .. "/engine"), {"engine_0001.zip"})
    local result, code, message = update.extract(place.repository, "c2t1207960066v9.75.1006", destination)
    lu.assertNil(result)
    lu.assertEquals(code, -11)
    lu.assertEquals(message, "Component is not in the repository")
end

os.exit(lu.LuaUnit.run())
