/*
 * Hands out the script that gives a page its invoke and listen functions. A page call goes out as
 * JSON text over the message channel, and the reply settles its promise. Events come the other way
 * through __tolvo_deliver__, which passes a batch of [name, payload] pairs to the handlers kept
 * per event name. A press on a drag region becomes an ordinary call.
 */
#include "platform/shell/shell_context.h"

namespace tolvo::platform::shell {

// Runs at document start in every page of ours. Data from the program reaches
// the page only as JSON text handed over as a function argument, never pasted
// into script source.
const std::string& page_bridge_script() {
  // listen stores its handler before it calls the shell, so an event that overtakes the reply is
  // not lost, and takes it out again if the call is rejected. deliver walks a copy of the
  // handlers, so one may unlisten during the walk; it returns how many it called, throwing ones
  // included: two handlers for one event and none for the next give 2. The early return on
  // __TOLVO__ keeps a second run in the same page from starting over with no listeners.
  static const std::string script = R"JS((() => {
  'use strict';
  if (window.__TOLVO__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers ? handlers.tolvo : undefined;

  const invoke = (cmd, args) => {
    if (!channel) return Promise.reject('the shell is not reachable from this page');
    let text;
    try {
      text = JSON.stringify({cmd: String(cmd), args: (args === undefined || args === null) ? {} : args});
    } catch (e) {
      return Promise.reject(String(e && e.message !== undefined ? e.message : e));
    }
    return channel.postMessage(text).then((reply) => {
      let r;
      try { r = JSON.parse(reply); } catch (e) { throw 'malformed reply from the shell'; }
      if (r && r.ok === true) return r.value === undefined ? null : r.value;
      throw (r && typeof r.error === 'string') ? r.error : 'unknown error';
    }, (err) => { throw String(err && err.message !== undefined ? err.message : err); });
  };

  const listeners = new Map();  // event name -> Map(id -> handler)
  let nextId = 1;
  const forget = (name, id) => {
    const byId = listeners.get(name);
    if (!byId) return;
    byId.delete(id);
    if (byId.size === 0) listeners.delete(name);
  };
  const listen = (event, handler) => {
    const name = String(event);
    const id = nextId++;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handler);
    const unlisten = () => {
      forget(name, id);
      return invoke('event|unlisten', {event: name, eventId: id}).then(() => undefined, () => undefined);
    };
    return invoke('event|listen', {event: name, handler: id})
        .then(() => unlisten, (err) => { forget(name, id); throw err; });
  };

  const deliver = (batchText) => {
    const batch = JSON.parse(batchText);
    let handled = 0;
    for (const [event, payload] of batch) {
      const byId = listeners.get(event);
      if (!byId) continue;
      for (const handler of Array.from(byId.values())) {
        handled++;
        try { handler({event, payload}); } catch (e) { console.error(e); }
      }
    }
    return handled;
  };

  Object.defineProperty(window, '__tolvo_deliver__', {value: deliver});
  Object.defineProperty(window, '__TOLVO__', {value: Object.freeze({invoke, listen})});

  // A press on the drag region itself (not on its children) moves the window.
  window.addEventListener('mousedown', (e) => {
    if (e.button !== 0) return;
    const t = e.target;
    if (t instanceof Element && t.hasAttribute('data-tolvo-drag-region')) {
      e.preventDefault();
      invoke('window|start_dragging', {}).catch(() => {});
    }
  }, true);
})();
)JS";
  return script;
}

}  // namespace tolvo::platform::shell
