-- wrk script of the relay benchmark: the request stays wrk's own (Host "127.0.0.1:<port>", headers from -H);
-- at the end one line of figures for the benchmark's table, after wrk's usual report.
function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    'vyr-bench {"requests":%d,"duration_us":%d,"p50_us":%d,"p99_us":%d,' ..
    '"connect":%d,"read":%d,"write":%d,"timeout":%d,"status":%d}\n',
    summary.requests, summary.duration, latency:percentile(50), latency:percentile(99),
    e.connect, e.read, e.write, e.timeout, e.status))
end
