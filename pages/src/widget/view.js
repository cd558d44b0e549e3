// Drawing the widget from its state record: the orb with the panel, preview and ring around it,
// or the pill. A draw replaces the page whole; afterwards only the recording clock and the ring's
// reveal touch the nodes it made.
import { el, icon } from '../shared/dom.js';
import { invoke } from '../api/event.js';
import { PREVIEW_LINE_HEIGHT } from '../api/preview.js';
import { clockText, deliveryLine, lookOf, panelTexts, pillTexts, transcriptText } from './texts.js';

const ORB_TIP = 'click to dictate — hover for the controls';
const HIDE_TIP = 'Hide the widget — the hotkey still dictates. Asks once more before it goes.';
const HIDE_ARMED_TIP =
  'Click again to hide the widget. The dictation hotkey keeps working, and launching Quillet ' +
  'again brings the widget back (as does the tray or a summon shortcut, where your desktop has ' +
  'them).';
const HISTORY_TIP = 'History — every transcript is kept';
const SETUP_FAILED_TIP = 'The speech model is missing — click for why and what to do';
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

// These change nothing on the page: the back end answers with an event or another window.
function toggle() {
  invoke('ui_toggle').catch(() => {});
}

function openWindow(command) {
  invoke(command).catch(() => {});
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

export function createView(root, ctx) {
  const { s, win } = ctx;
  let shell = null;
  let clockNode = null;
  let clockTimer = null;
  // A recording payload without its start keeps the clock of the one before it.
  let recordingStart = null;

  function stopClock() {
    if (clockTimer !== null) {
      clearInterval(clockTimer);
      clockTimer = null;
    }
  }

  function clock() {
    return clockText(recordingStart, Date.now());
  }

  function draw() {
    stopClock();
    const st = s.state;
    if (st.phase === 'recording') {
      recordingStart =
        typeof st.startedMs === 'number' ? st.startedMs : (recordingStart ?? Date.now());
    } else {
      recordingStart = null;
    }
    root.style.setProperty('--preview-font', `${s.preview.fontPx}px`);
    root.style.setProperty('--preview-lines', String(s.preview.maxLines));
    root.style.setProperty('--preview-lh', String(PREVIEW_LINE_HEIGHT));
    root.className = `mode-${s.style}`;
    clockNode = null;
    shell = null;
    root.replaceChildren(s.style === 'pill' ? drawPill() : drawCircle());
    if (st.phase === 'recording') {
      clockTimer = setInterval(() => {
        if (clockNode) {
          clockNode.textContent = clock();
        }
      }, 1000);
    }
  }

  // Shows or hides the ring's controls on what is drawn, without drawing again.
  function showRingControls(shown) {
    if (shell) {
      shell.classList.toggle('ring-open', shown);
    }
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
        title: look === 'setup-error' ? SETUP_FAILED_TIP : ORB_TIP,
        dataset: { window: win.label ?? '' },
        // Without a speech model a dictation cannot start: the click shows why instead.
        onclick: () => {
          if (look === 'setup-error') {
            ctx.ring.cancelRingOut();
            ctx.surfaces.expand('panel');
          } else {
            toggle();
          }
        },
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
        () => ctx.hiding.press(),
      ),
      button(
        ['ring-btn dictate', recording && 'recording'].filter(Boolean).join(' '),
        recording ? 'Stop dictation' : 'Start dictation',
        icon(recording ? ICONS.stop : ICONS.mic, { fill: recording }),
        () => toggle(),
      ),
      button('ring-btn open-panel', 'Recordings & settings', icon(ICONS.panel), () => {
        ctx.ring.cancelRingOut();
        ctx.surfaces.expand('panel');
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
    const t = panelTexts(s.state, s.setup, s.last, s.pasteKeys);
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
          ctx.ring.cancelRingOut();
          ctx.surfaces.collapse();
        }),
      ),
    );
    const body = el(
      'div',
      { class: 'panel-body' },
      t.body && el('div', { class: ['panel-text', t.body.muted && 'muted'] }, t.body.text),
      t.verdict !== null && el('div', { class: ['verdict', t.warn && 'warn'], title: t.warn ? t.verdict : null }, t.verdict),
    );
    return el('div', { class: 'panel' }, head, body);
  }

  function drawPreview() {
    const shown = s.state.phase === 'done' ? s.state : s.last;
    if (!shown) {
      return el('div', { class: 'preview' });
    }
    const t = transcriptText(shown.text);
    const line = deliveryLine(shown, s.pasteKeys);
    return el(
      'div',
      { class: ['preview', line.warn && 'unsaved'] },
      el('div', { class: ['preview-text', t.empty && 'muted'] }, t.text),
      el('div', { class: ['verdict', line.warn && 'warn'] }, line.text),
    );
  }

  function drawPill() {
    const recording = s.state.phase === 'recording';
    const t = pillTexts(s.state, s.setup, recording ? clock() : '', s.pasteKeys);
    const main = el('span', { class: ['main', recording && 'clock'] }, t.main);
    if (recording) {
      clockNode = main;
    }
    return el(
      'div',
      { class: ['pill', t.look, s.pillAtTop && 'at-top'], onclick: () => toggle() },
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

  return { draw, showRingControls, stop: stopClock };
}
