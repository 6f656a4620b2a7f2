// The demo application's script: its counter, and the reports the development tools read.
'use strict';

// Sends one result to the demo service's report store (read by `make run`, the tests and
// the start-up benchmark).
function report(key, value) {
  const body = typeof value === 'string' ? value : JSON.stringify(value);
  return fetch('/report/' + key, { method: 'POST', body, keepalive: true }).catch(() => {});
}

// Script state that lives as long as the page: hiding and showing the window keeps it.
let clicks = 0;
const loadedAt = Date.now();

function showState() {
  document.getElementById('clicks').textContent = String(clicks);
  document.getElementById('age').textContent = String(Math.round((Date.now() - loadedAt) / 1000));
}

document.addEventListener('DOMContentLoaded', () => {
  document.getElementById('count').addEventListener('click', () => {
    clicks += 1;
    showState();
  });
  document.getElementById('open-own').addEventListener('click', () => {
    window.open('/second.html');
  });
  document.getElementById('open-other').addEventListener('click', () => {
    window.open('https://example.com/opened-by-script');
  });
  setInterval(showState, 1000);
  showState();
});

// "loaded": the first frame after the load event has been painted.
window.addEventListener('load', () => {
  requestAnimationFrame(() => requestAnimationFrame(() => {
    report('loaded', {
      href: location.href,
      since_navigation_ms: performance.now(),
      width: window.innerWidth,
      height: window.innerHeight,
    });
  }));
});
