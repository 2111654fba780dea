"""The end-to-end scenarios; each takes a fresh harness and raises on the first failed check."""
import json
import os
import re

from harness import E2eFailure, wait_until

# Generous bounds: eight builds and test runs share the machine.
START = 60
STEP = 30


def check(condition, what):
    if not condition:
        raise E2eFailure(what)


def native_hosts(h):
    """The installation's native-messaging hosts that run now, with their arguments."""
    return [(pid, arguments) for pid, name, arguments in h.processes_of_installation() if name == "qvNativeHost"]


def start_all(h, headless=True):
    h.make_installation()
    h.start_host(START)
    h.start_pages()
    h.start_browser(START, headless=headless)


def wait_connected(h):
    """The extension's port to the host is open and the host reached the service host's channel."""
    wait_until(lambda: (h.ext_state() or {}).get("connected"), STEP, "the extension connects to its native host")
    origin = f"chrome-extension://{h.extension_id}/"
    # A host that has only just been started may not show its arguments yet.
    return wait_until(lambda: [(pid, args) for pid, args in native_hosts(h) if len(args) >= 2 and args[1] == origin],
                      STEP, f"Chromium starts the installation's qvNativeHost for {origin}")


def stop_cleanly(h):
    """Browser closed, then the service host stopped: Stop returns, the module's objects go, it unloads."""
    h.stop_browser()
    wait_until(lambda: not native_hosts(h), STEP, "the native host ends with the browser")
    code = h.stop_host(START)
    check(code == 0, f"the service host ended with {code} (5: objects of the module were left alive)")
    if h.trace_level == "information":
        check("qvUserSessionHost qvUserSessionHost.cpp:6 stopped" in h.trace(),
              "the service host did not trace that it unloaded the module")
    check(not h.processes_of_installation(), f"left running: {h.processes_of_installation()}")


CHANNEL = "IPCChannel_NativeHost_QVSvcUserSession"
# What the plug-in fills the login page's fields with (E2ePlugIn.cpp).
FILL_USER = "e2e-user@example.test"
FILL_PASSWORD = "pa55-w\u00f6rd \u2713"


def wait_channel(h):
    """The native host is connected to the service host's channel."""
    wait_until(lambda: f"qvNativeHost NativeHost.cpp:23 connected to {CHANNEL}" in h.trace(), STEP,
               "the native host connects to the service host's channel")


def tab_of(h, url_part):
    """(windowId, tabId) of the browser's tab showing a URL that holds url_part, as the extension knows it."""
    def find():
        for window in (h.ext_state() or {}).get("windows", []):
            for tab in window.get("tabs", []):
                if url_part in (tab.get("url") or ""):
                    return window["windowId"], tab["tabId"]
        return None
    return wait_until(find, STEP, f"the extension knows the tab of {url_part}")


def events(h, topic, url_part=None, **document):
    """The plug-in's records of `topic` (for a URL holding url_part, with these document members)."""
    def matches(e):
        if e.get("what") != "event" or e.get("topic") != topic:
            return False
        if url_part is not None and url_part not in (e.get("url") or e.get("document", {}).get("documentUrl", "")):
            return False
        return all(e.get("document", {}).get(k) == v for k, v in document.items())
    return matches


def wait_document(h, url_part, window_id, tab_id):
    """The plug-in saw the top document of that page, built in the model under the browser's ids."""
    found = h.record.wait(events(h, "DOMContentLoaded", url_part, windowId=window_id, tabId=tab_id), STEP,
                          f"DOMContentLoaded of {url_part} in window {window_id}, tab {tab_id}")
    return found[-1]


def contexts_of_tab(h, tab_id):
    return {e["context"] for e in h.record.entries() if e.get("what") == "event" and
            e.get("document", {}).get("tabId") == tab_id}


def destroyed_contexts(h):
    return {e["context"] for e in h.record.entries() if e.get("what") == "contextDestroyed"}


def scenario_connect(h):
    """The extension reaches the service host through the native host that Chromium starts."""
    start_all(h)
    wait_connected(h)
    wait_channel(h)
    stop_cleanly(h)


