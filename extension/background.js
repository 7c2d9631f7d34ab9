// The extension's background: one native-messaging port to xel-native-host
// for the whole browser. It tells the host of each tab's documents (the tab
// and frame as the browser names the sender, never as a page says), carries
// the host's DOM operations to a tab's top document and the answers back,
// and does what only it can: take a tab to an address, read a window's
// bounds, open and close tabs. No code is loaded from the network or
// evaluated from a message.
'use strict';

const api = globalThis.browser ?? globalThis.chrome;
const kHost = 'com.korvane.xelaccess';

let port = null;
// Tabs the host has been told of on this port.
const announced = new Set();
// The operations port of each tab's top document: {port, document, pending}.
const pagePorts = new Map();
let nextCall = 1;
// The bounds of each window, while the browser reports their changes
// (Chromium does; where it does not, they are read again for each page).
const windowBounds = new Map();
const boundsReported = api.windows.onBoundsChanged !== undefined;
// The window of each announced tab, as the browser last named it.
const tabWindows = new Map();

function connect() {
  if (port !== null) return;
  try {
    port = api.runtime.connectNative(kHost);
  } catch (e) {
    port = null;
    return;
  }
  port.onMessage.addListener(fromHost);
  port.onDisconnect.addListener(() => {
    port = null;
    announced.clear();
  });
}

function post(message) {
  connect();
  if (port === null) return;
  try {
    port.postMessage(message);
  } catch (e) {
    // The host went away; the next message connects again.
    port = null;
    announced.clear();
  }
}

function reply(id, answer) {
  if (!Number.isInteger(id) || id <= 0) return;
  post({kind: 'reply', id, ok: answer.ok === true, result: answer.result ?? null,
        error: answer.ok === true ? '' : String(answer.error ?? 'failed')});
}

function announce(tab) {
  if (announced.has(tab)) return;
  announced.add(tab);
  post({kind: 'tabOpened', tab});
}

const boundsOf = (w) => ({left: w.left, top: w.top, width: w.width, height: w.height});

// Reads a window's bounds and tells the host, for every announced tab in
// it (or for `tab` alone).
async function sendBounds(windowId, tab) {
  let bounds = null;
  try {
    bounds = boundsOf(await api.windows.get(windowId));
  } catch (e) {
    // The window went: the host reads them when the add-on asks.
  }
  if (boundsReported && bounds !== null) windowBounds.set(windowId, bounds);
  for (const [t, w] of tabWindows) {
    if (w === windowId && (tab === undefined || t === tab) && announced.has(t)) {
      post({kind: 'bounds', tab: t, bounds});
    }
  }
}

// An operation over the document's own port: its answer.
function viaPort(entry, message) {
  return new Promise((resolve) => {
    const id = nextCall++;
    entry.pending.set(id, resolve);
    try {
      entry.port.postMessage({id, document: message.document, op: message.op, args: message.args});
    } catch (e) {
      entry.pending.delete(id);
      resolve({ok: false, error: 'the page cannot be reached'});
    }
  });
}

// A request of the host: its answer as {ok, result, error}.
async function carryOut(message) {
  const tab = message.tab;
  const entry = message.kind === 'call' ? pagePorts.get(tab) : undefined;
  if (entry && entry.document === message.document) return viaPort(entry, message);
  switch (message.kind) {
    case 'call':
      try {
        const answer = await api.tabs.sendMessage(
            tab, {kind: 'call', document: message.document, op: message.op, args: message.args},
            {frameId: 0});
        return answer ?? {ok: false, error: 'no answer from the page'};
      } catch (e) {
        return {ok: false, error: 'the page cannot be reached'};
      }
    case 'navigate':
      await api.tabs.update(tab, {url: String(message.url)});
      return {ok: true};
    case 'bounds': {
      const info = await api.tabs.get(tab);
      const w = await api.windows.get(info.windowId);
      return {ok: true, result: {left: w.left, top: w.top, width: w.width, height: w.height}};
    }
    case 'openTab': {
      const info = await api.tabs.create({url: String(message.url ?? 'about:blank')});
      return {ok: true, result: {tab: info.id}};
    }
    case 'closeTab':
      await api.tabs.remove(tab);
      return {ok: true};
    default:
      return {ok: false, error: 'unknown request'};
  }
}

