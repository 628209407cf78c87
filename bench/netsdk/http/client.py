"""Reference client: N keep-alive GETs (or one download) with http.client; prints seconds and p50 latency."""
import http.client
import ssl
import sys
import time

host, port, path, count, secure, cafile = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), sys.argv[5] == "1", sys.argv[6]
if secure:
    context = ssl.create_default_context(cafile=cafile)
    conn = http.client.HTTPSConnection(host, port, context=context)
else:
    conn = http.client.HTTPConnection(host, port)
latencies = []
start = time.perf_counter()
for _ in range(count):
    begin = time.perf_counter()
    conn.request("GET", path)
    response = conn.getresponse()
    while response.read(1 << 20):
        pass
    latencies.append(time.perf_counter() - begin)
total = time.perf_counter() - start
latencies.sort()
print(total, latencies[len(latencies) // 2])
