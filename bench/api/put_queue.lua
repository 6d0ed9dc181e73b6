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
