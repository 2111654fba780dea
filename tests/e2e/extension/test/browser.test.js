// The staged extension in a real headless Chromium, against a scripted host (fake_host.js) in place
// of the module: what it sends for tabs, navigations and pages, how it answers page requests, fills,
// renders and reports the surfaces, and that it stays up under its own hostile messages.
//   QV_E2E_EXTENSION_DIR=<build>/e2e/extension QV_E2E_ECHOHOST_DIR=<build>/e2e/echohost \
//     node --test tests/e2e/extension/test/browser.test.js
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const childProcess = require("node:child_process");
const fs = require("node:fs");
const http = require("node:http");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");

const { obfuscate, deobfuscate } = require(path.join(__dirname, "..", "obfuscation.js"));

const EXTENSION_DIR = process.env.QV_E2E_EXTENSION_DIR || "";
const ECHOHOST_DIR = process.env.QV_E2E_ECHOHOST_DIR || "";
const RESOURCES_DIR = path.join(__dirname, "..", "..", "..", "..", "resources");
const STEP_MS = 15000;

function findChromium() {
  for (const name of ["chromium", "chromium-browser"]) {
    for (const folder of (process.env.PATH || "").split(":")) {
      const candidate = path.join(folder, name);
      if (folder && fs.existsSync(candidate)) return candidate;
    }
  }
  return null;
}

const chromium = findChromium();
const skip = !chromium ? "chromium is not installed" :
  !fs.existsSync(path.join(EXTENSION_DIR, "manifest.json")) ? "QV_E2E_EXTENSION_DIR names no staged extension" :
  false;
if (skip) console.log("SKIPPED: " + skip);

const PAGES = {
  "/login.html": `<!DOCTYPE html><html><head><title>Login</title></head><body>
<form id="loginForm" action="/done.html" method="get">
<input id="user" name="username" type="text"><input id="pass" name="password" type="password" value="markup">
<button id="go" type="submit">Sign in</button></form>
<p id="para">Hello <b>world</b></p></body></html>`,
  "/frames.html": `<!DOCTYPE html><html><head><title>Frames</title></head><body>
<p id="top">top</p><iframe id="inner" src="/inner.html"></iframe></body></html>`,
  "/inner.html": `<!DOCTYPE html><html><head><title>Inner</title></head><body><p id="deep">inside the frame</p></body></html>`,
  "/done.html": `<!DOCTYPE html><html><head><title>Done</title></head><body><p id="done">done</p></body></html>`,
};

// ---- time-bounded waits ------------------------------------------------------------------------

async function until(what, probe, ms = STEP_MS) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}

// ---- the scripted host --------------------------------------------------------------------------

class ScriptedHost {
  constructor(socketPath) {
    this.frames = [];      // every frame the extension sent, in order
    this.events = [];      // hostStarted / hostEnded
    this.socket = null;
    this.server = net.createServer((socket) => {
      this.socket = socket;
      let buffer = "";
      socket.setEncoding("utf8");
      socket.on("data", (chunk) => {
        buffer += chunk;
        let end;
        while ((end = buffer.indexOf("\n")) >= 0) {
          const entry = JSON.parse(buffer.slice(0, end));
          buffer = buffer.slice(end + 1);
          if (entry.frame !== undefined) this.frames.push(entry.frame);
          else this.events.push(entry);
        }
      });
      socket.on("error", () => {});
    });
    this.listening = new Promise((resolve) => this.server.listen(socketPath, resolve));
  }
  send(message) {
    assert.ok(this.socket, "no host is connected");
    this.socket.write(JSON.stringify(message) + "\n");
  }
  // The first frame after `from` that matches.
  frame(what, match, from = 0) {
    return until(what, () => this.frames.slice(from).find(match));
  }
  mark() {
    return this.frames.length;
  }
}

// ---- a small DevTools client over Chromium's pipe (fd 3 in, fd 4 out, NUL-terminated JSON) ----

