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

function app.main()
    print("script parameters:")
    if #arg == 0 then
        print("  (none; give some after --)")
    end
    for i = 1, #arg do
        print(string.format("  arg[%d] = %s", i, arg[i]))
    end
    local runs = (dom:get("sample.runs") or 0) + 1
    dom:set("sample.runs", runs)
    print("sample.runs is now " .. tostring(dom:get("sample.runs")))
    return runUpdateDemo()
end

function app.shutdown()
    print("sample application: shutdown")
    return 0
end

return app
