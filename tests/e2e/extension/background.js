// The service worker: the extension's end of the native-messaging host. It tells the module about
// windows, tabs and navigations, relays page requests to the content scripts of the tab and their
// answers back, keeps the toolbar and information bar of each tab, and offers the driver its test
// hook (globalThis.qvTest, see README.md).
"use strict";

importScripts("obfuscation.js");

const HOST_NAME = "com.korvane.qv_nmh";
const ECHO_HOST_NAME = "com.korvane.qv_echo";
const FRAME_PORT_NAME = "qv-frame";
const RECORD_LIMIT = 200;
const LOG_LIMIT = 2000;
const LOG_LINE_LENGTH = 300;
// A content script's answer is wanted well inside the module's 100 ms page-request budget.
const CONTENT_TIMEOUT_MS = 80;
const SNAPSHOT_TIMEOUT_MS = 300;
const RESYNC_WINDOW_MS = 3000;
const RECONNECT_FIRST_MS = 500;
const RECONNECT_LONGEST_MS = 5000;
// The page-request benchmark reads 2000 hops.
const HOP_LIMIT = 4000;

const hub = {
  port: null,
  connected: false,
  wanted: true,             // reconnect after a loss; cleared by qvTest.disconnect()
  reconnectDelay: RECONNECT_FIRST_MS,
  reconnectTimer: null,
  sent: 0,
  received: 0,
  lastError: "",
  log: [],
  receivedRecords: [],
  sentRecords: [],
  windows: new Map(),       // windowId -> {type, incognito}
  tabWindows: new Map(),    // tabId -> windowId
  tabs: new Map(),          // tabId -> {windowId, url, active}, for qvTest.state()
  frames: new Map(),        // tabId -> Map(chromeFrameId -> frame record)
  surfaces: new Map(),      // tabId -> Map(windowType -> {html, css, rtl})
  pending: new Map(),       // request number -> {resolve, timer}
  nextRequest: 1,
  resyncUntil: 0,
  stateSent: Promise.resolve(),  // the last sendState()
  fieldPassword: qvObfuscation.FIELD_VALUE_PASSWORD,
  fieldPasswordSource: "default",
  wrongCallerThreadNext: false,
  pageHops: [],             // ms from a waiting page request's relay to the content scripts to their answer
  lastPageRequest: null,    // what the last of them asked the content scripts
  arrivals: [],             // {name, resolve}: told the moment a message of that name comes in
};

// ---- log and records -------------------------------------------------------------------------

function shorten(text) {
  return text.length > LOG_LINE_LENGTH ? text.slice(0, LOG_LINE_LENGTH) + "..." : text;
}

function describe(message) {
  try {
    return shorten(JSON.stringify(message));
  } catch (error) {
    return "(not serialisable: " + error.message + ")";
  }
}

// Every message in and out passes here: a full list is cut back to its limit only once it holds
// twice as many, so that an entry costs no shift of the whole list; readers take the last `limit`.
function keep(list, entry, limit) {
  list.push(entry);
  if (list.length >= 2 * limit) list.splice(0, list.length - limit);
}

function lastOf(list, limit) {
  return list.length > limit ? list.slice(-limit) : list;
}

// The time is formatted when the log is read.
function logLine(text) {
  keep(hub.log, [Date.now(), shorten(text)], LOG_LIMIT);
}

function logError(text) {
  hub.lastError = text;
  logLine("error: " + text);
}

function remember(records, message) {
  keep(records, message, RECORD_LIMIT);
}

function namesOf(message) {
  const names = new Set();
  for (const member of ["messageName", "callerId", "method_name"]) {
    if (typeof message[member] === "string") names.add(message[member]);
  }
  return names;
}

// ---- the native port -------------------------------------------------------------------------

// `quiet`: neither logged nor recorded (the flood of the throughput benchmark).
function post(message, quiet = false) {
  if (hub.port === null) {
    if (!quiet) logError("not connected; dropped " + describe(message));
    return false;
  }
  try {
    hub.port.postMessage(message);
  } catch (error) {
    logError("posting failed: " + error.message);
    return false;
  }
  hub.sent++;
  if (quiet) return true;
  remember(hub.sentRecords, message);
  logLine("out " + describe(message));
  return true;
}

function connect() {
  if (hub.port !== null) return;
  clearTimeout(hub.reconnectTimer);
  hub.reconnectTimer = null;
  let port;
  try {
    port = chrome.runtime.connectNative(HOST_NAME);
  } catch (error) {
    logError("connectNative failed: " + error.message);
    scheduleReconnect();
    return;
  }
  hub.port = port;
  hub.connected = true;
  logLine("connected to " + HOST_NAME);
  port.onMessage.addListener((message) => {
    if (hub.port !== port) return;
    hub.reconnectDelay = RECONNECT_FIRST_MS;
    onHostMessage(message);
  });
  port.onDisconnect.addListener(() => {
    const reason = chrome.runtime.lastError ? chrome.runtime.lastError.message : "the host ended";
    if (hub.port !== port) return;
    hub.port = null;
    hub.connected = false;
    logError("disconnected: " + reason);
    scheduleReconnect();
  });
  hub.stateSent = sendState();
}

