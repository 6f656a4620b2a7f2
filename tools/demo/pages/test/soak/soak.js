// The navigation soak: two pages that load each other in turn, as a user moves between two
// service pages. At every round's end (each 200th page) the page reports "round" and waits
// until the bench, having read the web process's memory, answers "go-<n>".
'use strict';
const params = new URLSearchParams(location.search);
const n = Number(params.get('n') || 0);
const round = 200;
const other = location.pathname.endsWith('/b.html') ? '/test/soak/a.html' : '/test/soak/b.html';

async function waitForGo() {
  for (;;) {
    try {
      const answer = await fetch('/report/go-' + n + '?wait=10000');
      if (answer.ok) return;
    } catch (e) {
      await new Promise((done) => setTimeout(done, 200));
    }
  }
}

window.addEventListener('load', () => {
  document.getElementById('n').textContent = String(n);
  requestAnimationFrame(() => requestAnimationFrame(async () => {
    if (n % round === 0) {
      await report('round', { n });
      await waitForGo();
    }
    location.href = other + '?n=' + (n + 1);
  }));
});
