#include "shell_impl.hpp"

namespace tarvo::shell {

// window.__QUELTA__ for the page. Calls travel as JSON text (byte bodies in
// base64) through the "quelta" message handler and come back as
// {"v": value} or {"e": message}; a rejection is always a plain string.
// Listeners are kept here, by name; the shell only learns which names are
// listened to, so it queues nothing else, and hands each batch of events to
// __deliver in one call, as the text of one JSON array; __deliver answers
// how long the page spent on it, which the shell lets the page rest.
const char kBridgeScript[] = R"js((function () {
  'use strict';
  if (window.__QUELTA__) return;
  var channel = window.webkit.messageHandlers.quelta;
  var hasOwn = Object.prototype.hasOwnProperty;
  // The page's own clock, as it is before any script of the page runs.
  var clock = performance.now.bind(performance);

  function text(e) {
    return typeof e === 'string' ? e : String(e && e.message !== undefined ? e.message : e);
  }
  function base64(bytes) {
    var s = '';
    for (var i = 0; i < bytes.length; i += 0x8000) {
      s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(s);
  }
  function message(name, args) {
    if (args instanceof ArrayBuffer) args = new Uint8Array(args);
    if (args instanceof Uint8Array) return JSON.stringify({ cmd: name, bytes: base64(args) });
    return JSON.stringify(args === undefined ? { cmd: name } : { cmd: name, args: args });
  }
  function invoke(name, args) {
    return new Promise(function (resolve, reject) {
      var body;
      try { body = message(String(name), args); } catch (e) { reject(text(e)); return; }
      channel.postMessage(body).then(function (reply) {
        var r;
        try { r = JSON.parse(reply); } catch (e) { reject(text(e)); return; }
        if (hasOwn.call(r, 'e')) reject(r.e); else resolve(r.v);
      }, function (e) { reject(text(e)); });
    });
  }

  var listeners = new Map();  // name -> Map(token -> handler)
  var nextToken = 1;
  function drop(name, token) {
    var set = listeners.get(name);
    if (!set) return;
    set.delete(token);
    if (set.size === 0) listeners.delete(name);
  }
  function listen(name, handler) {
    name = String(name);
    if (typeof handler !== 'function') return Promise.reject('the handler must be a function');
    var token = nextToken++;
    // Registered at once: a batch may reach the page before the reply.
    var set = listeners.get(name);
    if (!set) { set = new Map(); listeners.set(name, set); }
    set.set(token, handler);
    return invoke('event.listen', { event: name }).then(function (id) {
      var done = false;
      return function unlisten() {
        if (done) return Promise.resolve(null);
        done = true;
        drop(name, token);
        return invoke('event.unlisten', { event: name, id: id });
      };
    }, function (e) { drop(name, token); throw e; });
  }
  function emit(name, payload) {
    return invoke('event.emit', { event: String(name), payload: payload === undefined ? null : payload });
  }
  // A batch: the JSON text of [name, payload, name, payload, ...]. Answers
  // the milliseconds from its start until what its listeners queued to run
  // right after them (promise reactions) has run: the page's own time for
  // the batch, and none of what it did before it got to it.
  function deliver(batch) {
    var began = clock();
    var flat;
    try { flat = JSON.parse(batch); } catch (e) { return; }
    for (var i = 0; i + 1 < flat.length; i += 2) {
      var name = flat[i];
      var set = listeners.get(name);
      if (!set) continue;
      var payload = flat[i + 1];
      var handlers = Array.from(set.values());
      for (var k = 0; k < handlers.length; ++k) {
        try { handlers[k]({ name: name, payload: payload }); }
        catch (e) { rethrowLater(e); }
      }
    }
    return Promise.resolve().then(function () { return clock() - began; });
  }
  function rethrowLater(e) { setTimeout(function () { throw e; }, 0); }

  var api = Object.freeze({
    invoke: invoke,
    event: Object.freeze({ listen: listen, emit: emit }),
    __deliver: deliver
  });
  Object.defineProperty(window, '__QUELTA__', { value: api, writable: false, configurable: false });
})();)js";

}  // namespace tarvo::shell
