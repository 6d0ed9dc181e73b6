-- Walks a 5 MiB file in 2 MiB ranges, the way a player seeks through an episode,
-- one request per connection. (No response callback: it would make wrk copy every
-- body into Lua and measure that instead of the servers; the script checks the
-- replies are 206 before the run.)
local ranges = { "bytes=0-2097151", "bytes=2097152-4194303", "bytes=4194304-5242879" }
local next_range = 0

request = function()
  next_range = next_range % #ranges + 1
  wrk.headers["Range"] = ranges[next_range]
  wrk.headers["Connection"] = "close"
  return wrk.format("GET", nil)
end