function scheduleReconnect() {
  if (!hub.wanted || hub.reconnectTimer !== null) return;
  const delay = hub.reconnectDelay;
  hub.reconnectDelay = Math.min(hub.reconnectDelay * 2, RECONNECT_LONGEST_MS);
  hub.reconnectTimer = setTimeout(() => {
    hub.reconnectTimer = null;
    if (hub.wanted) connect();
  }, delay);
}

function disconnect() {
  hub.wanted = false;
  clearTimeout(hub.reconnectTimer);
  hub.reconnectTimer = null;
  if (hub.port !== null) {
    const port = hub.port;
    hub.port = null;
    hub.connected = false;
    port.disconnect();
    logLine("disconnected by the test");
  }
}

// ---- browser model -> module -----------------------------------------------------------------

function validId(id) {
  return Number.isInteger(id) && id > 0;
}

async function windowOf(tabId) {
  if (hub.tabWindows.has(tabId)) return hub.tabWindows.get(tabId);
  try {
    const tab = await chrome.tabs.get(tabId);
    hub.tabWindows.set(tabId, tab.windowId);
    return tab.windowId;
  } catch (error) {
    return 0;
  }
}

async function windowTypeOf(windowId) {
  if (hub.windows.has(windowId)) return hub.windows.get(windowId).type;
  try {
    const window = await chrome.windows.get(windowId);
    hub.windows.set(windowId, { type: window.type, incognito: window.incognito });
    return window.type;
  } catch (error) {
    return "normal";
  }
}

// What the test hook reports of a tab, as Chromium last told it.
function noteTab(tab) {
  if (!validId(tab.id) || !validId(tab.windowId)) return;
  hub.tabWindows.set(tab.id, tab.windowId);
  hub.tabs.set(tab.id, { windowId: tab.windowId, url: tab.url || "", active: Boolean(tab.active) });
  if (tab.active) {
    for (const [otherId, other] of hub.tabs) if (otherId !== tab.id && other.windowId === tab.windowId) other.active = false;
  }
}

async function announceTab(tab) {
  if (!validId(tab.id) || !validId(tab.windowId)) return;
  noteTab(tab);
  post({ messageName: "chromeSetId", windowId: tab.windowId, tabId: tab.id, incognito: Boolean(tab.incognito),
         windowType: await windowTypeOf(tab.windowId) });
}

// The whole state again: after (re)connecting and when the module asks for it.
async function sendState() {
  hub.resyncUntil = Date.now() + RESYNC_WINDOW_MS;
  let windows = [];
  try {
    windows = await chrome.windows.getAll({ populate: true });
  } catch (error) {
    logError("windows cannot be listed: " + error.message);
  }
  hub.windows.clear();
  hub.tabs.clear();
  for (const window of windows) {
    hub.windows.set(window.id, { type: window.type, incognito: window.incognito });
    for (const tab of window.tabs || []) {
      await announceTab(tab);
      if (tab.active) post({ messageName: "setActiveTab", windowId: tab.windowId, tabId: tab.id });
      if (tab.status === "complete" && tab.url) {
        post({ messageName: "chromeOnTabUpdated", windowId: tab.windowId, tabId: tab.id, documentURL: tab.url,
               status: "complete" });
      }
      const frames = hub.frames.get(tab.id);
      if (frames && frames.size > 0) {
        for (const frame of frames.values()) tell(frame, { op: "resendSnapshot", force: true });
      } else if (/^(https?|file):/.test(tab.url || "")) {
        injectContentScripts(tab.id);
      }
    }
  }
}

// Tabs opened before the extension was loaded have no content scripts yet.
function injectContentScripts(tabId) {
  chrome.scripting.executeScript({ target: { tabId, allFrames: true }, files: ["content.js"] })
    .catch((error) => logLine("no content scripts in tab " + tabId + ": " + error.message));
}

chrome.windows.onCreated.addListener((window) => {
  hub.windows.set(window.id, { type: window.type, incognito: window.incognito });
});

chrome.windows.onRemoved.addListener((windowId) => {
  hub.windows.delete(windowId);
  for (const [tabId, tab] of hub.tabs) if (tab.windowId === windowId) hub.tabs.delete(tabId);
  if (validId(windowId)) post({ messageName: "windowClosed", windowId });
});

