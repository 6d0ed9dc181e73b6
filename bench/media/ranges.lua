-- Walks a 5 MiB file in 512 KiB ranges, the way a player seeks and buffers through an
-- episode, on kept-alive connections. (No response callback: it would make wrk copy
-- every body into Lua and measure that instead of the servers; the script checks the
-- replies are 206 before the run.)
local ranges = {}
local step = 512 * 1024
for start = 0, 5 * 1024 * 1024 - 1, step do
  ranges[#ranges + 1] = string.format("bytes=%d-%d", start, start + step - 1)
end
local next_range = 0

request = function()
  next_range = next_range % #ranges + 1
  wrk.headers["Range"] = ranges[next_range]
  return wrk.format("GET", nil)
end
