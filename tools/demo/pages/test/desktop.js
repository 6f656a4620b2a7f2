// The desktop keys test pages (desktop.html, desktop-take-all.html); see desktop.html.
'use strict';
(function () {
  const loadId = crypto.randomUUID();
  const takeAll = document.documentElement.dataset.take === 'all';
  const editor = document.getElementById('editor');
  const keys = [];
  let ticks = 0;

  // The service keeps its session in a cookie, as a real one would; the page reports
  // what it found from an earlier run.
  const cookieAtStart = document.cookie;
  document.cookie = 'session=' + loadId + '; max-age=86400; path=/; secure; samesite=lax';

  // Key and editor reports go out before their handler returns, one after the other: a
  // key the page leaves may end the program (Ctrl-Q) as soon as the page is done with
  // it, which would take a report still in flight along, and reports sent side by side
  // may arrive out of order ("ab" after "abc").
  function reportNow(key, value) {
    const request = new XMLHttpRequest();
    request.open('POST', '/report/' + key, false);
    try {
      request.send(JSON.stringify(value));
    } catch (e) {
      report(key, value);
    }
  }

  window.addEventListener('keydown', (event) => {
    if (takeAll) {
      event.preventDefault();
      if (event.key === 'f' && !event.ctrlKey) {
        // Stuck for good, from a task of its own once this key is done. The report goes
        // out synchronously from that task: when it has arrived, the page is blocked
        // (in the request, then in the loop).
        setTimeout(() => { reportNow('frozen', { loadId }); for (;;) {} }, 300);
      }
    }
    if (!event.ctrlKey || ['Control', 'Shift', 'Alt', 'Meta'].includes(event.key)) return;
    keys.push({ key: event.key, shift: event.shiftKey, defaultPrevented: event.defaultPrevented });
    reportNow('keys', { loadId, keys });
  });
  // After each key's release (a modifier's own release is not a key of its own), and
  // after each change: an editing command the page left to the program may come after
  // the key's release (it does on Wayland).
  editor.addEventListener('keyup', (event) => {
    if (['Control', 'Shift', 'Alt', 'Meta'].includes(event.key)) return;
    reportNow('editor', { loadId, value: editor.value });
  });
  editor.addEventListener('input', () => reportNow('editor', { loadId, value: editor.value }));
  setInterval(() => {
    ticks += 1;
    report('state', { loadId, ticks, visibility: document.visibilityState });
  }, 200);
  window.addEventListener('load', () => {
    editor.focus();
    requestAnimationFrame(() => requestAnimationFrame(() => {
      report('loaded', { loadId, href: location.href, cookie: cookieAtStart });
    }));
  });
})();
