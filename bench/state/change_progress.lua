-- wrk script: POST /api/state/change setting one entry of the progress map, as the
-- interface saves the playing episode's place. QUARLO_BENCH_KEYS entries exist (see
-- make_library.py); QUARLO_BENCH_REPLY is "rev" (the interface's form: the revision
-- only) or "value" (the whole section in every reply).
local keys = tonumber(os.getenv("QUARLO_BENCH_KEYS") or "50000")
local reply = os.getenv("QUARLO_BENCH_REPLY") or "rev"
local pause = tonumber(os.getenv("QUARLO_BENCH_PAUSE_MS") or "0")
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Connection"] = "close"

local n = 0
function request()
  n = n + 1
  local i = (n * 7919) % keys
  local key = string.format("https://feeds.example.com/show-%03d/episode-%05d", i % 500, i)
  local body = string.format(
    '{"section":"progress","reply":"%s","ops":[{"op":"set","key":"%s","value":' ..
    '{"pos":%d.5,"dur":3600,"at":%d,"title":"Episode %d of a show with a long title",' ..
    '"done":false}}]}', reply, key, n % 3600, 1700000000000 + n, i)
  return wrk.format(nil, nil, nil, body)
end

if pause > 0 then
  function delay() return pause end
end
