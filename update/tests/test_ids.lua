local lu = require "luaunit"
local fixture = dofile(arg[0]:match("^(.-)[^/]*$") .. "fixture.lua")
local update = fixture.update

local function id(pattern, ...)
    return string.format(pattern, ...)
end

-- Identifier, then what its entity table and product name must hold.
local parsed = {
    {"c3t4v1.5l1", {klass = 3, type = 4, language = 1, platform = -1, region = -1, oem = -1,
        name = "c3t4l1p-1r-1o-1", extract = "c3t4v1.5000.0l1p-1r-1o-1", version = "1.5",
        friendly = "vexo_english"}, "c3t4v1.5.0l1p-1r-1o-1"},
    {"c3t4v1234567", {version = "12.345.67", extract = "c3t4v1234567.0.0l-1p-1r-1o-1",
        friendly = "vexo_unknown"}, "c3t4v1234567.0.0l-1p-1r-1o-1"},
    {id("c3t%dv1234567", 0x48000100), {version = "12.34567"}},
    {id("c3t%dv123456789", 0x48040181), {version = "12.34567.89"}},
    {id("c3t%dv1234", 0x40000010), {version = "12.34", friendly = "ordune"}},
    {id("c3t%dv12345", 0x4000000), {version = "12.345"}},
    {id("c3t%dv12345", 0x4000001), {version = "12.345"}},
    {id("c3t%dv1234567", 0x48040066), {version = "12.345.67", friendly = "dravok"}},
    {"c3t8v1234567", {version = "1234567"}},
    {"c3t8v12345.0.3", {version = "12345.0.3"}},
    {id("c2t%dv9.75.1005", 0x48000202), {version = "9.750.1005", klass = 2, type = 0x48000202},
        id("c2t%dv9.75.1005l-1p-1r-1o-1", 0x48000202)},
    {id("c2t%dv1.0005", 0x48000228), {version = "1.500"}},
    {id("c2t%dv1", 0x48000203), {version = "1.000"}},
    {id("c2t%dv1.0005", 0x48000229), {version = "1.0005"}},
    {"c22t2213v1.05", {version = "1.050", friendly = "qxru"}, "c22t2213v1.05.0l-1p-1r-1o-1"},
    {"c3t5v1.005", {version = "1.005", extract = "c3t5v1.0050.0l-1p-1r-1o-1"}, "c3t5v1.005.0l-1p-1r-1o-1"},
    {"c1t2", {version = "0.0", extract = "c1t2v0.0.0l-1p-1r-1o-1"}, "c1t2v0.0.0l-1p-1r-1o-1"},
    {"c3t4v1.1234", {extract = "c3t4v1.1234.0l-1p-1r-1o-1"}},
    {"c3t4v1.5.2.7", {extract = "c3t4v1.5000.2l-1p-1r-1o-1", version = "1.5.2"}, "c3t4v1.5.2l-1p-1r-1o-1"},
    {"c1t2l1p2r3o4", {language = 1, platform = 2, region = 3, oem = 4, name = "c1t2l1p2r3o4"}},
    {"c1t2o4r3p2l1", {language = 1, platform = 2, region = 3, oem = 4}},
    {"c1t2l1l7", {language = 7}},
    {"c1t2l-", {language = 0}},
    {"c1t2l-5p", {language = -5, platform = 0}},
    {"c1t2v.", {version = "0.0", extract = "c1t2v0.0.0l-1p-1r-1o-1"}},
    {"ct", {klass = 0, type = 0, name = "c0t0l-1p-1r-1o-1"}},
    {"c4294967299t1", {klass = 3}},
    {"c3t5v4294967297.5", {version = "1.5"}},
    -- a major beyond 31 bits prints negative, which no identifier can hold
    {"c3t5v2147483649.5", {extract = "c3t5v-2147483647.5000.0l-1p-1r-1o-1"}, nil, "one way"},
}

function testIdentifiersTable()
    for _, case in ipairs(parsed) do
        local identifier, fields, product, oneWay = case[1], case[2], case[3], case[4]
        local entity = update.tocomponent(identifier)
        lu.assertIsTable(entity, identifier)
        for key, want in pairs(fields) do
            lu.assertEquals(entity[key], want, identifier .. " " .. key)
        end
        if not oneWay then
            lu.assertEquals(update.tocomponent(entity.extract).extract, entity.extract, identifier)
        end
        if product then
            lu.assertEquals(update.toproduct(identifier), product, identifier)
        end
        lu.assertEquals(update.toproduct(update.toproduct(identifier)), update.toproduct(identifier))
    end
end

function testEntityWithoutTable()
    lu.assertNil(update.tocomponent("c3t4l-10"))
    lu.assertNil(update.tocomponent("c3t4o-10"))
    lu.assertEquals(update.toproduct("c3t4l-10"), "c3t4v0.0.0l-10p-1r-1o-1")
