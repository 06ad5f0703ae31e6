-- The module against a source served over HTTP, through a proxy and with the
-- options the relay reads; run by with_servers.sh, which starts the servers.
local lu = require "luaunit"
local fixture = dofile(arg[0]:match("^(.-)[^/]*$") .. "fixture.lua")
local update = fixture.update

local servedRoot = assert(os.getenv("SERVED_ROOT"))
local servedUrl = assert(os.getenv("SERVED_URL"))
local proxyPort = tonumber(assert(os.getenv("PROXY_PORT")))

-- A published source inside the served folder, with a package of size bytes.
local function servedSource(name, size)
    local folder = servedRoot .. "/" .. name
    fixture.mkdir(folder .. "/packages")
    fixture.write(folder .. "/catalogue.txt",
        "product 1 100 -1 -1 -1 -1 5.0.0.0\ncomponent 3 4 1 -1 -1 -1 1.0.0.0 packages/pattern_0001_merged.zip\n")
    fixture.write(folder .. "/packages/pattern_0001_merged.zip", string.rep("p", size))
    fixture.publish(folder)
    return servedUrl .. "/" .. name
end

local function deadUrl()
    local probe = io.popen("/usr/bin/python3 -c 'import socket; s = socket.socket(); " ..
                           "s.bind((\"127.0.0.1\", 0)); print(s.getsockname()[1])'")
    local port = probe:read("*l")
    probe:close()
    return "http://127.0.0.1:" .. port .. "/source"
end

TestNetwork = {}

function TestNetwork:setUp()
    self.root = fixture.tempdir()
    self.repository = self.root .. "/repo"
end

function TestNetwork:tearDown()
    fixture.remove(self.root)
end

function TestNetwork:testDownloadsWithProgressAndNamesTheSource()
    local url = servedSource("plain", 300000)
    local progress = 0
    local result, code, message = update.everything(self.repository, "c1t100", url, {
        progress = function(event) progress = event.finished end,
    })
    lu.assertNotNil(result, message)
    lu.assertEquals(code, 1)
    lu.assertEquals(message, "The operation completed successfully: from " .. url)
    lu.assertEquals(progress, 300000)
    lu.assertEquals(#fixture.read(self.repository .. "/packages/pattern_0001_merged.zip"), 300000)
end

function TestNetwork:testProxyRecordFromLua()
    local url = servedSource("proxied", 1000)
    local cases = {
        {password = "relay-pass", code = 1},
        {password = "wrong", code = -32, message = "^The proxy refused the credentials: source 1 %(" },
    }
    for _, case in ipairs(cases) do
        fixture.remove(self.repository)
        local source = {url = url, proxy = {type = 0, host = "127.0.0.1", port = proxyPort,
                                            user = "relayuser", password = case.password}}
        local result, code, message = update.everything(self.repository, "c1t100", {source})
        lu.assertEquals(code, case.code, message)
        if case.message then
            lu.assertNil(result)
            lu.assertStrMatches(message, case.message .. ".*")
        end
    end
end

local function answers()
    local log = io.open(assert(os.getenv("ANSWERS_LOG")))
    if not log then return 0 end
    local count = 0
    for _ in log:lines() do count = count + 1 end
    log:close()
    return count
end

function TestNetwork:testAProxyThatCannotBeUsedIsRefusedBeforeAnyRequest()
    local url = servedSource("refused", 1000)
    local cases = {
        {host = "127.0.0.1", port = 83635},
        {host = "127.0.0.1", port = -3128},
        {host = "127.0.0.1", port = 0},
        {host = "127.0.0.1"},
        {host = "http://127.0.0.1", port = proxyPort},
        {host = "127.0.0.1/", port = proxyPort},
        {host = "user@127.0.0.1", port = proxyPort},
        {host = "127.0.0.1 ", port = proxyPort},
        {port = proxyPort},
    }
    for _, proxy in ipairs(cases) do
        local before = answers()
        proxy.user, proxy.password = "relayuser", "relay-pass"
        local result, code, message = update.everything(self.repository, "c1t100", {{url = url, proxy = proxy}})
        local name = tostring(proxy.host) .. " port " .. tostring(proxy.port)
        lu.assertNil(result, name)
        lu.assertEquals(code, -1, name)
        lu.assertStrContains(message, "Invalid argument: the proxy of source 1 is not a plain host")
        lu.assertEquals(answers(), before, name .. ": the origin was asked")
        lu.assertNil(fixture.read(self.repository .. "/packages/pattern_0001_merged.zip"), name)
    end
end

function TestNetwork:testMirrorsAreTriedInOrder()
    local dead = deadUrl()
    local url = servedSource("mirror", 1000)
    local result, code, message = update.list(self.repository, "c1t100", {{url = dead}, {url = url}})
    lu.assertNotNil(result, message)
    lu.assertEquals(code, 1)
    lu.assertStrContains(message, "from " .. url)
    lu.assertStrContains(message, "passed over source 1 (" .. dead .. "): cannot connect")
    lu.assertEquals(fixture.list(self.repository), {})
end

function TestNetwork:testMaxBandwidthIsInKilobytesPerSecond()
    local url = servedSource("slow", 100000)
    local started = os.time()
    local result, code, message = update.everything(self.repository, "c1t100", url, {maxbandwidth = 40})
    lu.assertNotNil(result, message)
    -- 100,000 bytes at 40,000 bytes per second take 2.5 s.
    lu.assertTrue(os.difftime(os.time(), started) >= 2)
end

function TestNetwork:testBuildpatchFetchesOnlyThePatchOfAChangedPackage()
    local folder = servedRoot .. "/patched"
    local package = folder .. "/packages/pattern_0001.zip"
    fixture.mkdir(folder .. "/packages")
    fixture.write(folder .. "/catalogue.txt",
        "product 1 100 -1 -1 -1 -1 5.0.0.0\ncomponent 3 4 1 -1 -1 -1 1.0.0.0 packages/pattern_0001.zip\n")
    local release = {}
    for i = 1, 20000 do release[i] = string.format("%09d\n", i * 7919 % 1000003) end
    fixture.write(package, table.concat(release))
    fixture.publish(folder, "--diffcount 1")
    local url = servedUrl .. "/patched"
    local result, code, message = update.everything(self.repository, "c1t100", url, {zu = true})
    lu.assertNotNil(result, message)
    release[100] = "changed!!\n"
    local changed = table.concat(release)
    fixture.write(package, changed)
    fixture.publish(folder, "--diffcount 1")
    local log = servedRoot .. "/../answers.log"
    local before = #fixture.read(log)
    local progress = 0
    result, code, message = update.everything(self.repository, "c1t100", url, {
        zu = true, buildpatch = true, maxmerge = 1, keepcount = 1,
        progress = function(event) progress = event.finished end,
    })
    lu.assertNotNil(result, message)
    local answers = fixture.read(log):sub(before + 1)
    lu.assertStrContains(answers, "GET /patched/patches/pattern_0001.zip.")
    lu.assertNotStrContains(answers, "GET /patched/packages/pattern_0001.zip")
    lu.assertEquals(progress, #changed)
    local index = fixture.read(self.repository .. "/server.ini")
    local stored = index:match("(packages/[^\n]*pattern_0001%.zip)")
    lu.assertEquals(fixture.read(self.repository .. "/" .. stored), changed)
    lu.assertEquals(fixture.read(self.repository .. "/mirror/packages/pattern_0001.zip"), changed)
end

os.exit(lu.LuaUnit.run())
