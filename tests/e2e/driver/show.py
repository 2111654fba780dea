#!/usr/bin/python3
"""Shows the system working with a browser, for a person: `scripts/run --browser`.

    show.py --build <build folder> --source <source folder> --screenshot <file>

A fresh installation that admits the project's extension, with the feature plug-in of the
end-to-end tests, its service host, a local test page server and Debian's Chromium with the
extension. On the login page the plug-in fills the form, and draws its toolbar and information
bar; a panel on the page lists the browser model as the plug-in received it. With a display the
window stays until Ctrl+C (or SIGINT/SIGTERM to this process); without one the browser runs
headless, the page is written to the screenshot file, whose path is printed, and the run ends.
"""
import argparse
import base64
import json
import os
import signal
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import run  # noqa: E402

STEP = 60
PAGE = "login.html?case=show"

# Drawn into the page by this driver (not by the product): what the plug-in was told of the page.
PANEL = """(() => {
  const model = %s;
  let panel = document.getElementById('qv-show-model');
  if (!panel) {
    panel = document.createElement('pre');
    panel.id = 'qv-show-model';
    panel.style.cssText = 'position:fixed;right:8px;top:8px;margin:0;padding:8px 12px;background:#fffbe6;' +
      'border:1px solid #c9a400;font:12px monospace;z-index:2147483647;max-width:50%%;white-space:pre-wrap';
    document.body.appendChild(panel);
  }
  panel.textContent = model;
  return true;
})()"""


def model_text(h, window_id, tab_id):
    """The browser model as the feature plug-in received it: the tab's context and its events."""
    entries = h.record.entries()
    lines = [f"browser model, as the feature plug-in received it: window {window_id}, tab {tab_id}"]
    topics = []
    for e in entries:
        if e.get("what") == "event" and tab_id in (e.get("context"), e.get("document", {}).get("tabId")):
            url = e.get("url") or e.get("document", {}).get("documentUrl", "")
            if PAGE in url and e.get("topic") not in topics:
                topics.append(e.get("topic"))
    lines.append(f"events of {PAGE}: " + ", ".join(topics))
    documents = [e["document"] for e in entries if e.get("what") == "event" and e.get("topic") == "DOMContentLoaded"
                 and PAGE in e.get("document", {}).get("documentUrl", "")]
    if documents:
        fields = documents[-1].get("fields", [])
        lines.append(f"its document \"{documents[-1].get('title', '')}\": fields " +
                     ", ".join(f"{f.get('tag', '').lower()}#{f.get('id', '')}" for f in fields if f.get("id")))
    fills = [e for e in entries if e.get("what") == "loginActions"]
    if fills:
        lines.append("fill: " + ", ".join(f"{k} {v}" for k, v in fills[-1].items() if k.startswith("fill")))
    return "\n".join(lines)


def show(h, screenshot, headless):
    import scenarios
    scenarios.start_all(h, headless)
    scenarios.wait_connected(h)
    scenarios.wait_channel(h)
    page = h.open_page(None)
    h.connection.call("Emulation.setDeviceMetricsOverride",
                      {"width": 1280, "height": 800, "deviceScaleFactor": 1, "mobile": False}, session=page.session)
    page.navigate(h.pages.url(PAGE))
    actions = h.record.wait(lambda e: e.get("what") == "loginActions", STEP, "the plug-in acts on the login page")
    for key in ("fillUser", "fillPassword"):
        scenarios.check(actions[-1].get(key) == "0x00000000", f"{key} gave {actions[-1].get(key)}")
    page.wait_for("document.getElementById('username').value === %s" % json.dumps(scenarios.FILL_USER), STEP,
                  "the user-name field holds the filled text")
    page.wait_for(f"!!({scenarios.surface_document(0)} && "
                  f"{scenarios.surface_document(0)}.getElementById('e2eToolbarButton'))", STEP,
                  "the toolbar is drawn")
    page.wait_for(f"!!({scenarios.surface_document(1)} && "
                  f"{scenarios.surface_document(1)}.getElementById('e2eInfoBarButton'))", STEP,
                  "the information bar is drawn")
    window_id, tab_id = scenarios.tab_of(h, PAGE)
    loaded = scenarios.wait_document(h, PAGE, window_id, tab_id)
    page.evaluate(PANEL % json.dumps(model_text(h, window_id, tab_id)))
    print(f"show: the model has window {window_id} tab {tab_id} (context {loaded['context']}); "
          f"the plug-in filled the form and drew its toolbar and information bar")
    if headless:
        shot = h.connection.call("Page.captureScreenshot", {"format": "png"}, session=page.session)
        os.makedirs(os.path.dirname(os.path.abspath(screenshot)), exist_ok=True)
        with open(screenshot, "wb") as f:
            f.write(base64.b64decode(shot["data"]))
        print(f"show: no display, so the browser runs headless; the page is in {os.path.abspath(screenshot)}")
        return
    print("show: the browser window shows it; Ctrl+C ends the browser, the service host and this run")
    signal.pause()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--screenshot", required=True)
    args = parser.parse_args()
    absent = run.absent_tool()
    if absent is not None:
        print(f"show: {absent} is not installed (scripts/deps --e2e installs it)")
        return 1
    import harness

    def stop(signum, frame):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, stop)
    headless = not (os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY"))
    h = harness.Harness(args.build, args.source, "show")
    print(f"show: the run's folder is {h.folder}: installation, browser profile, service host's traces "
          f"({h.trace_path}) and browser log")
    failed = False
    try:
        show(h, args.screenshot, headless)
    except KeyboardInterrupt:
        print("show: stopping")
    except Exception as error:
        failed = True
        print(f"show: FAILED: {error}")
        h.dump()
    finally:
        h.close(keep=failed)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
