// The service worker of the worker notification pages. A click on one of its
// notifications looks for the service's page, focuses it, asks to open a service URL and
// reports what it found.
'use strict';
function report(key, value) {
  return fetch('/report/' + key, { method: 'POST', body: JSON.stringify(value) }).catch(() => {});
}
self.addEventListener('install', () => self.skipWaiting());
self.addEventListener('activate', (event) => event.waitUntil(self.clients.claim()));
self.addEventListener('notificationclick', (event) => {
  event.waitUntil((async () => {
    const found = await self.clients.matchAll({ type: 'window', includeUncontrolled: true });
    const result = { title: event.notification.title, clients: found.length };
    if (found.length > 0) {
      try {
        const focused = await found[0].focus();
        result.focused = focused ? focused.focused : null;
      } catch (e) {
        result.error = e.name;
      }
    }
    // What opening a service URL gives back (the engine here answers null: no window).
    try {
      const opened = await self.clients.openWindow('/test/desktop/worker-one.html#opened');
      result.opened = opened === null ? 'null' : opened.url;
    } catch (e) {
      result.opened = 'error ' + e.name;
    }
    await report('worker-clicked', result);
  })());
});