def scenario_model(h):
    """Windows, tabs, navigations and documents reach the model under the browser's own ids."""
    start_all(h)
    wait_connected(h)
    wait_channel(h)
    h.record.wait(lambda e: e.get("what") == "initialize", STEP, "the plug-in is loaded")

    page = h.open_page(h.pages.url("login.html?case=model"))
    window_id, tab_id = tab_of(h, "login.html?case=model")
    h.record.wait(lambda e: e.get("what") == "contextCreated", STEP, "a framework context for the tab")
    loaded = wait_document(h, "login.html?case=model", window_id, tab_id)
    check(loaded["context"] in {e["context"] for e in h.record.entries() if e.get("what") == "contextCreated"},
          "the document's context was never created")
    h.record.wait(events(h, "NavigationBegin", "login.html?case=model"), STEP, "NavigationBegin of the login page")
    h.record.wait(events(h, "NavigationComplete", "login.html?case=model"), STEP,
                  "NavigationComplete of the login page")
    fields = {(f.get("id"), f.get("name")) for f in loaded["document"]["fields"]}
    for wanted in (("username", "user"), ("password", "pass"), ("signin", "signin")):
        check(wanted in fields, f"the plug-in did not find the field {wanted} in {fields}")

    # Frames: the child frame's document comes on its own, not as the top document.
    page.navigate(h.pages.url("frames.html"))
    h.record.wait(lambda e: events(h, "DOMContentLoaded", "frame-child.html")(e) and e.get("topLevel") is False,
                  STEP, "the child frame's DOMContentLoaded, not top-level")
    h.record.wait(lambda e: events(h, "DOMContentLoaded", "frames.html")(e) and e.get("topLevel") is True,
                  STEP, "the frames page's top-level DOMContentLoaded")

    # A page that navigates by itself.
    page.navigate(h.pages.url("navigate.html"))
    h.record.wait(events(h, "NavigationBegin", "login.html?from=navigate"), STEP,
                  "the navigation that the page started")
    wait_document(h, "login.html?from=navigate", window_id, tab_id)
    stop_cleanly(h)


def scenario_page(h):
    """The plug-in fills the login form with protected values and the page holds the clear text; a DOM
    listener on a real click; the changing page watched; the form's submission seen."""
    start_all(h)
    wait_connected(h)
    wait_channel(h)
    page = h.open_page(h.pages.url("login.html?case=page"))
    actions = h.record.wait(lambda e: e.get("what") == "loginActions", STEP, "the plug-in acts on the login page")
    for key in ("fillUser", "fillPassword", "addEventListener", "addDomEventListener"):
        check(actions[-1].get(key) == "0x00000000", f"{key} gave {actions[-1].get(key)}")
    page.wait_for("document.getElementById('username').value === %s" % json.dumps(FILL_USER), STEP,
                  "the user-name field holds the filled clear text")
    page.wait_for("document.getElementById('password').value === %s" % json.dumps(FILL_PASSWORD), STEP,
                  "the password field holds the filled clear text")
    # The button the plug-in listens to, clicked for real: the listener runs on the UI thread.
    page.click("#signin")
    page.wait_for("document.getElementById('status').textContent === 'clicked'", STEP, "the page sees the click")
    heard = h.record.wait(lambda e: e.get("what") == "listener" and e.get("event") == "zrPellickMouseUp", STEP,
                          "the plug-in's DOM listener hears the click")[-1]
    check(heard.get("elementId") == "signin", f"the listener's event is not about the button: {heard}")
    ui_thread = re.search(r"UIThreadImpl\.cpp:8 UI thread (\d+): running", h.trace())
    check(ui_thread, "the service host did not trace its UI thread")
    check(heard["thread"] == int(ui_thread.group(1)),
          f"the listener ran on thread {heard['thread']}, not on the UI thread {ui_thread.group(1)}")

    # The page that changes after its load: watched and analysed at the module's request.
    changing = h.open_page(h.pages.url("dynamic.html"))
    actions = h.record.wait(lambda e: e.get("what") == "changingPageActions", STEP,
                            "the plug-in asks for the changing page to be watched")
    for key in ("addAjaxEventListener", "performAnalysis"):
        check(actions[-1].get(key) == "0x00000000", f"{key} gave {actions[-1].get(key)}")
    for name in ("AddAjaxEventListener", "PerformAnalysis"):
        wait_until(lambda: h.ext(f"received({json.dumps(name)})"), STEP, f"the extension receives {name}")
    changing.wait_for("document.body.dataset.changed === 'yes'", STEP, "the page changes after its load")
    fills = h.ext("received('fillData')")
    check(fills and all(FILL_PASSWORD not in json.dumps(m, ensure_ascii=False) and
                        FILL_USER not in json.dumps(m, ensure_ascii=False) for m in fills),
          f"the fills travelled in the clear: {fills}")

    # The filled form submitted: the plug-in's form event holds the values in the clear, which
    # travelled protected.
    page.evaluate("document.getElementById('login').requestSubmit(), true")
    submitted = h.record.wait(events(h, "FormSubmit"), STEP, "the plug-in's form-submit event")[-1]
    check(json.loads(submitted.get("text", "{}")) == {"user": FILL_USER, "pass": FILL_PASSWORD},
          f"the submitted values are not the filled ones: {submitted.get('text')}")
    sent = h.ext("sentMessages('OnSubmit')")
    check(sent and all(FILL_PASSWORD not in json.dumps(m, ensure_ascii=False) for m in sent),
          "the submitted password travelled in the clear")
    stop_cleanly(h)


