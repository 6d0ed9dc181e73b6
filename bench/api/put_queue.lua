-- wrk script: POST /api/state/put replacing the queue with 50 episodes, one request
-- per connection.
local items = {}
for i = 1, 50 do
  items[#items + 1] = string.format(
    '{"id":"ep-%d","feedUrl":"http://127.0.0.1:9/feeds/show-%d.xml",' ..
    '"title":"Episode %d of the weekly round-up","audioUrl":"http://127.0.0.1:9/audio/%d.mp3",' ..
    '"duration":1800,"position":%d}', i, i % 7, i, i, i * 3)
end
wrk.method = "POST"
wrk.body = '{"section":"queue","data":[' .. table.concat(items, ",") .. ']}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Connection"] = "close"

-- QUARLO_BENCH_PAUSE_MS paces the client: a pause after each reply, as an interface
-- saving its queue and progress does, instead of writing back to back.
local pause = tonumber(os.getenv("QUARLO_BENCH_PAUSE_MS") or "0")
if pause > 0 then
  function delay() return pause end
end