chrome.tabs.onCreated.addListener((tab) => {
  announceTab(tab);
});

chrome.tabs.onUpdated.addListener((tabId, change, tab) => {
  if (!validId(tabId) || !validId(tab.windowId)) return;
  noteTab(tab);
  if (change.status === "loading" || change.status === "complete") {
    post({ messageName: "chromeOnTabUpdated", windowId: tab.windowId, tabId, documentURL: tab.url || "",
           status: change.status });
  }
});

chrome.tabs.onActivated.addListener(({ tabId, windowId }) => {
  for (const [otherId, other] of hub.tabs) if (other.windowId === windowId) other.active = otherId === tabId;
  if (validId(tabId) && validId(windowId)) post({ messageName: "setActiveTab", windowId, tabId });
});

chrome.tabs.onAttached.addListener((tabId, { newWindowId }) => {
  hub.tabWindows.set(tabId, newWindowId);
  if (hub.tabs.has(tabId)) hub.tabs.get(tabId).windowId = newWindowId;
  if (validId(tabId) && validId(newWindowId)) post({ messageName: "tabAttached", windowId: newWindowId, tabId });
});

chrome.tabs.onReplaced.addListener(async (addedTabId, removedTabId) => {
  const windowId = (await windowOf(addedTabId)) || hub.tabWindows.get(removedTabId) || 0;
  hub.tabWindows.delete(removedTabId);
  const replaced = hub.tabs.get(removedTabId);
  hub.tabs.delete(removedTabId);
  if (replaced && validId(windowId)) hub.tabs.set(addedTabId, Object.assign(replaced, { windowId }));
  moveSurfaces(removedTabId, addedTabId);
  if (validId(windowId)) {
    post({ messageName: "tabReplaced", windowId, tabId: removedTabId, newTabId: addedTabId });
  }
});

chrome.tabs.onRemoved.addListener((tabId, { windowId }) => {
  hub.tabWindows.delete(tabId);
  hub.tabs.delete(tabId);
  hub.surfaces.delete(tabId);
  if (validId(tabId) && validId(windowId)) post({ messageName: "tabRemoved", windowId, tabId });
});

function navEvent(details, beginNav, collectionData) {
  return windowOf(details.tabId).then((windowId) => {
    if (!validId(windowId)) return;
    const message = { messageName: "chromeOnNavEvent", windowId, tabId: details.tabId, topLevel: details.frameId === 0,
                      beginNav, documentURL: details.url, frameid: details.frameId + 1 };
    if (collectionData !== undefined) message.collectionData = collectionData;
    post(message);
  });
}

// Frames of "about:" documents (the surfaces' own srcdoc frames among them) have no content
// scripts and are not the page's.
function reported(details) {
  return validId(details.tabId) && (details.frameId === 0 || !/^about:/.test(details.url));
}

chrome.webNavigation.onBeforeNavigate.addListener((details) => {
  if (reported(details)) navEvent(details, true);
});

chrome.webNavigation.onCompleted.addListener(async (details) => {
  if (!reported(details)) return;
  const frame = frameOf(details.tabId, details.frameId);
  const answer = frame ? await ask(frame, { op: "snapshot" }, SNAPSHOT_TIMEOUT_MS) : null;
  navEvent(details, false, answer ? answer.collectionData : undefined);
});

// ---- content scripts -------------------------------------------------------------------------

function frameOf(tabId, frameId) {
  const frames = hub.frames.get(tabId);
  return frames ? frames.get(frameId) || null : null;
}

// Top frame first, then the others in the order they connected.
function framesOf(tabId) {
  const frames = hub.frames.get(tabId);
  if (!frames) return [];
  return [...frames.values()].sort((a, b) => (a.frameId === 0 ? -1 : b.frameId === 0 ? 1 : 0));
}

// A request that wants no answer; a frame that went away meanwhile misses it.
function tell(frame, request) {
  try {
    frame.port.postMessage(request);
  } catch (error) {
    logLine("frame " + frame.frameId + " of tab " + frame.tabId + " is gone");
  }
}

// The content script's answer, or null after the time-out or when the frame went away.
function ask(frame, request, timeoutMs = CONTENT_TIMEOUT_MS) {
  return new Promise((resolve) => {
    const number = hub.nextRequest++;
    const timer = setTimeout(() => {
      hub.pending.delete(number);
      resolve(null);
    }, timeoutMs);
    hub.pending.set(number, { resolve, timer, frame });
    try {
      frame.port.postMessage(Object.assign({ reqId: number }, request));
    } catch (error) {
      clearTimeout(timer);
      hub.pending.delete(number);
      resolve(null);
    }
  });
}

