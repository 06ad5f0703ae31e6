local lu = require "luaunit"
local testDir = arg[0]:match("^(.-)[^/]*$")
local fixture = dofile(testDir .. "fixture.lua")

TestDemo = {}

function TestDemo:testSampleDownloadsTheSampleSource()
    local repository = fixture.tempdir() .. "/repository"
    local printed = {}
    local savedPrint = print
    print = function(...) printed[#printed + 1] = table.concat({...}, "\t") end
    local ok, code = pcall(dofile(testDir .. "../../samples/update_demo.lua"), repository)
    print = savedPrint
    lu.assertTrue(ok, code)
    lu.assertEquals(code, 0)
    local text = table.concat(printed, "\n")
    lu.assertStrContains(text, " 2 c3t4l1p-1r-1o-1              12.345.67    vexo_english")
    lu.assertStrContains(text, "downloadbegin (0 of ")
    lu.assertStrContains(text, "download packages/dravok_merged.zip (153 of 153 bytes)")
    lu.assertStrContains(text, "7 entities downloaded")
    lu.assertEquals(fixture.list(repository .. "/packages"), {"dravok_merged.zip", "qxru_merged.zip",
        "scan_engine_merged.zip", "vexo_china_merged.zip", "vexo_english_merged.zip"})
    fixture.remove(repository:match("^(.*)/"))
end

os.exit(lu.LuaUnit.run())