def surface_document(kind):
    """A page expression: the document of the surface the extension rendered (0 toolbar, 1 information bar)."""
    return (f"(document.getElementById('qv-surface-{kind}') && document.getElementById('qv-surface-{kind}')"
            f".shadowRoot.querySelector('iframe').contentDocument)")


def click_in_surface(page, kind, element_id):
    """A real mouse click, over the DevTools protocol, on an element of a rendered surface."""
    point = page.evaluate(
        "(() => { const frame = document.getElementById('qv-surface-%d').shadowRoot.querySelector('iframe');"
        " const inner = frame.contentDocument.getElementById(%s); if (!inner) return null;"
        " const f = frame.getBoundingClientRect(), r = inner.getBoundingClientRect();"
        " return [f.left + r.left + r.width / 2, f.top + r.top + r.height / 2]; })()" % (kind, json.dumps(element_id)))
    check(point, f"no element {element_id} in surface {kind}")
    page.click_at(point[0], point[1])


def scenario_surfaces(h):
    """Toolbar and information bar drawn from the plug-in's pages and the project's resources; their
    buttons reach the plug-in; element text and HTML read from the live page through them."""
    start_all(h)
    wait_connected(h)
    wait_channel(h)
    page = h.open_page(h.pages.url("login.html?case=surfaces"))
    shown = h.record.wait(lambda e: e.get("what") == "surfacesShown", STEP, "the plug-in shows its surfaces")[-1]
    for key in ("toolbarSink", "toolbarShow", "infobarContent", "infobarShow"):
        check(shown.get(key) == "0x00000000", f"{key} gave {shown.get(key)}")
    for surface in ("toolbar", "infobar"):
        h.record.wait(lambda e: e.get("what") == "surfaceLoaded" and e.get("surface") == surface, STEP,
                      f"the {surface}'s page reports that it loaded")

    # Drawn in the page, with the project's style sheets beside them.
    page.wait_for(f"!!({surface_document(0)} && {surface_document(0)}.getElementById('e2eToolbarButton'))", STEP,
                  "the toolbar is drawn with the plug-in's button")
    page.wait_for(f"!!({surface_document(1)} && {surface_document(1)}.getElementById('e2eInfoBarButton'))", STEP,
                  "the information bar is drawn with the plug-in's page")
    page.wait_for(f"[...{surface_document(0)}.styleSheets].some(s => (s.href || '').toLowerCase()"
                  f".endsWith('/zrtoolbarbase.css') && s.cssRules.length > 0)", STEP,
                  "the toolbar's style sheet from resources/ is loaded")

    # Reads from the live page through the toolbar's elements: text in 100 ms, HTML in 1000 ms.
    reads = h.record.wait(lambda e: e.get("what") == "reads", STEP, "the plug-in reads the page")[-1]
    check(reads.get("textResult") == "0x00000000" and "Sign in to the" in reads.get("text", ""),
          f"element text not read: {reads}")
    check(reads.get("htmlResult") == "0x00000000" and 'id="heading"' in reads.get("html", ""),
          f"element HTML not read: {reads}")
    visible = h.record.wait(lambda e: e.get("what") == "toolbarVisible", STEP, "the plug-in asks for the toolbar")[-1]
    check(visible.get("result") == "0x00000000" and visible.get("visible") is True,
          f"IsToolbarVisible was not answered with a visible toolbar: {visible}")
    check(h.ext("received('IsToolbarVisible')"), "the extension was never asked IsToolbarVisible")

    # Their buttons, clicked for real, reach the plug-in.
    click_in_surface(page, 0, "e2eToolbarButton")
    h.record.wait(lambda e: e.get("what") == "surfaceEvent" and e.get("surface") == "toolbar" and
                  e.get("id") == "e2eToolbarButton" and e.get("kind") == 0, STEP,
                  "the toolbar button's click reaches the plug-in")
    click_in_surface(page, 1, "e2eInfoBarButton")
    h.record.wait(lambda e: e.get("what") == "surfaceEvent" and e.get("surface") == "infobar" and
                  e.get("id") == "e2eInfoBarButton" and e.get("kind") == 0, STEP,
                  "the information bar button's click reaches the plug-in")
    check(any(m.get("event_type") == "click" for m in h.ext("sentMessages('HtmlEvent')") or []),
          "the clicks did not travel as HtmlEvent")
    stop_cleanly(h)