// The first frame of the tab, in frame order, whose answer says found.
async function askFrames(tabId, request, timeoutMs = CONTENT_TIMEOUT_MS) {
  const answers = framesOf(tabId).map((frame) => ask(frame, request, timeoutMs));
  for (const answer of answers) {
    const result = await answer;
    if (result && result.found) return result;
  }
  return null;
}

// What content scripts report, with the ids only the service worker knows.
function fromFrame(frame, message, withFrame) {
  const windowId = hub.tabWindows.get(frame.tabId) || frame.windowId;
  if (!validId(windowId)) return;
  const full = Object.assign({}, message, { windowId, tabId: frame.tabId });
  if (withFrame) full.frameid = frame.frameId + 1;
  post(full);
}

async function onFrameMessage(frame, message) {
  if (typeof message.reqId === "number") {
    const waiting = hub.pending.get(message.reqId);
    if (waiting) {
      clearTimeout(waiting.timer);
      hub.pending.delete(message.reqId);
      waiting.resolve(message.result || null);
    }
    return;
  }
  switch (message.type) {
    case "domContentLoaded":
      frame.sentSnapshot = true;
      fromFrame(frame, Object.assign({ messageName: "domContentLoaded", topLevel: frame.frameId === 0 }, message.document), true);
      break;
    case "event":
      fromFrame(frame, message.message, Boolean(message.withFrame));
      break;
    case "submit":
      await reportSubmit(frame, message);
      break;
    default:
      logLine("unknown report from a frame: " + describe(message));
  }
}

async function reportSubmit(frame, report) {
  let sourceData;
  try {
    await fieldPasswordLoaded;
    sourceData = await qvObfuscation.obfuscate(JSON.stringify(report.values || {}), hub.fieldPassword);
  } catch (error) {
    logError("a submitted form cannot be obfuscated: " + error.message);
    return;
  }
  fromFrame(frame, { messageName: "OnSubmit", documentURL: report.documentURL, documentTitle: report.documentTitle,
                     elementData: report.elementData, sourceData }, false);
}

chrome.runtime.onConnect.addListener((port) => {
  if (port.name !== FRAME_PORT_NAME || !port.sender || !port.sender.tab) return;
  const tabId = port.sender.tab.id;
  const frame = { port, tabId, windowId: port.sender.tab.windowId, frameId: port.sender.frameId || 0,
                  sentSnapshot: false };
  if (!validId(tabId)) return;
  hub.tabWindows.set(tabId, port.sender.tab.windowId);
  if (!hub.frames.has(tabId)) hub.frames.set(tabId, new Map());
  hub.frames.get(tabId).set(frame.frameId, frame);
  port.onMessage.addListener((message) => {
    onFrameMessage(frame, message).catch((error) => logError("frame report: " + error.message));
  });
  port.onDisconnect.addListener(() => {
    const frames = hub.frames.get(tabId);
    if (frames && frames.get(frame.frameId) === frame) frames.delete(frame.frameId);
    if (frames && frames.size === 0) hub.frames.delete(tabId);
    for (const [number, waiting] of hub.pending) {
      if (waiting.frame === frame) {
        clearTimeout(waiting.timer);
        hub.pending.delete(number);
        waiting.resolve(null);
      }
    }
  });
  // A new top document shows the tab's surfaces again; a frame that (re)connected while the state
  // is being sent again gives its snapshot again.
  if (frame.frameId === 0) {
    const surfaces = hub.surfaces.get(tabId);
    if (surfaces) for (const [windowType, surface] of surfaces) renderIn(frame, windowType, surface);
  }
  if (Date.now() < hub.resyncUntil) tell(frame, { op: "resendSnapshot", force: false });
});

// ---- surfaces ------------------------------------------------------------------------------

function renderIn(frame, windowType, surface) {
  tell(frame, { op: "render", windowType, html: surface.html, css: surface.css, rtl: surface.rtl,
                           base: chrome.runtime.getURL("") });
}

function moveSurfaces(fromTabId, toTabId) {
  const surfaces = hub.surfaces.get(fromTabId);
  if (!surfaces) return;
  hub.surfaces.delete(fromTabId);
  hub.surfaces.set(toTabId, surfaces);
}

function renderSurface(message) {
  const windowType = message.window_type;
  if (!validId(message.tabId) || (windowType !== 0 && windowType !== 1) || typeof message.html !== "string") {
    logError("a render request without tab, window type or HTML");
    return;
  }
  const surface = { html: message.html, css: typeof message.css === "string" ? message.css : "", rtl: message.rtl === true };
  if (!hub.surfaces.has(message.tabId)) hub.surfaces.set(message.tabId, new Map());
  hub.surfaces.get(message.tabId).set(windowType, surface);
  const top = frameOf(message.tabId, 0);
  if (top) renderIn(top, windowType, surface);
}

