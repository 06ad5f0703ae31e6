-- The sample application: shows what the host hands to the Lua side.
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

function app.main()
    print("script parameters:")
    if #arg == 0 then
        print("  (none; give some after --)")
    end
    for i = 1, #arg do
        print(string.format("  arg[%d] = %s", i, arg[i]))
    end
    local started = (dom:get("sample.runs") or 0) + 1
    dom:set("sample.runs", started)
    print("sample.runs is now " .. tostring(dom:get("sample.runs")))
    return 0
end

function app.shutdown()
    print("sample application: shutdown")
    return 0
end

return app
