#!/usr/bin/env python3
"""Drives a headless browser through a list of steps over its DevTools pipe.

Usage: browser_steps.py STEPS.json RESULTS.txt BROWSER [ARGUMENT...]

The browser is started with --remote-debugging-pipe (the protocol's messages, NUL-ended
JSON, on its descriptors 3 and 4: no port is opened) and the arguments given. Each step is
one of
  {"go": URL}                           navigate and wait for the page's load
  {"eval": EXPRESSION}                  the expression's value (JSON)
  {"click": SELECTOR, "at": [X, Y]}     a real mouse click at X, Y inside the element's box,
                                        then wait for the page it leads to
  {"submit": EXPRESSION}                run the expression (which submits a form) and wait
                                        for the page it leads to
The results file has one line per fact, a name, a tab and its value on one line: "started" once the browser answered, "browser_error" when it could not go on,
for each step "step N url" (the page's address after it), "step N value" (JSON) and "step N error";
then "response" for every response the browser received, redirects included ("STATUS
SECURITY-STATE URL"), and "failure" for every request that failed ("REASON URL"). Every wait
is bounded; the browser is ended by its process id.
"""

import json
import os
import select
import subprocess
import sys
import time

STEP_LIMIT_SECONDS = 20  # one navigation, evaluation or click
START_LIMIT_SECONDS = 30  # the browser's start, up to its first answer
STOP_LIMIT_SECONDS = 10  # after Browser.close, before the browser is killed


class Browser:
    def __init__(self, command):
        # The browser reads commands on its descriptor 3 and writes on 4.
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()

        def arrange():
            os.dup2(to_browser_r, 3)
            os.dup2(from_browser_w, 4)

        self.process = subprocess.Popen(
            command + ["--remote-debugging-pipe"], preexec_fn=arrange, pass_fds=(3, 4),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=open("browser.log", "wb"))
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.pending = b""
        self.next_id = 0
        self.events = []
        self.session = None

    def send(self, method, params=None, session=True):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            message["sessionId"] = self.session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        return self.next_id

    def read_message(self, deadline):
        while b"\0" not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no message from the browser in time")
            ready, _, _ = select.select([self.from_browser], [], [], left)
            if not ready:
                continue
            chunk = os.read(self.from_browser, 65536)
            if not chunk:
                raise EOFError("the browser closed its pipe")
            self.pending += chunk
        text, _, self.pending = self.pending.partition(b"\0")
        return json.loads(text)

    def call(self, method, params=None, session=True, limit=STEP_LIMIT_SECONDS):
        wanted = self.send(method, params, session)
        deadline = time.monotonic() + limit
        while True:
            message = self.read_message(deadline)
            if message.get("id") == wanted:
                if "error" in message:
                    raise RuntimeError(method + ": " + json.dumps(message["error"]))
                return message.get("result", {})
            if "method" in message:
                self.events.append(message)

    def wait_event(self, method, since, limit=STEP_LIMIT_SECONDS):
        """Waits for an event `method` after the first `since` events seen."""
        deadline = time.monotonic() + limit
        while True:
            for event in self.events[since:]:
                if event["method"] == method:
                    return event
            since = len(self.events)
            message = self.read_message(deadline)
            if "method" in message:
                self.events.append(message)

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                "awaitPromise": True})
        if "exceptionDetails" in result:
            raise RuntimeError("the page's script failed: " +
                               json.dumps(result["exceptionDetails"]))
        return result["result"].get("value")

    def stop(self):
        try:
            self.send("Browser.close", session=False)
            self.process.wait(STOP_LIMIT_SECONDS)
        except Exception:
            self.process.kill()
            self.process.wait()


def run_step(browser, step):
    since = len(browser.events)
    if "go" in step:
        result = browser.call("Page.navigate", {"url": step["go"]})
        if result.get("errorText"):
            return {"error": result["errorText"]}
        browser.wait_event("Page.loadEventFired", since)
        return {}
    if "eval" in step:
        return {"value": browser.evaluate(step["eval"])}
    if "click" in step:
        box = browser.evaluate(
            "(() => { const r = document.querySelector(%s).getBoundingClientRect();"
            " return [r.left, r.top]; })()" % json.dumps(step["click"]))
        x, y = box[0] + step["at"][0], box[1] + step["at"][1]
        for kind in ("mousePressed", "mouseReleased"):
            browser.call("Input.dispatchMouseEvent", {"type": kind, "x": x, "y": y,
                                                      "button": "left", "clickCount": 1})
        browser.wait_event("Page.loadEventFired", since)
        return {}
    if "submit" in step:
        browser.evaluate(step["submit"])
        browser.wait_event("Page.loadEventFired", since)
        return {}
    return {"error": "unknown step " + json.dumps(step)}


def main():
    steps_file, results_file, command = sys.argv[1], sys.argv[2], sys.argv[3:]
    with open(steps_file) as f:
        steps = json.load(f)
    output = {"steps": [], "responses": [], "failures": []}
    browser = Browser(command)
    try:
        targets = browser.call("Target.getTargets", session=False, limit=START_LIMIT_SECONDS)
        output["started"] = "yes"
        page = next(t for t in targets["targetInfos"] if t["type"] == "page")
        attached = browser.call("Target.attachToTarget",
                                {"targetId": page["targetId"], "flatten": True}, session=False)
        browser.session = attached["sessionId"]
        for method in ("Page.enable", "Network.enable", "Runtime.enable"):
            browser.call(method)
        for step in steps:
            try:
                result = run_step(browser, step)
            except (RuntimeError, TimeoutError) as error:
                result = {"error": str(error)}
            try:
                result["url"] = browser.evaluate("location.href")
            except (RuntimeError, TimeoutError) as error:
                result["url"] = "(unknown: %s)" % error
            output["steps"].append(result)
    except (EOFError, TimeoutError, RuntimeError, StopIteration) as error:
        output["browser_error"] = "%s: %s" % (type(error).__name__, error)
    finally:
        browser.stop()
    addresses = {}
    for event in browser.events:
        params = event.get("params", {})
        if event["method"] == "Network.requestWillBeSent":
            addresses[params["requestId"]] = params["request"]["url"]
            if "redirectResponse" in params:
                output["responses"].append(params["redirectResponse"])
        elif event["method"] == "Network.responseReceived":
            output["responses"].append(params["response"])
        elif event["method"] == "Network.loadingFailed":
            output["failures"].append((addresses.get(params["requestId"], ""),
                                       params.get("errorText", "")))
    with open(results_file, "w") as f:
        for key in ("started", "browser_error"):
            if key in output:
                f.write("%s\t%s\n" % (key, one_line(output[key])))
        for number, result in enumerate(output["steps"]):
            for key in ("error", "url"):
                if key in result:
                    f.write("step %d %s\t%s\n" % (number, key, one_line(result[key])))
            if "value" in result:
                f.write("step %d value\t%s\n" % (number, json.dumps(result["value"])))
        for response in output["responses"]:
            f.write("response\t%s %s %s\n" % (response["status"],
                                               response.get("securityState", "?"),
                                               response["url"]))
        for address, error in output["failures"]:
            f.write("failure\t%s %s\n" % (error, address))


def one_line(text):
    """A text on one line."""
    return str(text).replace("\r", " ").replace("\n", " ")


if __name__ == "__main__":
    main()
