-- Lists what the sample update source offers for the sample products and
-- downloads them into a repository folder, printing the download events as
-- they arrive. From the application:
--     local demo = require "update_demo"
--     local code = demo(repository [, source])
-- or on its own: lua5.2 update_demo.lua REPOSITORY [SOURCE]
-- (package.cpath must find update.so).
local update = require "update"

local products = {"c1t100", "c1t200"}
local eventNames = {"downloadbegin", "progress", "download", "removebegin", "removefailed", "downloadend"}

-- The sample source lies beside this file when it is loaded from a folder.
local function defaultSource()
    local origin = debug.getinfo(1, "S").source
    return (origin:match("^@(.*/)") or "./") .. "update_source"
end

local function showEvent(event)
    local line = event.type
    if event.information then
        line = line .. " " .. event.information
    end
    if event.total then
        line = string.format("%s (%d of %d bytes)", line, event.finished, event.total)
    end
    print(line)
end

local function run(repository, source)
    if not repository then
        print("usage: update_demo REPOSITORY [SOURCE]")
        return 2
    end
    source = source or defaultSource()

    local offered, code, message = update.list(repository, products, source)
    if not offered then
        print(string.format("list failed: %s (%d)", message, code))
        return 1
    end
    for position, entity in ipairs(offered) do
        print(string.format("%2d %-28s %-12s %s", position, entity.name, entity.version, entity.friendly or ""))
    end

    local options = {}
    for _, name in ipairs(eventNames) do
        options[name] = showEvent
    end
    local downloaded
    downloaded, code, message = update.everything(repository, products, source, options)
    print(string.format("download: %s (%d)", message, code))
    if not update.ok(code) then
        return 1
    end
    print(string.format("%d entities downloaded into %s", #downloaded, repository))
    return 0
end

if type(arg) == "table" and type(arg[0]) == "string" and arg[0]:match("update_demo%.lua$") then
    os.exit(run(arg[1], arg[2]))
end
return run
