// The forwarder of fallback messages. It runs at document start in the main frame only,
// in the bridge's own isolated script world, the one world where the "ipc" message
// handler exists: no page script, in the main frame or in any other frame, can post to
// the handler directly. The bridge script, in the page's world, hands each message over
// as the detail of a DOM event on the main frame's document, which no other frame of
// another origin can reach. The quoted markers are filled in by bridge/scripts.cpp. The
// unread-count script (desktop/badge.h) travels the same way, through a forwarder in a
// world and to a handler of its own.
(function () {
  'use strict';

  const MESSAGE_HANDLER = '%%MESSAGE_HANDLER%%';
  const MESSAGE_EVENT = '%%MESSAGE_EVENT%%';

  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers[MESSAGE_HANDLER];
  if (!handler) return;

  document.addEventListener(MESSAGE_EVENT, function (event) {
    // Only strings cross from the page's world (objects read as null here).
    const message = event.detail;
    if (typeof message !== 'string') return;
    // Cancelling the event tells the bridge script that the message was taken.
    event.preventDefault();
    handler.postMessage(message);
  });
})();
