// The forwarder of fallback messages. It runs at document start in the main frame only,
// in the bridge's own isolated script world, the one world where the "ipc" message
// handler exists: no page script, in the main frame or in any other frame, can post to
// the handler directly. The bridge script, in the page's world, hands each message over
// as the detail of a DOM event on the main frame's document, which no other frame of
// another origin can reach. The quoted markers are filled in by bridge/scripts.cpp. The
// unread-count script (desktop/badge.h) travels the same way, through a forwarder in a
// world and to a handler of its own.
//
// DELIVERY 'each' passes every message on, in order (the bridge's calls). 'latest' is for
// a state the page sets (its unread count): like the page's title, which the engine
// passes on once per task of the page however often a script sets it, only the last
// message of each task goes on, at the task's end. A page that sets its count 20,000
// times in a loop sends one message; nothing in the page's world can change that, as this
// world's functions are its own.
(function () {
  'use strict';

  const MESSAGE_HANDLER = '%%MESSAGE_HANDLER%%';
  const MESSAGE_EVENT = '%%MESSAGE_EVENT%%';
  const LATEST_ONLY = '%%DELIVERY%%' === 'latest';
  const afterThisTask = typeof queueMicrotask === 'function'
    ? queueMicrotask
    : (f) => Promise.resolve().then(f);

  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers[MESSAGE_HANDLER];
  if (!handler) return;
  let latest = null;  // 'latest': the message waiting for the end of the task

  document.addEventListener(MESSAGE_EVENT, function (event) {
    // Only strings cross from the page's world (objects read as null here).
    const message = event.detail;
    if (typeof message !== 'string') return;
    // Cancelling the event tells the bridge script that the message was taken.
    event.preventDefault();
    if (!LATEST_ONLY) {
      handler.postMessage(message);
      return;
    }
    const first = latest === null;
    latest = message;
    if (first) {
      afterThisTask(function () {
        const last = latest;
        latest = null;
        handler.postMessage(last);
      });
    }
  });
})();
