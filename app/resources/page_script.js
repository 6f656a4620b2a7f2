// Injected at document start into the main frame of every page the window loads,
// before the page's own scripts. It marks the places from which a press drags the window
// and adds the browser keys for reload and history (the room for the window buttons is
// a user style sheet of the program's, app/page_script.h). The program fills in
// DRAG_REGION with the attribute name the drag handler reads.
(function () {
  'use strict';
  var DRAG_REGION = '__DRAG_REGION_ATTRIBUTE__';

  // 1. Drag regions, marked in the capture phase so the drag handler, which listens
  // later on the same press, sees the attribute. Attributes stay once set.
  window.addEventListener('mousedown', function (event) {
    var target = event.target;
    if (!(target instanceof Element)) return;
    var topbar = target.closest('.topbar');
    if (topbar) {
      topbar.setAttribute(DRAG_REGION, 'deep');
    } else if (event.clientY < 28 || target.matches('.rail')) {
      target.setAttribute(DRAG_REGION, '');
    }
  }, true);

  // 2. Control-R reloads, Control-[ goes back, Control-] goes forward. Shift or Alt
  // held means another shortcut; Super is not looked at.
  window.addEventListener('keydown', function (event) {
    if (!event.ctrlKey || event.shiftKey || event.altKey) return;
    if (event.key === 'r') {
      window.location.reload();
    } else if (event.key === '[') {
      window.history.back();
    } else if (event.key === ']') {
      window.history.forward();
    } else {
      return;
    }
    event.preventDefault();
  });
})();