function closeSurface(tabId, windowType) {
  const surfaces = hub.surfaces.get(tabId);
  if (surfaces) surfaces.delete(windowType);
  const top = frameOf(tabId, 0);
  if (top) tell(top, { op: "close", windowType });
}

async function isVisible(tabId, windowType) {
  const top = frameOf(tabId, 0);
  const answer = top ? await ask(top, { op: "isVisible", windowType }) : null;
  if (answer) return answer.visible === true;
  const surfaces = hub.surfaces.get(tabId);
  return Boolean(top && surfaces && surfaces.has(windowType));
}

// ---- module -> page --------------------------------------------------------------------------

function answer(request, members) {
  let thread = request.caller_thread_id;
  if (hub.wrongCallerThreadNext) {
    hub.wrongCallerThreadNext = false;
    thread = (Number(thread) || 0) + 1;
  }
  post(Object.assign({ messageName: "chromeHtmlMessage", method_name: request.method_name, caller_thread_id: thread,
                       id: typeof request.id === "string" ? request.id : "", tabId: request.tabId,
                       windowId: request.windowId }, members));
}

const WAITING_METHODS = new Set(["getelementbyid", "getparentelement", "getelementtext", "getelementhtml",
                                 "getattributebyname", "getelementlocation"]);
const POSTED_METHODS = new Set(["setelementtext", "setattributebyname", "replaceelementhtml", "setinnerhtml"]);

async function onDomMethodCall(message) {
  const method = typeof message.method_name === "string" ? message.method_name.toLowerCase() : "";
  const tabId = message.tabId;
  if (method === "renderhtml") return renderSurface(message);
  if (method === "closetoolbar") return closeSurface(tabId, 0);
  if (method === "closeinfobar") return closeSurface(tabId, 1);
  if (method === "istoolbarvisible" || method === "isinfobarvisible") {
    return answer(message, { visibility: await isVisible(tabId, method === "istoolbarvisible" ? 0 : 1) });
  }
  if (WAITING_METHODS.has(method)) {
    const request = pageRequest(method, message);
    hub.lastPageRequest = request;
    const asked = performance.now();
    const result = await askFrames(tabId, request);
    keep(hub.pageHops, performance.now() - asked, HOP_LIMIT);
    if (result === null) {
      logLine("no frame of tab " + tabId + " has element \"" + message.id + "\" for " + message.method_name);
      return;
    }
    delete result.found;
    if (method === "getelementtext") await protectText(message, result);
    return answer(message, result);
  }
  if (POSTED_METHODS.has(method)) {
    const result = await askFrames(tabId, pageRequest(method, message));
    if (result === null) logLine("no frame of tab " + tabId + " has element \"" + message.id + "\"");
    return;
  }
  logError("unknown page method " + describe(message.method_name));
}

function pageRequest(method, message) {
  return { op: "method", method, id: String(message.id || ""), outer: Boolean(message.outer),
           att_name: message.att_name, att_value: message.att_value, att_type: message.att_type,
           loc_type: message.loc_type, text: message.text, html: message.html, innerHtml: message.innerHtml };
}

async function protectText(request, result) {
  result.encrypted = false;
  if (request.encrypted !== true || typeof result.text !== "string" || result.text.length === 0) return;
  try {
    await fieldPasswordLoaded;
    result.text = await qvObfuscation.obfuscate(result.text, hub.fieldPassword);
    result.encrypted = true;
  } catch (error) {
    logError("an element's text cannot be obfuscated: " + error.message);
    result.text = "";
  }
}

// The frame a posted request names, else the top frame.
function targetFrame(message) {
  const frameId = Number.isInteger(message.frameid) && message.frameid > 0 ? message.frameid - 1 : 0;
  return frameOf(message.tabId, frameId) || frameOf(message.tabId, 0);
}

async function fill(message) {
  const frame = targetFrame(message);
  if (!frame) return logError("no frame for fillData in tab " + message.tabId);
  let kind;
  let value = message.newvalue;
  if (Object.prototype.hasOwnProperty.call(message, "loginFieldType")) {
    kind = "text";
    await fieldPasswordLoaded;
    value = typeof value === "string" ? await qvObfuscation.deobfuscate(value, hub.fieldPassword) : null;
    if (value === null) return logError("fillData: the value does not de-obfuscate");
  } else if (typeof value === "number") {
    kind = "index";
  } else {
    kind = "check";
    value = value === "true";
  }
  const attributes = message.attributes && typeof message.attributes === "object" ? message.attributes : {};
  const result = await ask(frame, { op: "fill", referenceIndex: message.referenceIndex, kind, value,
                                    id: String(attributes.id || ""), name: String(attributes.name || "") });
  value = null;
  const filled = Boolean(result && result.filled);
  fromFrame(frame, { messageName: "FormFillResult",
                     verifiedData: JSON.stringify({ referenceIndex: message.referenceIndex, filled }) }, false);
}

