-- Times `require` of COUNT modules "bench.modNNNN", ROUNDS times, with the
-- searchers this interpreter has. Prints the microseconds (processor time)
-- per module of the first round, the median round and the fastest round.
-- Arguments: COUNT ROUNDS [PATH_PREFIX]
local count, rounds, prefix = tonumber((select(1, ...))), tonumber((select(2, ...))), select(3, ...)
if prefix and prefix ~= "" then
  package.path = prefix .. ";" .. package.path
end

local names = {}
for i = 1, count do
  names[i] = string.format("bench.mod%04d", i)
end

local times = {}
for r = 1, rounds do
  for i = 1, count do
    package.loaded[names[i]] = nil
  end
  collectgarbage()
  local t0 = os.clock()
  for i = 1, count do
    local m = require(names[i])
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
