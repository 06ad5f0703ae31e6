-- Runs the test scripts named by a specification (a path whose file name may
-- hold the wildcards * and ?) under LuaUnit; returns the number of failed and
-- erroneous tests, or 1 when no script could be run.
local lu = require("luaunit")

local function wildcardToPattern(name)
    local pattern = name:gsub("[%^%$%(%)%%%.%[%]%+%-]", "%%%0")
    pattern = pattern:gsub("%*", ".*"):gsub("%?", ".")
    return "^" .. pattern .. "$"
end

local function expand(selection)
    local dir, name = selection:match("^(.*)/([^/]*)$")
    if not dir then
        dir, name = ".", selection
    elseif dir == "" then
        dir = "/"
    end
    if not name:find("[%*%?]") then
        return { selection }
    end
    local ok, lfs = pcall(require, "lfs")
    if not ok then
        io.stderr:write("tests.qxaunit: wildcards need the lfs module: " .. tostring(lfs) .. "\n")
        return {}
    end
    local pattern = wildcardToPattern(name)
    local files = {}
    local iterOk, iter, state = pcall(lfs.dir, dir)
    if not iterOk then
        return files
    end
    for entry in iter, state do
        if entry:sub(1, 1) ~= "." and entry:match(pattern) then
            local path = (dir == "/" and "" or dir) .. "/" .. entry
            if lfs.attributes(path, "mode") == "file" then
                files[#files + 1] = path
            end
        end
    end
    table.sort(files)
    return files
end

return function(selection)
    local files = expand(selection)
    if #files == 0 then
        io.stderr:write(selection .. ": no test scripts match\n")
        return 1
    end
    local instances = {}
    for _, file in ipairs(files) do
        -- Each script gets its own globals, so two scripts may reuse names.
        local env = setmetatable({}, { __index = _G })
        local chunk, err = loadfile(file, "t", env)
        if not chunk then
            io.stderr:write(err .. "\n")
            return 1
        end
        local ok, runErr = pcall(chunk)
        if not ok then
            io.stderr:write(tostring(runErr) .. "\n")
            return 1
        end
        local names = {}
        for k, v in pairs(env) do
            if type(k) == "string" and lu.LuaUnit.isTestName(k) and (type(v) == "table" or type(v) == "function") then
                names[#names + 1] = k
            end
        end
        table.sort(names)
        for _, k in ipairs(names) do
            instances[#instances + 1] = { k, env[k] }
        end
    end
    local runner = lu.LuaUnit.new()
    -- An explicit option keeps LuaUnit from reading the agent's own arg table.
    return runner:runSuiteByInstances(instances, "--verbose")
end
