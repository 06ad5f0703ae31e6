local lu = require "luaunit"
local fixture = dofile(arg[0]:match("^(.-)[^/]*$") .. "fixture.lua")
local update = fixture.update

TestRemovezu = {}

local repository
local emptyServerIni = "[PATTERN]\n\n[ENGINE]\n\n[All_Product]\n\n"
local names = {"a.zip", "abcdef.zip", "abcdefg.zip", "pattern_0001.zip", "pattern_0001_merged.zip",
               "readme.txt", "pattern_0002.ZIP", ".engine_0001.zip.0123456789abcdef.part"}

function TestRemovezu:setUp()
    repository = fixture.tempdir()
    fixture.mkdir(repository .. "/packages/sub_folder.zip")
    fixture.write(repository .. "/server.ini", "[PATTERN]\n3,4,1,-1,-1,-1=1.0.0.0 packages/pattern_0001.zip\n")
    for _, name in ipairs(names) do
        fixture.write(repository .. "/packages/" .. name, name)
    end
end

function TestRemovezu:tearDown()
    fixture.remove(repository)
end

-- The leftover temporary file goes too.
local kept = {"a.zip", "abcdef.zip", "pattern_0001_merged.zip", "pattern_0002.ZIP", "readme.txt", "sub_folder.zip"}

function TestRemovezu:testRemovesZuPackagesOnly()
    lu.assertEquals({update.removezu(repository)}, {true})
    lu.assertEquals(fixture.list(repository .. "/packages"), kept)
    lu.assertEquals(fixture.read(repository .. "/server.ini"), emptyServerIni)
end

function TestRemovezu:testTrailingSlashTouchesTheSameFiles()
    lu.assertTrue(update.removezu(repository .. "/", nil))
    lu.assertEquals(fixture.list(repository .. "/packages"), kept)
end

function TestRemovezu:testFilterDecides()
    local offered = {}
    local result = update.removezu(repository, function(path)
        offered[#offered + 1] = path
        if path:find("0001") then return true end
        if path:find("abcdefg") then error("filter broke") end
        return false
    end)
    lu.assertTrue(result)
    table.sort(offered)
    lu.assertEquals(offered, {repository .. "/packages/abcdefg.zip", repository .. "/packages/pattern_0001.zip",
                              repository .. "/packages/sub_folder.zip"})
    lu.assertEquals(fixture.list(repository .. "/packages"),
        {"a.zip", "abcdef.zip", "abcdefg.zip", "pattern_0001.zip", "pattern_0001_merged.zip", "pattern_0002.ZIP",
         "readme.txt", "sub_folder.zip"})
end

function TestRemovezu:testNotARepository()
    os.remove(repository .. "/server.ini")
    lu.assertEquals({update.removezu(repository)}, {nil, repository .. " is not a repository"})
    lu.assertEquals(#fixture.list(repository .. "/packages"), #names + 1)
end

function TestRemovezu:testEmptyPathIsNoRepository()
    lu.assertEquals({update.removezu("")}, {nil, " is not a repository"})
end

function TestRemovezu:testLinkedServerIniIsNotWrittenThrough()
    local victim = repository .. "/victim.txt"
    fixture.write(victim, "victim")
    os.remove(repository .. "/server.ini")
    assert(os.execute("ln -s " .. victim .. " " .. repository .. "/server.ini"))
    local result, message = update.removezu(repository)
    lu.assertNil(result)
    lu.assertEquals(message, repository .. ": Repository holds a link or special file")
    lu.assertEquals(fixture.read(victim), "victim")
    lu.assertEquals(#fixture.list(repository .. "/packages"), #names + 1)
end

function TestRemovezu:testWithoutPackagesFolder()
    fixture.remove(repository .. "/packages")
    lu.assertEquals({update.removezu(repository)}, {true})
    lu.assertEquals(fixture.read(repository .. "/server.ini"), emptyServerIni)
end

os.exit(lu.LuaUnit.run())
