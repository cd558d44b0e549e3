// The floating widget. It draws the dictation state the back end sends and asks the back end for a
// larger window when it wants a surface (ring, panel, preview); the back end owns the window's
// size and place, the page only moves it while the user drags it.
import { el, icon } from '../shared/dom.js';
import { failureText, invoke, listen, startupCall } from '../api/event.js';
import { PREVIEW_LINE_HEIGHT, preview_hold_ms, preview_settings } from '../api/preview.js';
import { getCurrentWindow } from '../api/window.js';
import {
  SAVE_FAILED,
  clockText,
  lookOf,
  panelTexts,
  pillTexts,
  transcriptText,
  verdictWord,
} from './texts.js';

export const RING_DWELL_MS = 500;
export const RING_REVEAL_MS = 500;
export const RING_OUT_MS = 300;
export const HIDE_ARM_MS = 4000;
export const POLL_MS = 2500;
export const ERROR_HOLD_MS = 8000;
export const SAVE_FAILED_HOLD_MS = 6000;
// A press that travels no further than this (|dx| + |dy|, page pixels) is a click, not a drag.
const DRAG_SLOP = 3;
// Right after a transition the pointer may "leave" only because the window changed under it;
// the ring is then left on show until the ring-out timer decides.
const SETTLE_AFTER_TRANSITION_MS = 100;

const ORB_TIP = 'click to dictate — hover for the controls';
const HIDE_TIP = 'Hide the widget — the hotkey still dictates. Asks once more before it goes.';
const HIDE_ARMED_TIP =
  'Click again to hide the widget. The dictation hotkey keeps working, and launching Quillet ' +
  'again brings the widget back (as does the tray or a summon shortcut, where your desktop has ' +
  'them).';
const HISTORY_TIP = 'History — every transcript is kept';
const PANEL_CLOSE_TIP =
  'Close this panel — the widget stays. (The ✕ on the hover ring is the one that hides the ' +
  'widget.)';

const ICONS = {
  mic: [
    'M12 3a3 3 0 0 0-3 3v6a3 3 0 0 0 6 0V6a3 3 0 0 0-3-3z',
    'M19 11a7 7 0 0 1-14 0',
    'M12 18v3',
  ],
  stop: ['M7 7h10v10H7z'],
  move: ['M12 3v18', 'M3 12h18', 'M9 6l3-3 3 3', 'M9 18l3 3 3-3', 'M6 9l-3 3 3 3', 'M18 9l3 3-3 3'],
  cross: ['M7 7l10 10', 'M17 7L7 17'],
  panel: ['M4 5h16v14H4z', 'M4 9h16'],
};

function logFailure(what, e) {
  console.error(`[quillet] ${what}: ${failureText(e)}`);
}

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