def scenario_lifecycle(h):
    """Tab and window close, browser killed and started again, and the model follows. The pages are
    ones the plug-in does not fill, so that no answer to a fill races the closing of its tab."""
    start_all(h)
    wait_connected(h)
    wait_channel(h)
    first = h.open_page(h.pages.url("welcome.html?case=first"))
    _, first_tab = tab_of(h, "case=first")
    wait_document(h, "case=first", *tab_of(h, "case=first"))
    # A second window with a tab of its own.
    target = h.connection.call("Target.createTarget", {"url": h.pages.url("welcome.html?case=second"),
                                                       "newWindow": True})["targetId"]
    second_window, second_tab = tab_of(h, "case=second")
    wait_document(h, "case=second", second_window, second_tab)

    # Closing the tab destroys its context.
    first_contexts = contexts_of_tab(h, first_tab)
    first.close()
    wait_until(lambda: first_contexts <= destroyed_contexts(h), STEP, "the closed tab's context is destroyed")
    # Closing the window destroys its tabs' contexts.
    second_contexts = contexts_of_tab(h, second_tab)
    h.connection.call("Target.closeTarget", {"targetId": target})
    wait_until(lambda: second_contexts <= destroyed_contexts(h), STEP, "the closed window's context is destroyed")

    # The browser dies: its host sees the end of its input, says goodbye, and the windows go.
    third = h.open_page(h.pages.url("welcome.html?case=third"))
    _, third_tab = tab_of(h, "case=third")
    wait_document(h, "case=third", *tab_of(h, "case=third"))
    third_contexts = contexts_of_tab(h, third_tab)
    hosts = native_hosts(h)
    h.kill_browser_only()
    wait_until(lambda: "qvNativeHost NativeHost.cpp:54 standard input has ended" in h.trace(), STEP,
               "the native host sees the browser's end")
    wait_until(lambda: not any(pid for pid, _ in hosts if os.path.exists(f"/proc/{pid}")), STEP,
               "the native host ends")
    wait_until(lambda: third_contexts <= destroyed_contexts(h), STEP,
               "the dead browser's windows are closed in the model")
    check("goodbye could not be posted" not in h.trace(), "the native host could not say goodbye")
    check(h.host.poll() is None, "the service host ended with the browser")

    # A new browser on the same profile: the extension reconnects and the model is built again.
    h.start_browser(START)
    wait_connected(h)
    before = len(h.record.entries())
    h.open_page(h.pages.url("welcome.html?case=again"))
    window_id, tab_id = tab_of(h, "case=again")
    wait_document(h, "case=again", window_id, tab_id)
    check(any(e.get("what") == "contextCreated" for e in h.record.entries()[before:]),
          "no new context after the browser came back")
    stop_cleanly(h)


