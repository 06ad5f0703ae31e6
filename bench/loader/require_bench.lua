-- Times `require` of COUNT modules "bench.modNNNN", ROUNDS times, with the
-- searchers this interpreter has. Prints the microseconds (processor time)
-- per module of the first round, the median round and the fastest round.
-- Arguments: COUNT ROUNDS [PATH_PREFIX | memory:FOLDER]
-- With "memory:FOLDER" the modules' sources are read from FOLDER/bench first
-- and each is only compiled and run, as a searcher would after reading it:
-- the part of `require` no searcher can save.
local count, rounds, prefix = tonumber((select(1, ...))), tonumber((select(2, ...))), select(3, ...)
local memory = prefix and prefix:match("^memory:(.*)$")
if prefix and prefix ~= "" and not memory then
  package.path = prefix .. ";" .. package.path
end

local names = {}
for i = 1, count do
  names[i] = string.format("bench.mod%04d", i)
end

local load_module = require
if memory then
  local sources, chunks, places = {}, {}, {}
  for i = 1, count do
    places[i] = string.format("%s/bench/mod%04d.lua", memory, i)
    chunks[i] = "@" .. places[i]
    local f = assert(io.open(places[i], "rb"))
    sources[i] = f:read("*a")
    f:close()
  end
  local index = {}
  for i = 1, count do
    index[names[i]] = i
  end
  load_module = function(name)
    local i = index[name]
    local m = assert(load(sources[i], chunks[i]))(name, places[i])
    package.loaded[name] = m
    return m
  end
end

local times = {}
for r = 1, rounds do
  for i = 1, count do
    package.loaded[names[i]] = nil
  end
  collectgarbage()
  local t0 = os.clock()
  for i = 1, count do
    local m = load_module(names[i])
    if m.id ~= i then
      error("wrong module for " .. names[i])
    end
  end
  times[r] = os.clock() - t0
end

local first = times[1]
table.sort(times)
local scale = 1e6 / count
print(string.format("%.3f %.3f %.3f", first * scale, times[math.ceil(#times / 2)] * scale, times[1] * scale))
