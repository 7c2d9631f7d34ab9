#!/usr/bin/python3
"""What the extension's content script costs a page in memory.

Loads the same plain page (no relying party) five times in headless
Chromium, each time in a fresh document (back-forward cache off), and reads
the renderer's JavaScript heap after a garbage collection over the DevTools
protocol: without any extension, with an extension whose content script is
empty (the cost of an isolated world alone), and with the XEL Access
extension. Prints the medians and the differences.

  bench/xelbrowser/content_script_memory.py BUILD/extension/chromium
"""
import asyncio
import http.server
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import websockets

PAGE = b"<!doctype html><html><body><h1>A plain page</h1><p>Nothing to fill.</p></body></html>"
CHROMIUM = "/usr/lib/chromium/chromium"


class Page(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.end_headers()
        self.wfile.write(PAGE)

    def log_message(self, *args):
        pass


async def heap_sizes(url, extension, loads=5):
    profile = tempfile.mkdtemp(prefix="xel-memory.")
    args = [CHROMIUM, "--headless=new", "--remote-debugging-port=0", "--no-first-run",
            "--disable-features=BackForwardCache", f"--user-data-dir={profile}"]
    if os.geteuid() == 0:
        args.append("--no-sandbox")
    if extension:
        args += [f"--load-extension={extension}", f"--disable-extensions-except={extension}"]
    browser = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        port_file = os.path.join(profile, "DevToolsActivePort")
        for _ in range(300):
            if os.path.exists(port_file) and open(port_file).read().strip():
                break
            time.sleep(0.05)
        port = open(port_file).read().split()[0]
        time.sleep(1.0)  # the extension's worker and the first tab settle
        targets = json.load(urllib.request.urlopen(f"http://127.0.0.1:{port}/json"))
        page = next(t for t in targets if t["type"] == "page")
        sizes = []
        async with websockets.connect(page["webSocketDebuggerUrl"], max_size=None) as ws:
            counter = 0

            async def call(method, params=None):
                nonlocal counter
                counter += 1
                await ws.send(json.dumps({"id": counter, "method": method, "params": params or {}}))
                while True:
                    answer = json.loads(await ws.recv())
                    if answer.get("id") == counter:
                        return answer.get("result", {})

            for load in range(loads):
                await call("Page.navigate", {"url": f"{url}?{load}"})
                await asyncio.sleep(1.0)
                await call("HeapProfiler.collectGarbage")
                sizes.append((await call("Runtime.getHeapUsage"))["usedSize"])
        return sizes
    finally:
        browser.terminate()
        browser.wait()
        shutil.rmtree(profile, ignore_errors=True)


def main():
    if len(sys.argv) != 2 or not os.path.exists(os.path.join(sys.argv[1], "manifest.json")):
        sys.exit(__doc__)
    extension = os.path.abspath(sys.argv[1])
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{server.server_address[1]}/"
    with tempfile.TemporaryDirectory() as empty:
        open(os.path.join(empty, "content.js"), "w").close()
        with open(os.path.join(empty, "manifest.json"), "w") as f:
            json.dump({"manifest_version": 3, "name": "empty", "version": "1",
                       "content_scripts": [{"matches": ["http://*/*", "https://*/*"],
                                            "js": ["content.js"], "all_frames": True,
                                            "run_at": "document_start"}]}, f)
        cases = [("no extension", None), ("an empty content script", empty),
                 ("the XEL Access extension", extension)]
        medians = {}
        for name, folder in cases:
            medians[name] = statistics.median(asyncio.run(heap_sizes(url, folder)))
    base = medians["no extension"]
    for name, _ in cases:
        print(f"{name:28} {medians[name] / 1024:8.1f} KiB  (+{(medians[name] - base) / 1024:.1f})")
    own = medians["the XEL Access extension"] - medians["an empty content script"]
    print(f"the content script's own share over an empty one: {own / 1024:.1f} KiB per page")


if __name__ == "__main__":
    main()