class DevTools {
  constructor(input, output) {
    this.input = input;
    this.next = 1;
    this.waiting = new Map();
    let buffer = "";
    output.setEncoding("utf8");
    output.on("data", (chunk) => {
      buffer += chunk;
      let end;
      while ((end = buffer.indexOf("\0")) >= 0) {
        const message = JSON.parse(buffer.slice(0, end));
        buffer = buffer.slice(end + 1);
        const waiting = this.waiting.get(message.id);
        if (!waiting) continue;
        this.waiting.delete(message.id);
        if (message.error) waiting.reject(new Error(message.error.message));
        else waiting.resolve(message.result);
      }
    });
  }
  call(method, params = {}, sessionId = undefined) {
    const id = this.next++;
    const message = { id, method, params };
    if (sessionId) message.sessionId = sessionId;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.waiting.delete(id);
        reject(new Error(method + " had no answer"));
      }, STEP_MS);
      this.waiting.set(id, {
        resolve: (value) => { clearTimeout(timer); resolve(value); },
        reject: (error) => { clearTimeout(timer); reject(error); },
      });
      this.input.write(JSON.stringify(message) + "\0");
    });
  }
  async evaluate(sessionId, expression) {
    const result = await this.call("Runtime.evaluate", { expression, awaitPromise: true, returnByValue: true }, sessionId);
    if (result.exceptionDetails) {
      throw new Error(expression.slice(0, 80) + ": " + JSON.stringify(result.exceptionDetails).slice(0, 400));
    }
    return result.result.value;
  }
}

// The processes whose command line names this profile: the browser's own, by the folder only this
// run uses.
function profileProcesses(profile) {
  const pids = [];
  let entries = [];
  try {
    entries = fs.readdirSync("/proc");
  } catch (error) {
    return pids;
  }
  for (const entry of entries) {
    if (!/^[0-9]+$/.test(entry)) continue;
    try {
      if (fs.readFileSync(`/proc/${entry}/cmdline`, "utf8").includes(`--user-data-dir=${profile}`)) pids.push(Number(entry));
    } catch (error) {
      // ended meanwhile
    }
  }
  return pids;
}

function signal(pid, name) {
  try {
    process.kill(pid, name);
  } catch (error) {
    // ended meanwhile
  }
}

// ---- the run -----------------------------------------------------------------------------------