async function perFrame(message, request, then) {
  const frame = targetFrame(message);
  if (!frame) return logError("no frame for " + message.callerId + " in tab " + message.tabId);
  const result = await ask(frame, request, SNAPSHOT_TIMEOUT_MS);
  if (then && result) then(frame, result);
}

function navigate(message) {
  const url = typeof message.documentURL === "string" ? message.documentURL : "";
  if (!/^https?:\/\//i.test(url)) return logError("NavigateTo refused for " + describe(url));
  if (message.NavigateToUrlOpenFlag === 0 || message.NavigateToUrlOpenFlag === undefined) {
    chrome.tabs.update(message.tabId, { url }).catch((error) => logError("NavigateTo: " + error.message));
  } else {
    const create = { url };
    if (validId(message.windowId)) create.windowId = message.windowId;
    chrome.tabs.create(create).catch((error) => logError("NavigateTo: " + error.message));
  }
}

function setRatings(message) {
  const ratings = Array.isArray(message.ratingsArray) ? message.ratingsArray : [];
  const text = ratings.find((rating) => rating && rating.ratingsAction === "element-text");
  if (!text || !validId(message.tabId)) return;
  chrome.action.setBadgeText({ tabId: message.tabId, text: String(text.ratingsValue || "").slice(0, 4) })
    .catch((error) => logError("setRatings: " + error.message));
}

async function onHostMessage(message) {
  hub.received++;
  if (message === null || typeof message !== "object") {
    logError("a message that is no object: " + describe(message));
    return;
  }
  remember(hub.receivedRecords, message);
  logLine("in " + describe(message));
  tellArrival(message);
  try {
    if (message.messageName === "chromeDOMMethodCall") return await onDomMethodCall(message);
    switch (message.callerId) {
      case "fillData": return await fill(message);
      case "AddEventListener":
        return await perFrame(message, { op: "watch", id: message.id, name: message.name, x: message.XPosition,
                                         y: message.YPosition, eventType: message.EventType });
      case "PerformAnalysis":
        return await perFrame(message, { op: "analyse" }, (frame, result) => {
          fromFrame(frame, { messageName: "chromeCallback", origin: "PerformAnalysis", contentData: result.contentData,
                             documentURL: result.documentURL, collectionData: result.collectionData }, true);
        });
      case "AddAjaxEventListener": return await perFrame(message, { op: "watchAjax" });
      case "SetInnerHtml": return await askFrames(message.tabId, pageRequest("setinnerhtml", message));
      case "NavigateTo": return navigate(message);
      case "setRatings": return setRatings(message);
      case "servicePluginReconnect": return await sendState();
      default: return;  // answers ("TabReplaced", "parseprefs", ...) are only recorded
    }
  } catch (error) {
    logError("handling " + describe(message).slice(0, 80) + ": " + error.message);
  }
}

// A timed wait ends as its message comes in: polled with timers, it would end up to a clamped
// timer's 4 ms late.
function tellArrival(message) {
  if (hub.arrivals.length === 0) return;
  const names = namesOf(message);
  hub.arrivals = hub.arrivals.filter((arrival) => {
    if (!names.has(arrival.name)) return true;
    arrival.resolve(true);
    return false;
  });
}

// ---- the test hook ---------------------------------------------------------------------------

function firstIds() {
  for (const [tabId, windowId] of hub.tabWindows) if (validId(windowId)) return { windowId, tabId };
  return { windowId: 1, tabId: 1 };
}

function hostileMessages(kind) {
  const { windowId, tabId } = firstIds();
  switch (kind) {
    case "wrongTypes":
      return [
        { messageName: "chromeSetId", windowId, tabId: String(tabId), incognito: 1, windowType: {} },
        { messageName: "chromeOnNavEvent", windowId, tabId, topLevel: "true", beginNav: 1, documentURL: 5, frameid: -1 },
        { messageName: "domContentLoaded", windowId, tabId, frameid: "1", topLevel: true, documentURL: ["x"], collectionData: 17 },
        { messageName: "tabRemoved", windowId, tabId: -5 },
        { messageName: ["tabRemoved"], windowId, tabId },
        { messageName: "SetSupportedFeatures", windowId, FeaturesMap: ["x", {}] },
        { messageName: "chromeHtmlMessage", windowId, method_name: 7, caller_thread_id: "1" },
        { messageName: "chromeHtmlMessage", windowId, method_name: "HtmlEvent", event_type: 5, tabId: "x" },
        { messageName: "chromeHtmlMessage", windowId, tabId, method_name: "HtmlEvent", event_type: "click", window_type: 0,
          id: 5, screenX: 10.5 },
      ];
    case "missingWindowId":
      return [{ messageName: "chromeSetId", tabId, incognito: false, windowType: "normal" }];
    case "hugeString":
      return [{ messageName: "chromeOnTabUpdated", windowId, tabId, documentURL: "x".repeat(1 << 20), status: "bogus" }];
    case "unknownName":
      return [{ messageName: "qvNoSuchMessage", windowId, tabId }];
    case "wrongCallerThread":
      return [{ messageName: "chromeHtmlMessage", method_name: "GetElementText", caller_thread_id: 2147480001, id: "x",
                tabId, windowId, text: "stray answer", encrypted: false }];
    default:
      throw new Error("no hostile kind " + kind);
  }
}

// Arrays nested as deep as Chromium still serialises (it refuses somewhat beyond 2000 levels).
function deepNesting() {
  const { windowId, tabId } = firstIds();
  for (const depth of [5000, 2000, 1000, 500]) {
    let deep = [];
    for (let i = 0; i < depth; i++) deep = [deep];
    const message = { messageName: "chromeOnTabUpdated", windowId, tabId, documentURL: deep, status: "bogus" };
    try {
      if (hub.port === null) break;
      hub.port.postMessage(message);
    } catch (error) {
      continue;  // too deep to serialise: try less
    }
    hub.sent++;
    logLine("out chromeOnTabUpdated with arrays nested " + depth + " deep");
    return { kind: "deepNesting", sent: 1, depth };
  }
  return { kind: "deepNesting", sent: 0, depth: 0 };
}

let echo = null;

function echoPort() {
  if (echo !== null) return echo;
  const port = chrome.runtime.connectNative(ECHO_HOST_NAME);
  echo = { port, waiting: new Map(), error: "" };
  port.onMessage.addListener((message) => {
    const waiting = echo && echo.waiting.get(message.seq);
    if (waiting) {
      echo.waiting.delete(message.seq);
      waiting(message);
    }
  });
  port.onDisconnect.addListener(() => {
    const ended = echo;
    echo = null;
    if (!ended) return;
    const reason = chrome.runtime.lastError ? chrome.runtime.lastError.message : "the echo host ended";
    for (const waiting of ended.waiting.values()) waiting(null, reason);
    ended.waiting.clear();
  });
  return echo;
}

let echoSequence = 0;

function echoOnce(size) {
  const channel = echoPort();
  const seq = ++echoSequence;
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      channel.waiting.delete(seq);
      reject(new Error("the echo host did not answer frame " + seq));
    }, 5000);
    channel.waiting.set(seq, (message, reason) => {
      clearTimeout(timer);
      if (message === null) reject(new Error(reason));
      else resolve(message);
    });
    channel.port.postMessage({ messageName: "echo", seq, windowId: 1, pad: "x".repeat(size) });
  });
}

