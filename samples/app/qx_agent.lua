-- The sample application: shows what the host hands to the Lua side, then
-- lists and downloads from the sample update source into a repository in the
-- work directory, printing the download events as they come.
local app = {}

local function show(key)
    print(string.format("  %-20s %s", key, tostring(dom:get(key))))
end

function app.init()
    print("sample application: init")
    print("domain variables:")
    for _, key in ipairs({ "app.name", "app.version", "app.path.bin", "app.path.work", "app.lua.zippath" }) do
        show(key)
    end
    return 0
end

local function runUpdateDemo()
    local found, demo = pcall(require, "update_demo")
    if not found then
        print("update module not available: " .. tostring(demo))
        return 0
    end
    local source = dom:get("sample.source") or (dom:get("app.path.bin") .. "/samples/update_source")
    local repository = dom:get("app.path.work") .. "/repository"
    print(string.format("update demo: source %s, repository %s", source, repository))
    return demo(repository, source)
end

-- What persists between runs: files in the work directory (app.path.work),
-- which only the agent's user may write, such as the run counter below and
-- the update repository. What does not: domain variables set with dom:set
-- live in this process only; every start builds them again from the command
-- line, "-d" and the configuration file.
local function runsFile()
    return dom:get("app.path.work") .. "/sample_runs.txt"
end

local function countRuns()
    local path = runsFile()
    local runs = 0
    local file = io.open(path, "r")
    if file then
        runs = tonumber(file:read("*l")) or 0
        file:close()
    end
    runs = runs + 1
    -- A new file renamed over the old one: a crash leaves either count whole.
    local temporary = path .. ".new"
    file = io.open(temporary, "w")
    if file and file:write(runs, "\n") and file:close() then
        os.rename(temporary, path)
    end
    return runs
end

function app.main()
    print("script parameters:")
    if #arg == 0 then
        print("  (none; give some after --)")
    end
    for i = 1, #arg do
        print(string.format("  arg[%d] = %s", i, arg[i]))
    end
    local runs = countRuns()
    dom:set("sample.lastrun", os.date("!%Y-%m-%dT%H:%M:%SZ"))
    print(string.format("run %d in this work directory (kept in %s across runs)", runs, runsFile()))
    print("sample.lastrun is " .. dom:get("sample.lastrun") .. " (a domain variable: gone when the process ends)")
    return runUpdateDemo()
end

function app.shutdown()
    print("sample application: shutdown")
    return 0
end

return app
