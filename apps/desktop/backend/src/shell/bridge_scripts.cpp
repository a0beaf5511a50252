/*
 * Builds the two scripts the shell injects into application pages, which talk to each other only
 * through document events. The page interface keeps each invoke call as a pending promise under a
 * numeric id. It dispatches the call's long string values one by one, then the request text. The
 * relay, in its own script world, collects those values and posts them and the text to the native
 * handler, in numbered parts when needed. It then dispatches the answer back as a reply event. The
 * interface settles the matching promise by id, rebuilding packed conversations first when the
 * reply says so.
 */
#include "shell/bridge_scripts.hpp"

#include "shell/context.hpp"

#include "pelso/support/json.hpp"

#include <sys/utsname.h>

namespace pelso::desktop {

namespace {

// The system's name, version and processor, as the pages show them in the feedback message.
json::Json os_values() {
    json::Json os = json::Json::object();
    struct utsname u {};
    // When uname fails the object stays empty, so pages see an os value without type, version or
    // arch instead of the script failing to build.
    if (uname(&u) == 0) {
        os["type"] = u.sysname;
        os["version"] = u.release;
        os["arch"] = u.machine;
    }
    return os;
}

}  // namespace

// In the interface, request, channel and listener ids all come from one counter, so none collides
// with another. placeLong mirrors restore_long_values: given args with a 70000-unit well-formed
// string as data and a name that starts with U+0000, data is written as U+0000 followed by 0 and
// travels as long value 0, while name gets a second U+0000 in front. __adopt acts only while the
// label matches the spare pattern. After __adopt('reader-3', ...) it no longer matches, so later
// calls of __adopt or __waitingForSeed do nothing.
std::string page_interface_script(const std::string& window_label) {
    // Each value spliced in ahead of the raw string goes through json::dump, so a label or origin
    // holding quotes or line breaks stays a single JavaScript literal. The early return on an
    // existing window.__PELSO__, together with its non-writable, non-configurable property, makes
    // a second injection into the same page leave the first interface in place.
    return "(() => {\nlet label = " + json::dump(json::Json(window_label)) + ";\nconst USAGE_REPORT_ORIGIN = " +
           json::dump(json::Json(desktop_configuration().usage_report_origin)) + ";\nconst OS = " +
           json::dump(os_values()) + ";\n" + R"JS(
if (window.__PELSO__) return;
// Only the spare reader window is handed out under another label, once.
const SPARE_LABEL_PATTERN = /^reader-spare$/;
let waitingForSeed = false;
const pending = new Map();
const listeners = new Map();
const channels = new Map();
let nextId = 1;
// A conversation's copies of its messages come once (pack_reply_conversations): made again here, each its
// own value, as the command answered them.
const copy = (v) => {
  if (Array.isArray(v)) return v.map(copy);
  if (v === null || typeof v !== 'object') return v;
  const out = {};
  for (const k in v) out[k] = copy(v[k]);
  return out;
};
function unpack(v) {
  if (v === null || typeof v !== 'object') return;
  if (Array.isArray(v)) { for (const x of v) unpack(x); return; }
  if (Array.isArray(v.messages) && (v.sourceMessages === 0 || v.latest === 0)) {
    if (v.sourceMessages === 0) v.sourceMessages = v.messages.map(copy);
    if (v.latest === 0) v.latest = copy(v.messages[v.messages.length - 1]);
    return;
  }
  for (const k in v) unpack(v[k]);
}
document.addEventListener('pelso-bridge-reply', (e) => {
  if (typeof e.detail !== 'string') return;
  let m;
  try { m = JSON.parse(e.detail); } catch { return; }
  const p = pending.get(m.id);
  if (!p) return;
  pending.delete(m.id);
  if (m.packed) unpack(m.value);
  if (m.ok) p.resolve(m.value); else p.reject(m.value);
});
class Channel {
  constructor(onmessage) { this.id = nextId++; this.onmessage = onmessage; channels.set(this.id, this); }
  toJSON() { return { __pelsoChannel: this.id }; }
}
// String values this long travel beside the request's text as they are (attachments as base64): the
// application takes them over without reading them as JSON. In the text such a value is written as U+0000
// and its number; the page's own strings that start with U+0000 get another in front. A value with a lone
// surrogate stays in the text, where the application refuses it as before.
const LONG_VALUE = 65536;
function placeLong(v, longValues) {
  if (typeof v !== 'string') return v;
  if (v.length >= LONG_VALUE && v.isWellFormed()) return '\u0000' + (longValues.push(v) - 1);
  return v.charCodeAt(0) === 0 ? '\u0000' + v : v;
}
function invoke(cmd, args) {
  // A channel lives as long as the call that carries it: let go once the call has its answer.
  const carried = args && typeof args === 'object' ? Object.values(args).filter((v) => v instanceof Channel) : [];
  const release = () => { for (const c of carried) channels.delete(c.id); };
  return new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve: (v) => { release(); resolve(v); }, reject: (e) => { release(); reject(e); } });
    let detail;
    const longValues = [];
    try { detail = JSON.stringify({ id, cmd, args: args === undefined ? {} : args }, (key, v) => placeLong(v, longValues)); }
    catch (err) { pending.delete(id); release(); reject(String(err)); return; }
    // The relay takes the long values in order, then the request (events are dispatched at once).
    for (const v of longValues) document.dispatchEvent(new CustomEvent('pelso-bridge-long-value', { detail: v }));
    document.dispatchEvent(new CustomEvent('pelso-bridge-request', { detail }));
  });
}
async function listen(event, handler) {
  const id = nextId++;
  listeners.set(id, { event, handler });
  try { await invoke('plugin:event|listen', { event, handler: id }); }
  catch (err) { listeners.delete(id); throw err; }
  return () => {
    listeners.delete(id);
    invoke('plugin:event|unlisten', { event, eventId: id }).catch(() => {});
  };
}
function emitTo(target, event, payload) {
  return invoke('plugin:event|emit_to', { target, event, payload: payload === undefined ? null : payload });
}
const api = Object.freeze({
  // A window made in advance (the spare reader) is given its label and its page's address when handed out.
  get label() { return label; },
  usageReportOrigin: USAGE_REPORT_ORIGIN,
  os: Object.freeze(OS),
  invoke, listen, emitTo, Channel,
  __emit(event, payload) {
    for (const [id, l] of listeners) {
      if (l.event !== event) continue;
      try { l.handler({ event, id, payload }); } catch (err) { console.error(err); }
    }
  },
  __channel(id, message) {
    const c = channels.get(id);
    if (c && typeof c.onmessage === 'function') c.onmessage(message);
  },
  __closeChannel(id) { channels.delete(id); },
  // The spare reader's page is loaded, painted and listening for its hand-out: the shell may give it out now.
  __waitingForSeed() {
    if (!SPARE_LABEL_PATTERN.test(label)) return;
    waitingForSeed = true;
    const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.spareReaderReady;
    if (h) h.postMessage(null);
  },
  get __waitingForSeedSaid() { return waitingForSeed; },
  __adopt(newLabel, address) {
    if (!SPARE_LABEL_PATTERN.test(label)) return;
    waitingForSeed = false;
    label = String(newLabel);
    history.replaceState(history.state, '', String(address));
    window.dispatchEvent(new Event('pelso-window-adopted'));
  },
});
Object.defineProperty(window, '__PELSO__', { value: api, writable: false, configurable: false });
// Links that open a new window, or are clicked with Control or Shift, go to the system opener.
document.addEventListener('click', (e) => {
  if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
  const a = e.composedPath().find((n) => n instanceof HTMLAnchorElement && n.href);
  if (!a) return;
  if (!(a.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
  let url;
  try { url = new URL(a.href); } catch { return; }
  if (!['http:', 'https:', 'mailto:', 'tel:'].includes(url.protocol)) return;
  e.preventDefault();
  invoke('plugin:opener|open_url', { url: a.href }).catch((err) => console.error(err));
}, false);
})();
)JS";
}