async function loadFieldPassword() {
  try {
    const stored = await chrome.storage.local.get("fieldValuePassword");
    if (qvObfuscation.isPassword(stored.fieldValuePassword)) {
      hub.fieldPassword = stored.fieldValuePassword;
      hub.fieldPasswordSource = "storage";
    }
  } catch (error) {
    logError("the field-value password setting cannot be read: " + error.message);
  }
}

// `n` calls of `call`, one after the other, timed in runs of `run`: each run's mean in ms.
async function timedRuns(n, run, call) {
  const means = [];
  for (let done = 0; done + run <= n; done += run) {
    const start = performance.now();
    for (let i = 0; i < run; i++) await call();
    means.push((performance.now() - start) / run);
  }
  return means;
}

globalThis.qvTest = {
  // Synchronous, so that a script in the worker may poll it; windows and tabs as Chromium last
  // reported them.
  state() {
    const surfaces = [];
    for (const [tabId, map] of hub.surfaces) for (const windowType of map.keys()) surfaces.push({ tabId, windowType });
    const windows = new Map();
    for (const [windowId, window] of hub.windows) {
      windows.set(windowId, { windowId, type: window.type, incognito: window.incognito, tabs: [] });
    }
    for (const [tabId, tab] of hub.tabs) {
      if (!windows.has(tab.windowId)) {
        windows.set(tab.windowId, { windowId: tab.windowId, type: "normal", incognito: false, tabs: [] });
      }
      windows.get(tab.windowId).tabs.push({ tabId, url: tab.url, active: tab.active,
                                            frames: framesOf(tabId).map((frame) => frame.frameId + 1) });
    }
    return {
      connected: hub.connected,
      sent: hub.sent,
      received: hub.received,
      lastError: hub.lastError,
      fieldPasswordSource: hub.fieldPasswordSource,
      surfaces,
      windows: [...windows.values()].filter((window) => window.tabs.length > 0),
    };
  },
  log(n = 50) {
    return lastOf(hub.log, LOG_LIMIT).slice(-Math.max(0, n))
      .map(([at, text]) => new Date(at).toISOString().slice(11, 23) + " " + text);
  },
  received(name) {
    return lastOf(hub.receivedRecords, RECORD_LIMIT).filter((message) => namesOf(message).has(name));
  },
  // Resolves true when the next message named `name` comes in, false after `ms`.
  nextReceived(name, ms = 60000) {
    return new Promise((resolve) => {
      const arrival = { name, resolve: null };
      const timer = setTimeout(() => {
        hub.arrivals = hub.arrivals.filter((other) => other !== arrival);
        resolve(false);
      }, ms);
      arrival.resolve = (value) => {
        clearTimeout(timer);
        resolve(value);
      };
      hub.arrivals.push(arrival);
    });
  },
  sentMessages(name) {
    return lastOf(hub.sentRecords, RECORD_LIMIT).filter((message) => namesOf(message).has(name));
  },
  clear() {
    hub.receivedRecords = [];
    hub.sentRecords = [];
    hub.log = [];
    hub.lastError = "";
    return true;
  },
  async hostile(kind) {
    if (kind === "wrongCallerThreadNext") {
      hub.wrongCallerThreadNext = true;
      return { kind, sent: 0 };
    }
    if (kind === "deepNesting") return deepNesting();
    let sent = 0;
    for (const message of hostileMessages(kind)) if (post(message)) sent++;
    return { kind, sent };
  },
  disconnect() {
    disconnect();
    return true;
  },
  async connect() {
    hub.wanted = true;
    hub.reconnectDelay = RECONNECT_FIRST_MS;
    connect();
    await hub.stateSent;
    return this.state();
  },
  async waitConnected(ms = 5000) {
    const end = Date.now() + ms;
    while (!hub.connected && Date.now() < end) await new Promise((resolve) => setTimeout(resolve, 20));
    return hub.connected;
  },
  // The timed benchmarks below answer, for every run of `run` calls back to back, the run's time
  // divided by `run`: this worker's clock steps by 0.1 ms, as coarse as a whole call.
  async benchEcho(n = 100, size = 200, run = 1) {
    return timedRuns(n, run, () => echoOnce(size));
  },
  async benchEchoThroughput(n = 1000, size = 200) {
    const start = performance.now();
    await Promise.all(Array.from({ length: n }, () => echoOnce(size)));
    const ms = performance.now() - start;
    return { n, ms, perSecond: ms > 0 ? (n * 1000) / ms : 0 };
  },
  // The content-script hop (ms) of each of the last `n` page requests that wait for an answer, as
  // the module's requests met it.
  pageHops(n) {
    return lastOf(hub.pageHops, HOP_LIMIT).slice(-n);
  },
  // `repeat`: each hop asks what the last waiting page request asked, else a bare ping.
  async benchContentHop(tabId, n = 100, run = 1, repeat = false) {
    const top = frameOf(tabId, 0);
    if (!top) throw new Error("tab " + tabId + " has no content script");
    if (repeat && hub.lastPageRequest === null) throw new Error("no page request to repeat");
    const request = repeat ? hub.lastPageRequest : { op: "ping" };
    return timedRuns(n, run, async () => {
      if ((await ask(top, request, 5000)) === null) throw new Error("the content script did not answer");
    });
  },
  async flood(n = 1000, message = null) {
    const { windowId, tabId } = firstIds();
    const payload = message || { messageName: "setActiveTab", windowId, tabId };
    const start = performance.now();
    let posted = 0;
    for (let i = 0; i < n; i++) if (post(payload, true)) posted++;
    return { n: posted, ms: performance.now() - start };
  },
  async setFieldValuePassword(text) {
    if (text === null) {
      await chrome.storage.local.remove("fieldValuePassword");
      hub.fieldPassword = qvObfuscation.FIELD_VALUE_PASSWORD;
      hub.fieldPasswordSource = "default";
      return true;
    }
    if (!qvObfuscation.isPassword(text)) throw new Error("the password must be 49 printable characters");
    await chrome.storage.local.set({ fieldValuePassword: text });
    hub.fieldPassword = text;
    hub.fieldPasswordSource = "storage";
    return true;
  },
  obfuscate(text) {
    return qvObfuscation.obfuscate(text, hub.fieldPassword);
  },
  deobfuscate(text) {
    return qvObfuscation.deobfuscate(text, hub.fieldPassword);
  },
};

// Connect at once, so that nothing of the browser's start is missed; the password setting is only
// needed by the first protected value, which waits for it.
const fieldPasswordLoaded = loadFieldPassword();
connect();