function fromHost(message) {
  if (message === null || typeof message !== 'object' || typeof message.kind !== 'string') return;
  carryOut(message)
      .then((answer) => reply(message.id, answer))
      .catch(() => reply(message.id, {ok: false, error: 'the browser refused'}));
}

// A document's report, with the tab and frame the browser names for its
// sender and the address as the browser has it.
function reportDocument(message, sender, url) {
  if (message.kind !== 'commit' && message.kind !== 'complete') return;
  if (typeof message.document !== 'string') return;
  const tab = sender.tab.id;
  // A tab is the host's (with the helpers it makes for it) from its first
  // top document of http or https on, where the content script runs; a
  // frame of such a page in a tab showing something else is not reported.
  if (sender.frameId === 0) {
    announce(tab);
  } else if (!announced.has(tab)) {
    return;
  }
  const report = {kind: message.kind, tab, frame: sender.frameId, document: message.document, url};
  // A top document's completion carries what the host would otherwise ask
  // for as the add-on handles it: the window's bounds, when known.
  const top = message.kind === 'complete' && sender.frameId === 0;
  const windowId = tabWindows.get(tab) ?? sender.tab.windowId;
  if (top && Number.isInteger(windowId)) {
    tabWindows.set(tab, windowId);
    const known = windowBounds.get(windowId);
    if (known !== undefined) report.bounds = known;
  }
  post(report);
  if (top && report.bounds === undefined && Number.isInteger(windowId)) sendBounds(windowId, tab);
}

api.runtime.onMessage.addListener((message, sender) => {
  if (sender.id !== api.runtime.id || !sender.tab || !Number.isInteger(sender.frameId) ||
      message === null || typeof message !== 'object') {
    return false;
  }
  reportDocument(message, sender, String(sender.url ?? message.url ?? ''));
  return false;
});

// The address a top document reports over its port: the one the browser
// gave when the port opened, or the document's own address now if it is of
// the same origin (the history API changes it without a new document).
function portAddress(sender, reported) {
  try {
    const now = new URL(String(reported));
    if (now.origin === new URL(sender.url).origin) return now.href;
  } catch (e) {
    // Not an address: the browser's.
  }
  return String(sender.url ?? '');
}

if (boundsReported) {
  api.windows.onBoundsChanged.addListener((w) => {
    if (!Number.isInteger(w.id)) return;
    windowBounds.set(w.id, boundsOf(w));
    for (const [t, id] of tabWindows) {
      if (id === w.id && announced.has(t)) post({kind: 'bounds', tab: t, bounds: boundsOf(w)});
    }
  });
}
api.windows.onRemoved.addListener((windowId) => windowBounds.delete(windowId));
// A tab moved to another window: its bounds are that window's.
api.tabs.onAttached.addListener((tab, info) => {
  if (!tabWindows.has(tab)) return;
  tabWindows.set(tab, info.newWindowId);
  sendBounds(info.newWindowId, tab);
});

api.runtime.onConnect.addListener((port) => {
  const sender = port.sender;
  if (!sender || sender.id !== api.runtime.id || !sender.tab || sender.frameId !== 0 ||
      !port.name.startsWith('operations:')) {
    port.disconnect();
    return;
  }
  const tab = sender.tab.id;
  const entry = {port, document: port.name.slice('operations:'.length), pending: new Map()};
  pagePorts.set(tab, entry);
  port.onMessage.addListener((answer) => {
    if (answer === null || typeof answer !== 'object') return;
    // The document's own reports come over its port as well (a message
    // less than a one-time message costs).
    if (answer.kind !== undefined) {
      if (answer.document === entry.document) {
        reportDocument(answer, sender, portAddress(sender, answer.url));
      }
      return;
    }
    const resolve = entry.pending.get(answer.id);
    if (resolve === undefined) return;
    entry.pending.delete(answer.id);
    resolve(answer);
  });
  // The document went (or the tab): its calls in flight fail at once.
  port.onDisconnect.addListener(() => {
    for (const resolve of entry.pending.values()) {
      resolve({ok: false, error: 'the page cannot be reached'});
    }
    entry.pending.clear();
    if (pagePorts.get(tab) === entry) pagePorts.delete(tab);
  });
});

api.tabs.onRemoved.addListener((tab) => {
  tabWindows.delete(tab);
  if (!announced.delete(tab)) return;
  post({kind: 'tabClosed', tab});
});

// Started with the browser, so the host is there before the first page.
api.runtime.onStartup.addListener(connect);
connect();