test("the extension in Chromium speaks the bridge's messages", { skip, timeout: 240000 }, async (t) => {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), "qv-e2e-extension-"));
  const profile = path.join(folder, "profile");
  const hostsFolder = path.join(profile, "NativeMessagingHosts");
  fs.mkdirSync(hostsFolder, { recursive: true });
  const extensionId = fs.readFileSync(path.join(EXTENSION_DIR, "EXTENSION_ID"), "utf8").trim();
  const origin = `chrome-extension://${extensionId}/`;
  // The host runs with this very node, wherever it is installed.
  const hostProgram = path.join(folder, "fake_host.sh");
  fs.writeFileSync(hostProgram, `#!/bin/sh\nexec "${process.execPath}" "${path.join(__dirname, "fake_host.js")}" "$@"\n`,
                   { mode: 0o755 });
  fs.writeFileSync(path.join(hostsFolder, "com.korvane.qv_nmh.json"), JSON.stringify({
    name: "com.korvane.qv_nmh", description: "scripted host of the extension's test",
    path: hostProgram, type: "stdio", allowed_origins: [origin] }));
  const echoManifest = path.join(ECHOHOST_DIR, "com.korvane.qv_echo.json");
  if (fs.existsSync(echoManifest)) fs.copyFileSync(echoManifest, path.join(hostsFolder, "com.korvane.qv_echo.json"));

  const host = new ScriptedHost(path.join(folder, "host.sock"));
  await host.listening;
  const server = http.createServer((request, response) => {
    const page = PAGES[request.url.split("?")[0]];
    response.writeHead(page ? 200 : 404, { "Content-Type": "text/html; charset=utf-8" });
    response.end(page || "missing");
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const base = `http://127.0.0.1:${server.address().port}`;

  const args = ["--headless=new", `--user-data-dir=${profile}`, `--load-extension=${EXTENSION_DIR}`,
                "--remote-debugging-pipe", "--no-first-run", "--no-default-browser-check", "--disable-gpu",
                "about:blank"];
  if (process.getuid && process.getuid() === 0) args.unshift("--no-sandbox");
  let browserLog = "";
  const browser = childProcess.spawn(chromium, args, {
    env: Object.assign({}, process.env, { QV_FAKE_HOST_SOCKET: path.join(folder, "host.sock") }),
    stdio: ["ignore", "ignore", "pipe", "pipe", "pipe"],
    detached: true,  // its own process group, so that its helpers end with it
  });
  const devtools = new DevTools(browser.stdio[3], browser.stdio[4]);
  browser.stderr.on("data", (chunk) => { browserLog = (browserLog + chunk).slice(-20000); });
  const browserEnded = new Promise((resolve) => browser.once("exit", resolve));
  const signalBrowser = (name) => signal(-browser.pid, name);
  t.after(async () => {
    signalBrowser("SIGTERM");
    const timer = setTimeout(() => signalBrowser("SIGKILL"), 5000);
    await browserEnded;
    clearTimeout(timer);
    // Helpers that outlive the browser (and would write into the profile) end too: those of its
    // process group, and those of its profile that left the group.
    signalBrowser("SIGKILL");
    const end = Date.now() + 10000;
    for (let left = profileProcesses(profile); left.length > 0 && Date.now() < end; left = profileProcesses(profile)) {
      if (Date.now() > end - 5000) for (const pid of left) signal(pid, "SIGKILL");
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    server.close();
    host.server.close();
    // The browser's helper processes may still be writing into the profile for a moment.
    try {
      fs.rmSync(folder, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
    } catch (error) {
      console.log(`the test's folder ${folder} stays: ${error.message}`);
    }
  });

  let worker = null;
  let page = null;
  const evaluate = (expression) => devtools.evaluate(worker, expression);
  const inPage = (expression) => devtools.evaluate(page, expression);
  let windowId = 0;
  let tabId = 0;

  let failed = false;
  const dump = async () => {
    console.log("--- the extension's log ---");
    try {
      console.log((await evaluate("qvTest.log(200)")).join("\n"));
    } catch (error) {
      console.log("(not available: " + error.message + ")");
    }
    console.log("--- the browser's log ---\n" + browserLog);
  };
  // Steps build on each other: after a failure the rest are skipped, and the logs are shown once.
  const step = (name, body, options = {}) => t.test(name, { skip: (failed && "an earlier step failed") || options.skip || false }, async () => {
    try {
      await body();
    } catch (error) {
      failed = true;
      await dump();
      throw error;
    }
  });

  {
    await step("the service worker loads and connects without errors", async () => {
      const target = await until("the service worker", async () => {
        const { targetInfos } = await devtools.call("Target.getTargets");
        return targetInfos.find((info) => info.type === "service_worker" && info.url === origin + "background.js");
      });
      worker = (await devtools.call("Target.attachToTarget", { targetId: target.targetId, flatten: true })).sessionId;
      const state = await until("the connection", async () => {
        const value = await evaluate('typeof qvTest === "object" ? qvTest.state() : null');
        return value && value.connected && value.windows.length > 0 && value;
      });
      assert.equal(state.lastError, "");
      windowId = state.windows[0].windowId;
      tabId = state.windows[0].tabs[0].tabId;
      await until("the host's start", () => host.events.find((event) => event.hostStarted));
      assert.deepEqual(host.events.find((event) => event.hostStarted).hostStarted.slice(0, 1), [origin]);
      const announced = await host.frame("chromeSetId", (m) => m.messageName === "chromeSetId" && m.tabId === tabId);
      assert.equal(announced.windowId, windowId);
      assert.equal(announced.incognito, false);
      assert.equal(typeof announced.windowType, "string");
      const pageTarget = await until("the page", async () => {
        const { targetInfos } = await devtools.call("Target.getTargets");
        return targetInfos.find((info) => info.type === "page");
      });
      page = (await devtools.call("Target.attachToTarget", { targetId: pageTarget.targetId, flatten: true })).sessionId;
    });

    await step("a navigation gives its events and the page's snapshot", async () => {
      const from = host.mark();
      await devtools.call("Page.navigate", { url: base + "/login.html" }, page);
      const begin = await host.frame("navigation begins", (m) => m.messageName === "chromeOnNavEvent" && m.beginNav, from);
      assert.deepEqual([begin.windowId, begin.tabId, begin.topLevel, begin.frameid, begin.documentURL],
                       [windowId, tabId, true, 1, base + "/login.html"]);
      const loaded = await host.frame("domContentLoaded", (m) => m.messageName === "domContentLoaded", from);
      assert.deepEqual([loaded.windowId, loaded.tabId, loaded.frameid, loaded.topLevel, loaded.documentTitle],
                       [windowId, tabId, 1, true, "Login"]);
      const elements = loaded.collectionData.map((entry) => JSON.parse(entry.prop));
      assert.deepEqual(elements.map((e) => [e.attributes.id, e.attributes.name]),
                       [["user", "username"], ["pass", "password"], ["go", undefined]]);
      const password = elements[1];
      assert.equal(password.value, "");
      assert.equal(password.attributes.value, undefined, "a password's value never leaves the page");
      assert.doesNotMatch(password.outerHTML, /markup/);
      for (const member of ["left", "top", "right", "bottom"]) assert.ok(Number.isInteger(password.boundingClientRect[member]));
      await host.frame("tab complete", (m) => m.messageName === "chromeOnTabUpdated" && m.status === "complete", from);
      const end = await host.frame("navigation ends", (m) => m.messageName === "chromeOnNavEvent" && !m.beginNav, from);
      assert.ok(Array.isArray(end.collectionData));
      // The state is synchronous, for scripts in the worker that poll it.
      const state = await evaluate("(() => { const s = qvTest.state(); return s instanceof Promise ? null : s; })()");
      const tab = state.windows.flatMap((window) => window.tabs).find((entry) => entry.tabId === tabId);
      assert.deepEqual([tab.url, tab.active, tab.frames], [base + "/login.html", true, [1]]);
    });

    const call = async (method, members, from = host.mark()) => {
      const thread = 1000 + from;
      host.send(Object.assign({ messageName: "chromeDOMMethodCall", method_name: method, caller_thread_id: thread,
                                tabId, windowId }, members));
      return host.frame(method + " answer", (m) => m.messageName === "chromeHtmlMessage" && m.caller_thread_id === thread, from);
    };

    await step("page methods are answered with the same method name and caller thread", async () => {
      const text = await call("GetElementText", { id: "para", encrypted: false });
      assert.deepEqual([text.method_name, text.id, text.text, text.encrypted, text.tabId, text.windowId],
                       ["GetElementText", "para", "Hello world", false, tabId, windowId]);
      const hidden = await call("GetElementText", { id: "para", encrypted: true });
      assert.equal(hidden.encrypted, true);
      assert.notEqual(hidden.text, "Hello world");
      assert.equal(await deobfuscate(hidden.text), "Hello world");
      const html = await call("GetElementHtml", { id: "para", outer: 1 });
      assert.deepEqual([html.html, html.outer], ['<p id="para">Hello <b>world</b></p>', true]);
      const inner = await call("getelementhtml", { id: "para", outer: 0 });
      assert.deepEqual([inner.method_name, inner.html, inner.outer], ["getelementhtml", "Hello <b>world</b>", false]);
      const byId = await call("GetElementById", { id: "user", callerId: "GetElementById" });
      assert.equal(byId.type, "text");
      const attribute = await call("GetAttributeByName", { id: "user", att_name: "name", att_type: 2 });
      assert.deepEqual([attribute.att_name, attribute.att_value], ["name", "username"]);
      const location = await call("GetElementLocation", { id: "user", loc_type: 0 });
      for (const member of ["left", "top", "right", "bottom"]) assert.ok(Number.isInteger(location[member]), member);
      const parent = await call("GetParentElement", { id: "user" });
      assert.deepEqual([parent.id, parent.type], ["loginForm", "form"]);
    });

    await step("a configured field-value password replaces the default until it is cleared", async () => {
      const configured = "Configured-Password-For-This-Installation-0123456";
      await assert.rejects(evaluate('qvTest.setFieldValuePassword("short")'));
      assert.equal(await evaluate(`qvTest.setFieldValuePassword(${JSON.stringify(configured)})`), true);
      assert.equal((await evaluate("qvTest.state()")).fieldPasswordSource, "storage");
      const hidden = await call("GetElementText", { id: "para", encrypted: true });
      assert.equal(await deobfuscate(hidden.text, configured), "Hello world");
      assert.equal(await deobfuscate(hidden.text), null);
      assert.equal(await evaluate("qvTest.setFieldValuePassword(null)"), true);
      assert.equal((await evaluate("qvTest.state()")).fieldPasswordSource, "default");
    });

    await step("a request for an element no frame has is not answered", async () => {
      const from = host.mark();
      host.send({ messageName: "chromeDOMMethodCall", method_name: "GetElementText", caller_thread_id: 77, id: "nowhere",
                  tabId, windowId, encrypted: false });
      const later = await call("GetElementText", { id: "para", encrypted: false });
      assert.equal(later.text, "Hello world");
      assert.equal(host.frames.slice(from).filter((m) => m.caller_thread_id === 77).length, 0);
    });

    await step("a fill puts the clear text into the field and reports its result", async () => {
      const from = host.mark();
      host.send({ callerId: "fillData", referenceIndex: 1, newvalue: await obfuscate("s3cr\u00e9t p\u00e4ss"), inputType: 1,
                  fieldType: 2, loginFieldType: 2, groupType: 0, RTL: false, useReplay: false, caller_thread_id: 5,
                  tabId, frameid: 1, attributes: { id: "pass", name: "password", type: "password" } });
      host.send({ callerId: "fillData", referenceIndex: 0, newvalue: await obfuscate("alice"), loginFieldType: 1,
                  tabId, frameid: 1, attributes: { id: "user", name: "username" } });
      await until("the filled fields", async () =>
        (await inPage('document.getElementById("pass").value')) === "s3cr\u00e9t p\u00e4ss" &&
        (await inPage('document.getElementById("user").value')) === "alice");
      const result = await host.frame("FormFillResult", (m) => m.messageName === "FormFillResult", from);
      assert.deepEqual(JSON.parse(result.verifiedData), { referenceIndex: 1, filled: true });
      const sent = JSON.stringify(host.frames.slice(from));
      assert.doesNotMatch(sent, /s3cr/);
    });

    await step("the toolbar renders with the staged resources and reports its events", async () => {
      const template = fs.readFileSync(path.join(RESOURCES_DIR, "ZRTOOLBARBASE.HTML"), "utf8");
      const html = template.replace("<css-ext/>", "").replace("<body-ext/>",
        '<span id="zrLogo" class="zrLogo"></span><span id="btnClose" class="zrButton zrClose" name="close"></span>');
      const from = host.mark();
      host.send({ messageName: "chromeDOMMethodCall", method_name: "RenderHtml", caller_thread_id: 9, tabId, windowId,
                  html, css: ".zrLogo{margin:1px}", rtl: false, window_type: 0 });
      const loaded = await host.frame("docloaded", (m) => m.method_name === "HtmlEvent" && m.event_type === "docloaded", from);
      assert.deepEqual([loaded.window_type, loaded.tabId, loaded.windowId], [0, tabId, windowId]);
      assert.ok(loaded.elements.some((element) => element.id === "btnClose"));
      assert.equal(host.frames.slice(from).filter((m) => m.caller_thread_id === 9).length, 0, "a posted render is not answered");
      const surface = 'document.getElementById("qv-surface-0").shadowRoot.querySelector("iframe")';
      const logo = await inPage(`getComputedStyle(${surface}.contentDocument.getElementById("zrLogo")).backgroundImage`);
      assert.equal(logo, `url("${origin}zrtoolbar_logo.svg")`);
      const point = await inPage(`(() => { const frame = ${surface}; const box = frame.getBoundingClientRect();
        const r = frame.contentDocument.getElementById("btnClose").getBoundingClientRect();
        return [box.left + r.left + r.width / 2, box.top + r.top + r.height / 2]; })()`);
      for (const type of ["mousePressed", "mouseReleased"]) {
        await devtools.call("Input.dispatchMouseEvent", { type, x: point[0], y: point[1], button: "left", clickCount: 1 }, page);
      }
      const click = await host.frame("click", (m) => m.method_name === "HtmlEvent" && m.event_type === "click", from);
      assert.deepEqual([click.id, click.name, click.window_type, click.tabId], ["btnClose", "close", 0, tabId]);
      assert.ok(Number.isInteger(click.screenX) && Number.isInteger(click.screenY));
      // The click gave the surface the focus: a key released there is its event too.
      for (const type of ["keyDown", "keyUp"]) {
        await devtools.call("Input.dispatchKeyEvent", { type, key: "a", code: "KeyA", windowsVirtualKeyCode: 65,
                                                        modifiers: 8 }, page);
      }
      const key = await host.frame("keyup", (m) => m.method_name === "HtmlEvent" && m.event_type === "keyup", from);
      assert.deepEqual([key.keyCode, key.shiftKey, key.altKey, key.ctrlKey, key.window_type], [65, true, false, false, 0]);
      assert.equal((await call("IsToolbarVisible", { callerId: "chromeDOMMethodCall" })).visibility, true);
      assert.equal((await call("IsInfobarVisible", { callerId: "chromeDOMMethodCall" })).visibility, false);
      host.send({ messageName: "chromeDOMMethodCall", method_name: "CloseToolbar", callerId: "chromeDOMMethodCall", tabId, windowId });
      assert.equal((await call("IsToolbarVisible", { callerId: "chromeDOMMethodCall" })).visibility, false);
      assert.equal(await inPage('document.getElementById("qv-surface-0")'), null);
    });

    await step("the information bar goes into its own surface and finds its elements", async () => {
      const from = host.mark();
      host.send({ messageName: "chromeDOMMethodCall", method_name: "RenderHtml", caller_thread_id: 10, tabId, windowId,
                  html: '<!DOCTYPE html><html><body><div id="infoText">Saved</div><button id="infoOk">OK</button></body></html>',
                  css: "", rtl: true, window_type: 1 });
      await host.frame("docloaded", (m) => m.event_type === "docloaded" && m.window_type === 1, from);
      assert.equal((await call("IsInfobarVisible", { callerId: "chromeDOMMethodCall" })).visibility, true);
      const text = await call("GetElementText", { id: "infoText", encrypted: false });
      assert.equal(text.text, "Saved");
      const located = await call("GetElementLocation", { id: "infoOk", loc_type: 1 });
      const listed = host.frames.slice(from).find((m) => m.event_type === "docloaded").elements.find((e) => e.id === "infoOk");
      assert.deepEqual([located.left, located.top], [listed.left, listed.top], "screen positions agree with the element list");
      assert.equal(await inPage('document.getElementById("qv-surface-1").shadowRoot.querySelector("iframe").contentDocument.documentElement.dir'), "rtl");
      host.send({ messageName: "chromeDOMMethodCall", method_name: "CloseInfobar", callerId: "chromeDOMMethodCall", tabId, windowId });
      assert.equal((await call("IsInfobarVisible", { callerId: "chromeDOMMethodCall" })).visibility, false);
    });

    await step("a watched field reports a click; a changed DOM reports itself", async () => {
      const from = host.mark();
      host.send({ callerId: "AddEventListener", tabId, frameid: 1, id: "user", name: "username", XPosition: 0, YPosition: 0,
                  EventType: 1 });
      host.send({ callerId: "AddAjaxEventListener", tabId, frameid: 1 });
      await until("the listener", async () => (await evaluate('qvTest.received("AddAjaxEventListener").length')) > 0);
      await new Promise((resolve) => setTimeout(resolve, 200));
      const point = await inPage('(() => { const r = document.getElementById("user").getBoundingClientRect(); return [r.left + 5, r.top + 5]; })()');
      for (const type of ["mousePressed", "mouseReleased"]) {
        await devtools.call("Input.dispatchMouseEvent", { type, x: point[0], y: point[1], button: "left", clickCount: 1 }, page);
      }
      const up = await host.frame("zrPellickMouseUp", (m) => m.messageName === "zrPellickMouseUp", from);
      assert.deepEqual([up.windowId, up.tabId, up.frameid, up.button], [windowId, tabId, 1, 0]);
      assert.equal(JSON.parse(up.collectionData[0].prop).attributes.id, "user");
      const formEvent = await host.frame("FormEvent", (m) => m.messageName === "FormEvent", from);
      assert.equal(JSON.parse(formEvent.elementData).attributes.id, "user");
      await inPage('document.body.appendChild(Object.assign(document.createElement("input"), {id: "late", name: "late"})); 1');
      const ajax = await host.frame("the DOM change", (m) => m.messageName === "chromeCallback" && m.origin === "AjaxEventListener", from);
      assert.ok(ajax.collectionData.some((entry) => JSON.parse(entry.prop).attributes.id === "late"));
      host.send({ callerId: "PerformAnalysis", tabId, frameid: 1 });
      const analysis = await host.frame("analysis", (m) => m.messageName === "chromeCallback" && m.origin === "PerformAnalysis", from);
      assert.deepEqual(analysis.contentData, { forms: 1, fields: 4, passwords: 1 });
    });

    await step("a submitted form travels obfuscated", async () => {
      const from = host.mark();
      await inPage('document.getElementById("go").click(); 1');
      const submit = await host.frame("OnSubmit", (m) => m.messageName === "OnSubmit", from);
      assert.equal(submit.elementData.attributes.id, "loginForm");
      assert.doesNotMatch(submit.sourceData, /s3cr|alice/);
      const values = JSON.parse(await deobfuscate(submit.sourceData));
      assert.deepEqual([values.username, values.password], ["alice", "s3cr\u00e9t p\u00e4ss"]);
      await host.frame("the next page", (m) => m.messageName === "domContentLoaded" && m.documentTitle === "Done", from);
    });

    await step("posted element changes, ratings and navigations take effect", async () => {
      await devtools.call("Page.navigate", { url: base + "/login.html" }, page);
      await until("the login page", async () => (await inPage("document.readyState")) === "complete" &&
        (await inPage('!!document.getElementById("para")')) &&
        (await evaluate(`qvTest.state()`)).windows[0].tabs.some((tab) => tab.tabId === tabId && tab.frames.includes(1)));
      const change = (method, members) => host.send(Object.assign({ messageName: "chromeDOMMethodCall", method_name: method,
                                                                   callerId: method, tabId, windowId }, members));
      change("SetElementText", { id: "user", text: "typed" });
      change("SetAttributeByName", { id: "para", att_name: "title", att_value: "set" });
      host.send({ callerId: "SetInnerHtml", id: "para", tabId, windowId, innerHtml: "<i id=\"inner\">new</i>" });
      await until("the changes", async () => (await inPage('document.getElementById("user").value')) === "typed" &&
        (await inPage('document.getElementById("para").title')) === "set" &&
        (await inPage('document.getElementById("inner") && document.getElementById("inner").textContent')) === "new");
      change("ReplaceElementHtml", { id: "para", callerId: "chromeDOMMethodCall", html: '<div id="replaced">r</div>' });
      await until("the replacement", async () => (await inPage('!!document.getElementById("replaced") && !document.getElementById("para")')));
      host.send({ callerId: "setRatings", windowId, tabId, ratingsArray: [{ ratingsAction: "element-text", ratingsValue: "42" }] });
      await until("the badge", async () => (await evaluate(`chrome.action.getBadgeText({ tabId: ${tabId} })`)) === "42");
      const from = host.mark();
      host.send({ callerId: "NavigateTo", windowId, tabId, documentURL: "javascript:alert(1)", NavigateToUrlOpenFlag: 0, incognito: 0 });
      host.send({ callerId: "NavigateTo", windowId, tabId, documentURL: base + "/done.html?by=module", NavigateToUrlOpenFlag: 0,
                  incognito: 0 });
      await host.frame("the navigation", (m) => m.messageName === "domContentLoaded" && m.documentURL.endsWith("by=module"), from);
      assert.ok((await evaluate("qvTest.log(50)")).some((line) => line.includes("NavigateTo refused")));
    });

    await step("frames report their own snapshots and answer for their elements", async () => {
      const from = host.mark();
      await devtools.call("Page.navigate", { url: base + "/frames.html" }, page);
      const inner = await host.frame("the inner frame", (m) => m.messageName === "domContentLoaded" && m.documentTitle === "Inner", from);
      assert.equal(inner.topLevel, false);
      assert.ok(inner.frameid > 1);
      await host.frame("the top frame", (m) => m.messageName === "domContentLoaded" && m.documentTitle === "Frames", from);
      assert.equal((await call("GetElementText", { id: "deep", encrypted: false })).text, "inside the frame");
      assert.equal((await call("GetElementText", { id: "top", encrypted: false })).text, "top");
    });

    await step("a new tab and its closing are told", async () => {
      const from = host.mark();
      const { targetId } = await devtools.call("Target.createTarget", { url: base + "/login.html" });
      const created = await host.frame("the new tab", (m) => m.messageName === "chromeSetId" && m.tabId !== tabId, from);
      await host.frame("its page", (m) => m.messageName === "domContentLoaded" && m.tabId === created.tabId, from);
      await devtools.call("Target.closeTarget", { targetId });
      const removed = await host.frame("its removal", (m) => m.messageName === "tabRemoved" && m.tabId === created.tabId, from);
      assert.equal(removed.windowId, created.windowId);
    });

    await step("hostile messages leave the extension connected and answering", async () => {
      for (const kind of ["wrongTypes", "missingWindowId", "deepNesting", "hugeString", "unknownName", "wrongCallerThread"]) {
        const result = await evaluate(`qvTest.hostile(${JSON.stringify(kind)})`);
        assert.ok(result.sent > 0, kind);
      }
      const huge = await host.frame("the huge string", (m) => typeof m.documentURL === "string" && m.documentURL.length === 1 << 20);
      assert.equal(huge.status, "bogus");
      const missing = host.frames.find((m) => m.messageName === "chromeSetId" && m.windowId === undefined);
      assert.ok(missing, "the message without windowId went out");
      assert.equal((await evaluate("qvTest.state()")).connected, true);
      assert.equal((await call("GetElementText", { id: "top", encrypted: false })).text, "top");
      // Armed, the next answer names the wrong thread, and only the next one.
      assert.equal((await evaluate('qvTest.hostile("wrongCallerThreadNext")')).sent, 0);
      const from = host.mark();
      host.send({ messageName: "chromeDOMMethodCall", method_name: "GetElementText", caller_thread_id: 500, id: "top",
                  tabId, windowId, encrypted: false });
      const wrong = await host.frame("the misdirected answer", (m) => m.method_name === "GetElementText", from);
      assert.equal(wrong.caller_thread_id, 501);
      assert.equal((await call("GetElementText", { id: "top", encrypted: false })).text, "top");
    });

    await step("a reconnection starts a new host and sends the state again", async () => {
      const started = host.events.filter((event) => event.hostStarted).length;
      await evaluate("qvTest.disconnect()");
      await until("the host's end", () => host.events.find((event) => event.hostEnded));
      assert.equal((await evaluate("qvTest.state()")).connected, false);
      const from = host.mark();
      await evaluate("qvTest.connect()");
      await until("a new host", () => host.events.filter((event) => event.hostStarted).length > started);
      await host.frame("the state", (m) => m.messageName === "chromeSetId" && m.tabId === tabId, from);
      await host.frame("the snapshots", (m) => m.messageName === "domContentLoaded" && m.tabId === tabId, from);
      const again = host.mark();
      host.send({ callerId: "servicePluginReconnect" });
      await host.frame("the state once more", (m) => m.messageName === "chromeSetId" && m.tabId === tabId, again);
    });

    await step("the benchmark hooks measure", async () => {
      const echo = await evaluate("qvTest.benchEcho(20)");
      assert.equal(echo.length, 20);
      assert.ok(echo.every((ms) => ms >= 0));
      const throughput = await evaluate("qvTest.benchEchoThroughput(200)");
      assert.equal(throughput.n, 200);
      const hop = await evaluate(`qvTest.benchContentHop(${tabId}, 20)`);
      assert.equal(hop.length, 20);
      // One hop stamped per page request that waits for an answer, and that request asked again.
      const hops = (await evaluate("qvTest.pageHops(4000)")).length;
      assert.equal((await call("GetElementText", { id: "top", encrypted: false })).text, "top");
      const after = await evaluate("qvTest.pageHops(4000)");
      assert.equal(after.length, hops + 1);
      assert.ok(after.at(-1) >= 0);
      assert.equal((await evaluate(`qvTest.benchContentHop(${tabId}, 20, 10, true)`)).length, 2);
      const flood = await evaluate("qvTest.flood(50)");
      assert.equal(flood.n, 50);
    }, { skip: !fs.existsSync(echoManifest) && "no staged echo host" });
  }
});
