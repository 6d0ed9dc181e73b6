-- wrk script: POST /api/state/change subscribing to a feed and unsubscribing again, in
-- turn, on the list of 500 subscriptions (make_library.py).
local pause = tonumber(os.getenv("QUARLO_BENCH_PAUSE_MS") or "0")
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Connection"] = "close"

local n = 0
function request()
  n = n + 1
  local feed = string.format("https://feeds.example.com/extra-%d/feed.xml", math.floor((n + 1) / 2))
  local body
  if n % 2 == 1 then
    body = string.format('{"section":"subscriptions","reply":"rev","ops":[{"op":"insert","item":' ..
      '{"id":"extra","name":"Extra Show","feedUrl":"%s","subscribedAt":%d}}]}', feed, n)
  else
    body = string.format('{"section":"subscriptions","reply":"rev","ops":[{"op":"remove","id":"%s"}]}',
      feed)
  end
  return wrk.format(nil, nil, nil, body)
end

if pause > 0 then
  function delay() return pause end
end
