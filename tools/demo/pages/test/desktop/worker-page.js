// The page side of the worker notification pages: a push-style service whose
// notifications come from its service worker (registration.showNotification()). The page
// that includes this script names what it does in its script tag's data-mode: "flood"
// (twenty at once), "one", or "tag" (one with a tag, then, once the test has posted the
// report "worker-tag-second", a second with the same tag).
'use strict';
(() => {
  const mode = document.currentScript.dataset.mode;
  async function waitForReport(key) {
    for (let i = 0; i < 600; i++) {
      const r = await fetch('/report/' + key + '?wait=200', { cache: 'no-store' });
      if (r.ok) return r.text();
    }
    return null;
  }
  async function run() {
    const registration =
        await navigator.serviceWorker.register('/test/desktop/worker-notify.js');
    // The page is served at "/", outside the worker's scope: serviceWorker.ready would
    // never resolve here, so the page waits for the worker itself to be activated.
    const worker = registration.installing || registration.waiting || registration.active;
    if (worker.state !== 'activated') {
      await new Promise((resolve) => worker.addEventListener('statechange', () => {
        if (worker.state === 'activated') resolve();
      }));
    }
    let made = 0;
    const started = performance.now();
    if (mode === 'flood') {
      for (let i = 1; i <= 20; i++) {
        await registration.showNotification('Worker flood ' + i, { body: 'one of many' });
        made++;
      }
    } else if (mode === 'one') {
      await registration.showNotification('From the worker', { body: 'Ada: hello' });
      made++;
    } else if (mode === 'tag') {
      await registration.showNotification('One new message', { body: 'Ada', tag: 'chat' });
      made++;
      if ((await waitForReport('worker-tag-second')) !== null) {
        await registration.showNotification('Two new messages', { body: 'Ada', tag: 'chat' });
        made++;
      }
    }
    report('worker-done', { made, permission: Notification.permission,
                            elapsed_ms: performance.now() - started });
  }
  run().catch((e) => report('worker-done', { error: e.name + ': ' + e.message }));
})();