def scenario_busy_stop(h):
    """The service host stops while the browser floods it: Stop returns, its objects go, nothing is left."""
    start_all(h)
    wait_connected(h)
    wait_channel(h)
    h.open_page(h.pages.url("login.html?case=busy"))
    wait_document(h, "case=busy", *tab_of(h, "case=busy"))
    # Messages keep coming while the host stops.
    h.connection.evaluate(h.worker(), "globalThis.qvTest.flood(20000) && true", timeout=5)
    code = h.stop_host(START)
    check(code == 0, f"the service host ended with {code} (5: objects of the module were left alive)")
    check("qvUserSessionHost qvUserSessionHost.cpp:6 stopped" in h.trace(),
          "the service host did not trace that it unloaded the module")
    h.stop_browser()
    wait_until(lambda: not h.processes_of_installation(), STEP, "nothing of the installation is left running")


HOSTILE_KINDS = ("wrongTypes", "missingWindowId", "deepNesting", "hugeString", "unknownName", "wrongCallerThread")


def scenario_hostile(h):
    """Malformed and oversized messages leave the service host up and right for the next good one."""
    start_all(h)
    wait_connected(h)
    wait_channel(h)
    for number, kind in enumerate(HOSTILE_KINDS):
        sent = h.ext(f"hostile({json.dumps(kind)})", timeout=STEP)
        check(sent and sent.get("sent"), f"the extension did not send the hostile kind {kind}: {sent}")
        # The next well-formed messages still build the model.
        marker = f"case=hostile{number}"
        page = h.open_page(h.pages.url(f"welcome.html?{marker}"))
        wait_document(h, marker, *tab_of(h, marker))
        check(h.host.poll() is None, f"the service host ended after {kind}")
        page.close()
    # An answer for the wrong thread: the waiting request (the toolbar's element lookup) runs into
    # its time-out and fails, and the next request (IsToolbarVisible) is answered as it should be.
    armed = h.ext("hostile('wrongCallerThreadNext')", timeout=STEP)
    check(armed and armed.get("kind") == "wrongCallerThreadNext", f"the extension did not arm: {armed}")
    h.open_page(h.pages.url("login.html?case=misdirected"))
    reads = h.record.wait(lambda e: e.get("what") == "reads", STEP, "the plug-in reads the page")[-1]
    check(reads.get("lookup") == "0x80004005", f"the misdirected answer was taken: {reads}")
    visible = h.record.wait(lambda e: e.get("what") == "toolbarVisible", STEP, "the plug-in asks for the toolbar")[-1]
    check(visible.get("result") == "0x00000000" and visible.get("visible") is True,
          f"the request after the misdirected answer failed: {visible}")
    stop_cleanly(h)


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


BENCH_CALLS = 2000
# Calls are timed in runs of this many back to back, each run's time divided by it: the service
# worker's clock steps by 0.1 ms, a third of one call. Ours is taken in the same runs, so that both
# medians and p99s are of the same kind: over runs of the mean call.
BENCH_RUN = 20
BENCH_FLOOD = 3000
# Times the intake row's closing request is timed alone.
BENCH_MARKER_RUNS = 5


def run_means(times, run):
    """The mean of every whole run of `run` consecutive times."""
    return [sum(times[k:k + run]) / run for k in range(0, len(times) - run + 1, run)]


