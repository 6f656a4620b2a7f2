// Drag regions: a press in an element marked with the drag-region attribute moves the
// window, and a double click there zooms it. Injected at document start into the main
// frame of every page; the quoted markers are filled in by bridge/scripts.cpp.
(function () {
  'use strict';

  const ATTRIBUTE = '%%DRAG_ATTRIBUTE%%';
  const BRIDGE_OBJECT = '%%BRIDGE_OBJECT%%';

  const CLICKABLE_TAGS = new Set(['A', 'BUTTON', 'INPUT', 'SELECT', 'TEXTAREA', 'LABEL', 'SUMMARY']);
  const CLICKABLE_ROLES = new Set(
      ['button', 'link', 'menuitem', 'tab', 'checkbox', 'radio', 'switch', 'option']);

  function isClickable(element) {
    if (CLICKABLE_TAGS.has(element.tagName)) return true;
    const editable = element.getAttribute('contenteditable');
    if (editable !== null && editable !== 'false') return true;
    const tabindex = element.getAttribute('tabindex');
    if (tabindex !== null && tabindex !== '-1') return true;
    const role = element.getAttribute('role');
    return role !== null && CLICKABLE_ROLES.has(role);
  }

  // Walks the composed path from the pressed node outwards; the first HTML element that
  // decides, decides. Nodes that are not HTML elements (SVG, text) are skipped.
  function isDragRegion(event) {
    const path = event.composedPath();
    for (let i = 0; i < path.length; i++) {
      const node = path[i];
      if (!(node instanceof HTMLElement)) continue;
      const value = node.getAttribute(ATTRIBUTE);
      if (value === null) {
        if (isClickable(node)) return false;
        continue;
      }
      if (value === 'false') return false;
      if (value === 'deep') return true;
      if (value === '' || value === 'true') return i === 0;
    }
    return false;
  }

  function invoke(command) {
    const bridge = window[BRIDGE_OBJECT];
    // A refused call changes nothing; there is nothing to tell the user.
    if (bridge) bridge.invoke(command).catch(function () {});
  }

  let doubleClickAt = null;

  document.addEventListener('mousedown', function (event) {
    if (event.button !== 0 || (event.detail !== 1 && event.detail !== 2)) return;
    if (!isDragRegion(event)) return;
    if (event.detail === 2) {
      doubleClickAt = { x: event.clientX, y: event.clientY };
      return;
    }
    event.preventDefault();
    event.stopImmediatePropagation();
    invoke('plugin:window|start_dragging');
  });

  document.addEventListener('mouseup', function (event) {
    if (event.button !== 0 || event.detail !== 2 || !doubleClickAt) return;
    if (event.clientX !== doubleClickAt.x || event.clientY !== doubleClickAt.y) return;
    if (!isDragRegion(event)) return;
    invoke('plugin:window|internal_toggle_maximize');
  });
})();