export function startWidget(root) {
  const win = getCurrentWindow();
  const s = {
    style: 'circle',
    setup: null,
    state: { phase: 'idle' },
    last: null,
    preview: preview_settings(null),
    recordingStart: null,
    clockTimer: null,
    busySince: 0,
    pollTimer: null,
    hideArmed: false,
    hideTimer: null,
    surface: 'orb',
    anchors: { right: true, bottom: true },
    inFlight: false,
    outstanding: null,
    generation: 0,
    collapseDeferred: false,
    ringOutTimer: null,
    dwellTimer: null,
    lastTransitionEnd: 0,
    ringOpenApplied: false,
    ringOpenScheduled: false,
    pointerOver: false,
    drag: null,
    suppressClick: false,
  };
  let shell = null;
  let clockNode = null;

  // --- drawing -------------------------------------------------------------------------------

  function stopClock() {
    if (s.clockTimer !== null) {
      clearInterval(s.clockTimer);
      s.clockTimer = null;
    }
  }

  function clock() {
    return clockText(s.recordingStart, Date.now());
  }

  function draw() {
    stopClock();
    const st = s.state;
    if (st.phase === 'recording') {
      s.recordingStart =
        typeof st.startedMs === 'number' ? st.startedMs : (s.recordingStart ?? Date.now());
    } else {
      s.recordingStart = null;
    }
    if (st.phase === 'done') {
      s.last = { text: st.text, delivered: st.delivered };
    }
    root.style.setProperty('--preview-font', `${s.preview.fontPx}px`);
    root.style.setProperty('--preview-lines', String(s.preview.maxLines));
    root.style.setProperty('--preview-lh', String(PREVIEW_LINE_HEIGHT));
    root.className = `mode-${s.style}`;
    clockNode = null;
    shell = null;
    root.replaceChildren(s.style === 'pill' ? drawPill() : drawCircle());
    if (st.phase === 'recording') {
      s.clockTimer = setInterval(() => {
        if (clockNode) {
          clockNode.textContent = clock();
        }
      }, 1000);
    }
  }

  function button(className, title, content, onClick) {
    return el(
      'button',
      {
        type: 'button',
        class: className,
        title,
        onclick: (e) => {
          e.stopPropagation();
          onClick(e);
        },
      },
      content,
    );
  }

  function drawCircle() {
    const look = lookOf(s.state, s.setup);
    const recording = s.state.phase === 'recording';
    const orbClass = { setup: 'busy', 'setup-error': 'error' }[look] ?? look;
    let face;
    if (recording) {
      clockNode = el('span', { class: 'clock' }, clock());
      face = clockNode;
    } else if (orbClass === 'done') {
      face = el('span', { class: 'mark' }, '✓');
    } else if (orbClass === 'error') {
      face = el('span', { class: 'mark' }, '!');
    } else {
      face = icon(ICONS.mic);
    }
    const orb = el(
      'div',
      {
        class: ['orb', orbClass],
        title: ORB_TIP,
        dataset: { window: win.label ?? '' },
        onclick: () => toggle(),
      },
      face,
    );

    const ring = el(
      'div',
      { class: 'ring' },
      button('ring-btn move', 'Drag to move the widget', icon(ICONS.move), () => {}),
      button(
        ['ring-btn hide', s.hideArmed && 'armed'].filter(Boolean).join(' '),
        s.hideArmed ? HIDE_ARMED_TIP : HIDE_TIP,
        icon(ICONS.cross),
        () => onHide(),
      ),
      button(
        ['ring-btn dictate', recording && 'recording'].filter(Boolean).join(' '),
        recording ? 'Stop dictation' : 'Start dictation',
        icon(recording ? ICONS.stop : ICONS.mic, { fill: recording }),
        () => toggle(),
      ),
      button('ring-btn open-panel', 'Recordings & settings', icon(ICONS.panel), () => {
        cancelRingOut();
        expand('panel');
      }),
    );

    shell = el(
      'div',
      {
        class: [
          'shell',
          `s-${s.surface}`,
          s.ringOpenApplied && s.surface === 'ring' && 'ring-open',
          s.anchors.right && 'a-right',
          s.anchors.bottom && 'a-bottom',
        ],
      },
      drawPanel(),
      drawPreview(),
      ring,
      orb,
    );
    return shell;
  }

  function drawPanel() {
    const t = panelTexts(s.state, s.setup, s.last);
    const head = el(
      'div',
      { class: 'panel-head' },
      el('span', { class: 'panel-title' }, t.title),
      el(
        'span',
        { class: 'panel-buttons' },
        button('mini', HISTORY_TIP, '☰', () => openWindow('open_history')),
        button('mini', 'Settings', '⚙', () => openWindow('open_settings')),
        button('mini', PANEL_CLOSE_TIP, '✕', () => {
          cancelRingOut();
          collapse();
        }),
      ),
    );
    const body = el(
      'div',
      { class: 'panel-body' },
      t.body && el('div', { class: ['panel-text', t.body.muted && 'muted'] }, t.body.text),
      t.verdict !== null && el('div', { class: 'verdict' }, t.verdict),
    );
    return el('div', { class: 'panel' }, head, body);
  }

  function drawPreview() {
    const shown = s.state.phase === 'done' ? s.state : s.last;
    if (!shown) {
      return el('div', { class: 'preview' });
    }
    const t = transcriptText(shown.text);
    return el(
      'div',
      { class: 'preview' },
      el('div', { class: ['preview-text', t.empty && 'muted'] }, t.text),
      el('div', { class: 'verdict' }, verdictWord(shown.delivered)),
    );
  }

  function drawPill() {
    const recording = s.state.phase === 'recording';
    const t = pillTexts(s.state, s.setup, recording ? clock() : '');
    const main = el('span', { class: ['main', recording && 'clock'] }, t.main);
    if (recording) {
      clockNode = main;
    }
    return el(
      'div',
      { class: ['pill', t.look], onclick: () => toggle() },
      el('span', { class: 'dot' }),
      el('span', { class: 'label' }, main, el('span', { class: 'sub' }, t.sub)),
      el(
        'span',
        { class: 'pill-buttons' },
        button('mini', HISTORY_TIP, '☰', () => openWindow('open_history')),
        button('mini', 'Settings', '⚙', () => openWindow('open_settings')),
      ),
    );
  }

  // --- commands that change nothing on the page ----------------------------------------------

  function toggle() {
    invoke('ui_toggle').catch(() => {});
  }

  function openWindow(command) {
    invoke(command).catch(() => {});
  }

  // --- states --------------------------------------------------------------------------------

  function applyState(next) {
    if (next.phase === 'busy' && s.state.phase !== 'busy') {
      s.busySince = Date.now();
    }
    s.state = next;
    draw();
    updatePoll();
    if (s.style !== 'circle') {
      return;
    }
    if (next.phase === 'done') {
      if (s.preview.enabled && s.surface !== 'panel') {
        cancelRingOut();
        expand('preview');
      }
    } else if (s.surface === 'preview' || s.outstanding === 'preview') {
      collapse();
    }
  }

  // Applies `payload` and, after `ms`, idle, unless something newer came in meanwhile.
  function applyForAWhile(payload, ms) {
    applyState(payload);
    setTimeout(() => {
      if (s.state === payload) {
        applyState({ phase: 'idle' });
      }
    }, ms);
  }

  // The poll runs only while a transcription runs: that is the one phase whose end the page must
  // not miss, and an idle widget should cost nothing.
  function updatePoll() {
    if (s.state.phase === 'busy') {
      if (s.pollTimer === null) {
        s.pollTimer = setInterval(pollStatus, POLL_MS);
      }
    } else if (s.pollTimer !== null) {
      clearInterval(s.pollTimer);
      s.pollTimer = null;
    }
  }

  async function pollStatus() {
    const asked = s.state;
    if (asked.phase !== 'busy') {
      return;
    }
    let status;
    try {
      status = await invoke('get_status');
    } catch {
      return;
    }
    // An event that arrived while the question was out is newer than the answer.
    if (s.state !== asked || !isObject(status) || status.phase === 'busy') {
      return;
    }
    let next;
    const last = status.last;
    if (status.phase === 'recording') {
      next = { phase: 'recording' };
      if (status.startedMs !== null && status.startedMs !== undefined) {
        next.startedMs = status.startedMs;
      }
    } else if (
      isObject(last) &&
      (last.phase === 'done' || last.phase === 'error') &&
      (typeof last.atMs === 'number' ? last.atMs : 0) >= s.busySince
    ) {
      next = last;
    } else {
      next = { phase: 'idle' };
    }
    if (next.phase === 'done') {
      applyForAWhile(next, preview_hold_ms(s.preview));
    } else if (next.phase === 'error') {
      applyForAWhile(next, ERROR_HOLD_MS);
    } else {
      applyState(next);
    }
  }

  // --- hiding --------------------------------------------------------------------------------

  function disarmHide() {
    s.hideArmed = false;
    if (s.hideTimer !== null) {
      clearTimeout(s.hideTimer);
      s.hideTimer = null;
    }
  }

  function onHide() {
    if (!s.hideArmed) {
      s.hideArmed = true;
      if (s.hideTimer !== null) {
        clearTimeout(s.hideTimer);
      }
      s.hideTimer = setTimeout(() => {
        s.hideTimer = null;
        s.hideArmed = false;
        draw();
      }, HIDE_ARM_MS);
      draw();
      return;
    }
    localReset(true);
    invoke('widget_hide').catch((e) => logFailure('widget_hide', e));
  }

  // --- surfaces ------------------------------------------------------------------------------

  function cancelDwell() {
    if (s.dwellTimer !== null) {
      clearTimeout(s.dwellTimer);
      s.dwellTimer = null;
    }
  }

  function reconcileDwell() {
    if (s.style === 'circle' && s.pointerOver && s.surface === 'orb') {
      if (s.dwellTimer === null) {
        s.dwellTimer = setTimeout(() => {
          s.dwellTimer = null;
          if (s.pointerOver && s.surface === 'orb') {
            cancelRingOut();
            expand('ring');
          }
        }, RING_DWELL_MS);
      }
    } else {
      cancelDwell();
    }
  }

  function ringShouldShow() {
    return s.surface === 'ring' && s.ringOutTimer === null;
  }

  function hideRingControls() {
    s.ringOpenApplied = false;
    if (shell) {
      shell.classList.remove('ring-open');
    }
  }

  // The class goes on a frame after the ring's window appears, so that the controls animate in
  // rather than popping up already in place.
  function updateRing() {
    if (!ringShouldShow()) {
      hideRingControls();
      return;
    }
    if (s.ringOpenApplied || s.ringOpenScheduled) {
      return;
    }
    s.ringOpenScheduled = true;
    requestAnimationFrame(() => {
      s.ringOpenScheduled = false;
      if (ringShouldShow()) {
        s.ringOpenApplied = true;
        if (shell) {
          shell.classList.add('ring-open');
        }
      }
    });
  }

  function cancelRingOut() {
    if (s.ringOutTimer !== null) {
      clearTimeout(s.ringOutTimer);
      s.ringOutTimer = null;
    }
    updateRing();
  }

  function startRingOut() {
    if (s.ringOutTimer !== null) {
      clearTimeout(s.ringOutTimer);
    }
    s.ringOutTimer = setTimeout(() => {
      s.ringOutTimer = null;
      if (s.surface !== 'panel' && s.surface !== 'preview') {
        collapse();
      }
    }, RING_OUT_MS);
    if (!s.inFlight && Date.now() - s.lastTransitionEnd > SETTLE_AFTER_TRANSITION_MS) {
      hideRingControls();
    }
  }

  function afterTransition() {
    s.inFlight = false;
    s.outstanding = null;
    s.lastTransitionEnd = Date.now();
    updateRing();
    runDeferredCollapse();
    reconcileDwell();
  }

  async function expand(target) {
    if (s.style !== 'circle' || s.surface === target || s.inFlight || s.drag) {
      return;
    }
    const generation = s.generation;
    s.inFlight = true;
    s.outstanding = target;
    try {
      const reply = await invoke('widget_expand', { surface: target });
      if (!isObject(reply) || reply.expanded !== true) {
        s.pointerOver = false;
      } else if (generation !== s.generation) {
        // A reset put the window back to the orb while this was out; undo what it just grew.
        await invoke('widget_collapse').catch((e) => logFailure('widget_collapse', e));
      } else {
        s.anchors = { right: reply.anchorRight === true, bottom: reply.anchorBottom === true };
        s.surface = target;
        if (target !== 'ring') {
          disarmHide();
        }
        if (target === 'preview') {
          // The preview lets the pointer through, so the page hears no more of it.
          s.pointerOver = false;
        }
        draw();
      }
    } catch (e) {
      logFailure('widget_expand', e);
      s.pointerOver = false;
    }
    afterTransition();
  }

  async function collapse() {
    if (s.surface === 'orb' && !s.inFlight) {
      s.collapseDeferred = false;
      return;
    }
    if (s.inFlight || s.drag) {
      s.collapseDeferred = true;
      return;
    }
    const generation = s.generation;
    s.inFlight = true;
    try {
      const reply = await invoke('widget_collapse');
      if (generation === s.generation) {
        s.surface = 'orb';
        if (isObject(reply) && typeof reply.cursorInside === 'boolean') {
          s.pointerOver = reply.cursorInside;
        }
        disarmHide();
        draw();
      }
    } catch (e) {
      logFailure('widget_collapse', e);
    }
    afterTransition();
  }

  function runDeferredCollapse() {
    if (s.collapseDeferred && !s.inFlight && !s.drag) {
      s.collapseDeferred = false;
      collapse();
    }
  }

  // Back to the orb without asking the back end: it has already put the window back.
  function localReset(clearPointer) {
    disarmHide();
    cancelRingOut();
    s.generation += 1;
    s.surface = 'orb';
    if (clearPointer) {
      s.pointerOver = false;
    }
    draw();
    updateRing();
    reconcileDwell();
  }

  // --- pointer -------------------------------------------------------------------------------

  function onPointerIn() {
    if (!s.pointerOver) {
      s.pointerOver = true;
      cancelRingOut();
    }
    reconcileDwell();
  }

  function onPointerLeave() {
    s.pointerOver = false;
    cancelDwell();
    if (s.surface === 'ring' || (s.surface === 'orb' && s.inFlight)) {
      startRingOut();
    }
  }

  // --- dragging ------------------------------------------------------------------------------

  function computeTarget(d) {
    if (!d.origin) {
      return;
    }
    d.target = {
      x: Math.round(d.origin.x + d.delta.x * d.scale),
      y: Math.round(d.origin.y + d.delta.y * d.scale),
    };
    if (d.frame === null) {
      d.frame = requestAnimationFrame(() => {
        d.frame = null;
        sendTarget(d);
      });
    }
  }

  function sendTarget(d) {
    const t = d.target;
    if (!t || (d.lastSent && d.lastSent.x === t.x && d.lastSent.y === t.y)) {
      return Promise.resolve();
    }
    d.lastSent = { x: t.x, y: t.y };
    return win.setPosition(t.x, t.y).catch((e) => logFailure('set the window position', e));
  }

  function onPointerDown(e) {
    s.suppressClick = false;
    const target = e.target instanceof Element ? e.target : null;
    const btn = target && target.closest('button');
    const onMoveHandle = btn && btn.classList.contains('move');
    if (btn && !onMoveHandle) {
      return;
    }
    const handle = onMoveHandle || (target && target.closest('.panel-head, .pill'));
    if (!handle || e.button !== 0 || s.drag) {
      return;
    }
    const d = {
      pointerId: e.pointerId,
      start: { x: e.screenX, y: e.screenY },
      delta: { x: 0, y: 0 },
      scale: window.devicePixelRatio || 1,
      origin: null,
      target: null,
      lastSent: null,
      frame: null,
      moved: false,
    };
    s.drag = d;
    win.innerPosition().then(
      (p) => {
        if (s.drag === d && isObject(p)) {
          d.origin = { x: p.x, y: p.y };
          computeTarget(d);
        }
      },
      (err) => logFailure('read the window position', err),
    );
  }

  function onPointerMove(e) {
    const d = s.drag;
    if (d && e.pointerId === d.pointerId) {
      d.delta = { x: e.screenX - d.start.x, y: e.screenY - d.start.y };
      if (!d.moved && Math.abs(d.delta.x) + Math.abs(d.delta.y) > DRAG_SLOP) {
        d.moved = true;
        document.body.classList.add('dragging');
        try {
          document.body.setPointerCapture(d.pointerId);
        } catch {
          // Without the capture the drag still follows while the pointer stays over the page.
        }
      }
      computeTarget(d);
    }
    if (!s.pointerOver) {
      onPointerIn();
    } else {
      reconcileDwell();
    }
  }

  async function onDragEnd(e) {
    const d = s.drag;
    if (!d || e.pointerId !== d.pointerId) {
      return;
    }
    s.drag = null;
    document.body.classList.remove('dragging');
    if (d.frame !== null) {
      cancelAnimationFrame(d.frame);
      d.frame = null;
    }
    try {
      document.body.releasePointerCapture(d.pointerId);
    } catch {
      // Not captured: nothing to release.
    }
    runDeferredCollapse();
    reconcileDwell();
    if (!d.moved) {
      return;
    }
    s.suppressClick = true;
    if (!d.target) {
      return;
    }
    await sendTarget(d);
    try {
      await invoke('save_widget_position', { x: d.target.x, y: d.target.y });
    } catch (err) {
      logFailure('save_widget_position', err);
      applyForAWhile({ phase: 'error', message: SAVE_FAILED }, SAVE_FAILED_HOLD_MS);
    }
  }

  // --- start ---------------------------------------------------------------------------------

  startupCall();
  const rootStyle = document.documentElement.style;
  rootStyle.setProperty('--ring-dwell', `${RING_DWELL_MS}ms`);
  rootStyle.setProperty('--ring-reveal', `${RING_REVEAL_MS}ms`);
  rootStyle.setProperty('--ring-out', `${RING_OUT_MS}ms`);

  // The page lives as long as its web view; `stop` lets a test drop one page before the next.
  const lifetime = new AbortController();
  const on = (target, type, handler, capture = false) =>
    target.addEventListener(type, handler, { capture, signal: lifetime.signal });
  on(document.documentElement, 'pointerenter', onPointerIn);
  on(document.documentElement, 'pointerleave', onPointerLeave);
  on(document, 'pointermove', onPointerMove);
  on(document, 'pointerdown', onPointerDown);
  on(document, 'pointerup', onDragEnd);
  on(document, 'pointercancel', onDragEnd);
  on(document.body, 'lostpointercapture', onDragEnd);
  // A drag that moved ends in a click on whatever lies under the pointer; that click is not meant.
  on(
    window,
    'click',
    (e) => {
      if (s.suppressClick) {
        s.suppressClick = false;
        e.stopPropagation();
        e.preventDefault();
      }
    },
    true,
  );
  on(document, 'keydown', (e) => {
    if (e.key === 'Escape' && s.surface === 'panel') {
      cancelRingOut();
      collapse();
    }
  });

  draw();

  const subscribe = (event, handler) =>
    listen(event, handler).catch((e) => logFailure(`listen to ${event}`, e));
  subscribe('ql-state', (payload) => {
    if (isObject(payload) && typeof payload.phase === 'string') {
      applyState(payload);
    }
  });
  subscribe('ql-setup', (payload) => {
    s.setup = isObject(payload) ? payload : null;
    if (s.state.phase === 'idle') {
      draw();
    }
  });
  subscribe('ql-settings', (payload) => {
    const settings = isObject(payload) ? payload : {};
    s.style = settings.widgetStyle === 'pill' ? 'pill' : 'circle';
    s.preview = preview_settings(settings);
    localReset(false);
  });
  subscribe('ql-widget-reset', () => localReset(true));

  invoke('get_settings').then(
    (settings) => {
      if (isObject(settings)) {
        s.style = settings.widgetStyle === 'pill' ? 'pill' : 'circle';
        s.preview = preview_settings(settings);
        draw();
      }
    },
    () => {},
  );

  return {
    stop() {
      lifetime.abort();
      stopClock();
      for (const timer of [s.pollTimer, s.hideTimer, s.dwellTimer, s.ringOutTimer]) {
        clearTimeout(timer);
        clearInterval(timer);
      }
    },
  };
}