// In the relay, PART counts UTF-16 units. A 20000000-unit request with no long values goes as
// parts 0 and 1 of 8388608 units each, then part 2 with the remaining 3222784, and only part 2 is
// marked last. A request with one long value of 100000 units goes as part 0 carrying value 0 and
// size 100000, then part 1 with the whole text and last set. The part counter runs across values
// and text, as BridgeParts::add requires.
std::string relay_script() {
    // Each part waits for the handler's answer to the one before, and only the answer to the
    // text's final part is passed on. The mask test moves a cut that would land just after a high
    // surrogate back by one unit, so the pair travels together. The pending long values are taken
    // before the detail is checked, so values of a dropped request never join the next one. A
    // rejected post becomes an ok:false reply carrying the error text, under the id read from the
    // first 32 characters.
    return R"JS((() => {
const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.pelso;
if (!handler) return;
// A request longer than this goes in parts, each sent once the one before it is taken: one message of
// tens of megabytes is copied several times over inside the webview on its way to the application, and
// each part costs a round trip to the application.
const PART = 8388608;
let transfers = 0;
// The long string values of the next request, handed over just before it.
let longValues = [];
document.addEventListener('pelso-bridge-long-value', (e) => {
  if (typeof e.detail === 'string') longValues.push(e.detail);
});
async function post(detail, values) {
  if (values.length === 0 && detail.length <= PART) return handler.postMessage(detail);
  const transfer = ++transfers;
  let part = 0;
  // The long values first, each in parts of its own, then the request's text, whose last part ends it.
  async function send(text, value) {
    for (let start = 0; ;) {
      let end = Math.min(start + PART, text.length);
      // A part never ends between the two halves of a surrogate pair: each part is converted on its own.
      if (end < text.length && (text.charCodeAt(end - 1) & 0xfc00) === 0xd800) end -= 1;
      const whole = end === text.length;
      const message = { transfer, part: part++, last: whole && value === undefined, text: text.slice(start, end) };
      if (value !== undefined) Object.assign(message, { value, size: text.length });
      const answer = await handler.postMessage(message);
      if (whole) return answer;
      start = end;
    }
  }
  for (let value = 0; value < values.length; ++value) await send(values[value], value);
  return send(detail, undefined);
}
document.addEventListener('pelso-bridge-request', (e) => {
  const values = longValues;
  longValues = [];
  if (typeof e.detail !== 'string') return;
  // The request's id leads its text ({"id":n,...}, as invoke writes it): read from there, not by parsing
  // a text that may carry tens of megabytes of attachments.
  const lead = /^\{"id":(\d+),/.exec(e.detail.slice(0, 32));
  if (!lead) return;
  const id = Number(lead[1]);
  const reply = (detail) => document.dispatchEvent(new CustomEvent('pelso-bridge-reply', { detail }));
  post(e.detail, values).then(
    (answer) => reply(answer),
    (err) => reply(JSON.stringify({ id, ok: false, value: String((err && err.message) || err) })));
});
})();
)JS";
}

}  // namespace pelso::desktop