def bench_entry(name, **figures):
    entry = {"name": name, "run_type": "iteration", "iterations": 1, "time_unit": "ns"}
    entry.update(figures)
    entry.setdefault("real_time", entry.get("items_per_second", 0))
    return entry


def scenario_bench(h, out=None):
    """The browser round trips beside the system's: echo host, content-script hop, dispatcher intake."""
    start_all(h)
    wait_connected(h)
    h.open_page(h.pages.url("login.html?case=bench"))
    window_id, tab_id = tab_of(h, "case=bench")
    wait_document(h, "case=bench", window_id, tab_id)
    results = []
    lines = []

    # The plug-in's reads through the toolbar of the bench page, 2000 in a row once it has loaded.
    # Each phase runs alone: the reads, the echo calls and the hops share the service worker's
    # thread, and a phase run beside another measured both.
    reads = h.record.wait(lambda e: e.get("what") == "benchReads", 120, "the plug-in's timed element reads")
    echo = h.ext(f"benchEcho({BENCH_CALLS}, 200, {BENCH_RUN})", timeout=120)
    hop = h.ext(f"benchContentHop({tab_id}, {BENCH_CALLS}, {BENCH_RUN})", timeout=120)
    echo_median, echo_p99 = percentile(echo, 0.5), percentile(echo, 0.99)
    hop_median, hop_p99 = percentile(hop, 0.5), percentile(hop, 0.99)
    runs = f"over runs of the mean of {BENCH_RUN} calls in a row"
    lines.append(f"echo host round trip: median {echo_median:.3f} ms, p99 {echo_p99:.3f} ms"
                 f" {runs} ({len(echo)} runs)")
    lines.append(f"content-script hop, back to back: median {hop_median:.3f} ms, p99 {hop_p99:.3f} ms {runs}"
                 f" ({len(hop)} runs)")

    if reads:
        read_times = reads[-1]["times"]
        times = run_means(read_times, BENCH_RUN)
        # A read whose answer came after the 100 ms budget failed: counted, its time kept.
        late = reads[-1].get("failed", 0)
        read_median, read_p99 = percentile(times, 0.5), percentile(times, 0.99)
        # The browser's share is priced as a read meets it: the content-script hop of each read as
        # the service worker stamped it (the reads are its last page requests), in the same runs.
        # Between a read's hops the worker waits for the rest of the request, and a hop after such a
        # wait costs more than one right after the last: priced back to back, that would be ours.
        page_hops = h.ext(f"pageHops({len(read_times)})")
        check(len(page_hops) == len(read_times),
              f"the service worker relayed {len(page_hops)} of the plug-in's {len(read_times)} reads")
        in_reads = run_means(page_hops, BENCH_RUN)
        in_median, in_p99 = percentile(in_reads, 0.5), percentile(in_reads, 0.99)
        browser_median = echo_median + in_median
        browser_p99 = echo_p99 + in_p99
        back_to_back = echo_median + hop_median
        # The same request back to back tells the element read from the wait.
        same = h.ext(f"benchContentHop({tab_id}, {BENCH_CALLS}, {BENCH_RUN}, true)", timeout=120)
        lines.append(f"content-script hop, back to back, asking what a read asks: median {percentile(same, 0.5):.3f}"
                     f" ms, p99 {percentile(same, 0.99):.3f} ms {runs} ({len(same)} runs)")
        lines.append(f"content-script hop within the reads: median {in_median:.3f} ms, p99 {in_p99:.3f} ms {runs}"
                     f" ({len(in_reads)} runs)")
        results.append(bench_entry("e2e/page_request_round_trip_median/ours", real_time=read_median * 1e6, goal=1.1))
        results.append(bench_entry("e2e/page_request_round_trip_median/baseline", real_time=browser_median * 1e6))
        results.append(bench_entry("e2e/page_request_round_trip_p99/ours", real_time=read_p99 * 1e6))
        results.append(bench_entry("e2e/page_request_round_trip_p99/baseline", real_time=browser_p99 * 1e6))
        lines.append(f"page request round trip: median {read_median:.3f} ms, p99 {read_p99:.3f} ms {runs}"
                     f" ({len(times)} runs, {late} reads past the budget); baseline, the browser's own share"
                     f" (echo host round trip + hop within the reads) median {browser_median:.3f} ms;"
                     f" ratio {read_median / browser_median:.2f}; budget 100 ms")
        lines.append(f"for information, echo + hop back to back: median {back_to_back:.3f} ms;"
                     f" ratio {read_median / back_to_back:.2f}")
    else:
        lines.append("page request round trip: not measured (the plug-in has no element to read)")

    # Messages into the dispatcher: a flood of tab messages, then one request the module answers;
    # its answer comes once the pool has taken the flood (up to ten run at once).
    # After the reads, so that nothing else travels; the answer is told by its name.
    # The answer is waited for as the echo answers are: told the moment it comes in.
    # The request's own round trip is a fixed cost that says nothing of the intake's pace (it reads
    # the settings): timed alone in the same run, it is taken off the flood's time, as one echo
    # round trip is taken off the baseline's.
    marker = h.connection.evaluate(h.worker(), """(async () => {
        const times = [];
        for (let i = 0; i < %d; i++) {
            const answered = globalThis.qvTest.nextReceived("getExtensionFeedbackParams", 60000);
            const start = performance.now();
            await globalThis.qvTest.flood(1, {messageName: "getExtensionFeedbackParams", windowId: %d, tabId: %d});
            if (!await answered) return null;
            times.push(performance.now() - start);
        }
        return times;
    })()""" % (BENCH_MARKER_RUNS, window_id, tab_id), timeout=120)
    check(marker is not None, "the module never answered the request alone")
    marker_ms = percentile(marker, 0.5)
    intake = h.connection.evaluate(h.worker(), """(async () => {
        const answered = globalThis.qvTest.nextReceived("getExtensionFeedbackParams", 60000);
        const start = performance.now();
        await globalThis.qvTest.flood(%d);
        await globalThis.qvTest.flood(1, {messageName: "getExtensionFeedbackParams", windowId: %d, tabId: %d});
        const ok = await answered;
        return {ms: performance.now() - start, answered: ok};
    })()""" % (BENCH_FLOOD, window_id, tab_id), timeout=120)
    check(intake.get("answered"), "the module never answered after the flood")
    ours_ms = intake["ms"] - marker_ms
    check(ours_ms > 0, f"the flood took {intake['ms']:.1f} ms, no more than its request alone ({marker_ms:.1f} ms)")
    ours_rate = BENCH_FLOOD / (ours_ms / 1000.0)
    echo_ms = h.ext(f"benchEchoThroughput({BENCH_FLOOD})", timeout=120)["ms"] - echo_median
    echo_rate = BENCH_FLOOD / (echo_ms / 1000.0)
    results.append(bench_entry("e2e/extension_messages_into_dispatcher/ours", items_per_second=ours_rate, goal=1.2))
    results.append(bench_entry("e2e/extension_messages_into_dispatcher/baseline", items_per_second=echo_rate))
    lines.append(f"messages into the dispatcher: {ours_rate:.0f}/s; echo host {echo_rate:.0f}/s;"
                 f" ratio {echo_rate / ours_rate:.2f} (flood and answer {intake['ms']:.1f} ms, less the answer"
                 f" alone {marker_ms:.1f} ms, median of {len(marker)})")

    for line in lines:
        print("e2e bench: " + line)
    if out:
        with open(out, "w") as f:
            json.dump({"context": {"name": "e2e"}, "benchmarks": results}, f, indent=1)
    stop_cleanly(h)


SCENARIOS = {
    "connect": scenario_connect,
    "model": scenario_model,
    "page": scenario_page,
    "surfaces": scenario_surfaces,
    "lifecycle": scenario_lifecycle,
    "busy": scenario_busy_stop,
    "hostile": scenario_hostile,
    "bench": scenario_bench,
}
