-- wrk script: a GET with "Connection: close" and, with QUARLO_BENCH_PAUSE_MS, a pause
-- after each reply.
wrk.headers["Connection"] = "close"
local pause = tonumber(os.getenv("QUARLO_BENCH_PAUSE_MS") or "0")
if pause > 0 then
  function delay() return pause end
end