end

function testFriendlyNames()
    local names = {
        {3, 4, 1, "vexo_english"}, {3, 4, 2, "vexo_china"}, {3, 4, 4, "vexo_japan"}, {3, 4, 3, "vexo_unknown"},
        {3, 0x800, 9, "restel_cleanup"}, {3, 0x20000001, 1, "pelk"}, {3, 0x20000020, 1, "quorbin_white"},
        {3, 0x20000040, 1, "quorbin_black"}, {3, 0x20000400, 1, "vexo_spyware"}, {3, 0x40000010, 1, "ordune"},
        {3, 0x40800000, 1, "pennal_white_list"}, {3, 0x48008000, 1, "lumet_english"},
        {3, 0x48008000, 2, "lumet_china"}, {3, 0x48008000, 4, "lumet_japan"},
        {3, 0x48008000, -1, "lumet_unknown"}, {3, 0x48040066, 1, "dravok"}, {22, 2213, 5, "qxru"},
        {2, 4, 1, nil}, {22, 2214, 1, nil}, {3, 5, 1, nil}, {23, 2213, 1, nil},
    }
    for _, row in ipairs(names) do
        local entity = update.tocomponent(id("c%dt%dl%d", row[1], row[2], row[3]))
        lu.assertEquals(entity.friendly, row[4], id("c%dt%dl%d", row[1], row[2], row[3]))
    end
end

function testIdentifierErrors()
    local errors = {
        {"c3t4v1.12345", "minor version too large"},
        {"c3t4v1.5.2.7.1", "invalid field"},
        {"c1t2l1p2r3o4l5", "too many fields"},
        {"c1t2l1p2r3o4o", "too many fields"},
        {"d3t4", "invalid product class"},
        {"", "invalid product class"},
        {3, "invalid product class"},
        {"C3t4", "invalid product class"},
        {"c3x1", "invalid product type"},
        {"c3", "invalid product type"},
        {"c3t4x", "invalid field"},
        {"c3t4 ", "invalid field"},
        {"c3t4L1", "invalid field"},
        {"c3t4l1v2", "invalid field"},
        {"c3t4l1\0p2", "invalid field"},
        {{}, "expected product id string"},
        {true, "expected product id string"},
    }
    local callers = {
        tocomponent = function(value) return update.tocomponent(value) end,
        toproduct = function(value) return update.toproduct(value) end,
    }
    for _, case in ipairs(errors) do
        for name, call in pairs(callers) do
            local message = fixture.errorOf(call, case[1])
            lu.assertStrContains(message, "test_ids.lua:")
            lu.assertStrContains(message, "bad argument #1 to '" .. name .. "' (" .. case[2] .. ")")
        end
    end
    lu.assertStrContains(fixture.errorOf(function() return update.tocomponent() end),
        "(expected product id string)")
end

function testProductNameUsesTheGlobalFormat()
    local saved = string.format
    string.format = function(template, version) return template .. "|" .. version end
    local name = update.toproduct("c3t4v1.5")
    string.format = nil
    local ok = pcall(update.toproduct, "c3t4")
    string.format = saved
    lu.assertEquals(name, "c3t4v%sl-1p-1r-1o-1|1.5.0")
    lu.assertFalse(ok)
end

function testOk()
    for _, value in ipairs({1, "3", 2.5, " 7 ", 4294967297}) do
        lu.assertTrue(update.ok(value), tostring(value))
    end
    for _, value in ipairs({0, -2, "x", "0", 0.5, 2147483648, true, {}}) do
        lu.assertFalse(update.ok(value), tostring(value))
    end
    lu.assertFalse(update.ok())
end

function testVersion()
    local version, code, message = update.version()
    lu.assertEquals(code, 1)
    lu.assertIsString(message)
    lu.assertEquals(version.string, version.major .. "." .. version.minor .. "." .. version.build)
    lu.assertIsNumber(version.revision)
end

function testRequireTwiceStartsTheLibraryOnce()
    local place = fixture.new()
    lu.assertTrue((update.shutdown()))
    package.loaded.update = nil
    local again = require "update"
    local count = 0
    for _ in pairs(again) do count = count + 1 end
    lu.assertEquals(count, 13)
    local result, code = again.list(place.repository, "c1t100", place.source)
    lu.assertNil(result)
    lu.assertEquals(code, -2)
    local ok, shutdownCode = again.shutdown()
    lu.assertNil(ok)
    lu.assertEquals(shutdownCode, -2)
    lu.assertEquals({again.startup()}, {true, 1, "The operation completed successfully"})
    lu.assertIsTable((again.list(place.repository, "c1t100", place.source)))
    fixture.remove(place.root)
end

os.exit(lu.LuaUnit.run())
