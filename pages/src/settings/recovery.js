// The last section, "If something is wrong": escalating repairs with a copy of the raw
// diagnostics, and a readable report with a microphone test and a plain-text copy. Every result
// lands in its box's output area; a failure is shown there in the warning look.
import { el } from '../shared/dom.js';
import { failureText, invoke } from '../api/event.js';
import { section } from './sections.js';
import { micTestText, reopenText, reportRows, reportText, resetText } from './texts.js';

// Writes to the clipboard through the web view; false when it refuses.
async function writeClipboard(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}

function output() {
  const area = el('pre', { class: 'output', hidden: true });
  return {
    area,
    show(text, warn = false) {
      area.hidden = false;
      area.textContent = text;
      area.classList.toggle('warn', warn);
    },
  };
}

function actionRow(label, hint, button) {
  return el(
    'div',
    { class: 'row' },
    el('div', { class: 'label' }, el('div', {}, label), el('div', { class: 'hint' }, hint)),
    el('div', { class: 'control' }, button),
  );
}

// One button that runs `work` (answering the text to show) with its busy text meanwhile.
function busyButton(label, busy, out, work, props = {}) {
  const button = el('button', { type: 'button', ...props }, label);
  button.addEventListener('click', async () => {
    button.disabled = true;
    button.textContent = busy;
    try {
      out.show(await work());
    } catch (e) {
      out.show(failureText(e), true);
    } finally {
      button.disabled = false;
      button.textContent = label;
    }
  });
  return button;
}

export function buildHelpSection(ctx) {
  let rows = [];

  // ---- Something is stuck ----
  const stuckOut = output();
  const port = ctx.status?.port ?? 7423;
  const stuck = el(
    'details',
    { class: 'disclosure', id: 'stuck-box' },
    el('summary', {}, el('span', { class: 'gear' }, '⚙ '), 'Something is stuck'),
    el(
      'p',
      { class: 'hint' },
      'Escalating — try them in order. None of these lose a recording: the audio and any transcript stay in History either way.',
    ),
    actionRow(
      'Reset dictation',
      'releases the microphone and returns to idle. For a recording that will not stop, or a transcription that never finishes.',
      busyButton('Reset', 'Resetting…', stuckOut, async () => resetText(await invoke('recover_now')), {
        id: 'recover-now',
      }),
    ),
    actionRow(
      'Reopen windows',
      'rebuilds the widget and any panel that has gone missing. For a button that does nothing when clicked.',
      busyButton('Reopen', 'Reopening…', stuckOut, async () => reopenText(await invoke('reopen_windows')), {
        id: 'reopen-windows',
      }),
    ),
    actionRow(
      'Restart Quillet',
      'the whole app, in place. Everything above, plus a fresh hotkey registration and a new speech-engine process.',
      busyButton(
        'Restart',
        'Restarting…',
        stuckOut,
        async () => {
          await invoke('restart_app');
          return 'Restarting — this window will reopen empty; that is expected.';
        },
        { id: 'restart-app', class: 'restart' },
      ),
    ),
    el(
      'div',
      { class: 'hint terminal' },
      el('p', {}, 'If even this window will not open, the same three work from a terminal:'),
      ['/recover', '/windows/reopen', '/windows/history', '/restart'].map((path) =>
        el('code', {}, `curl -X POST localhost:${port}${path}`),
      ),
    ),
    actionRow(
      'Diagnostics',
      'what to include if you report a problem',
      busyButton(
        'Copy',
        'Copying…',
        stuckOut,
        async () => {
          const text = JSON.stringify(await invoke('diagnostics'), null, 2);
          return (await writeClipboard(text)) ? `Copied to the clipboard.\n\n${text}` : text;
        },
        { id: 'copy-diagnostics', class: 'secondary' },
      ),
    ),
    stuckOut.area,
  );

  // ---- Diagnostics ----
  const reportOut = output();
  const rowsArea = el('div', { class: 'report-rows', id: 'report-rows' });
  const micButton = el('button', { type: 'button', id: 'mic-test', class: 'secondary' }, 'Mic test');
  micButton.addEventListener('click', async () => {
    micButton.disabled = true;
    micButton.textContent = 'Listening…';
    reportOut.show('Recording 1.5 seconds…');
    try {
      const { text, warn } = micTestText(await invoke('mic_test'));
      reportOut.show(text, warn);
    } catch (e) {
      reportOut.show(failureText(e), true);
    } finally {
      micButton.disabled = false;
      micButton.textContent = 'Mic test';
    }
    // The output area sits below the report rows, out of sight of the button that was pressed.
    reportOut.area.scrollIntoView?.({ block: 'nearest' });
  });
  const copyButton = el('button', { type: 'button', id: 'copy-report', class: 'secondary' }, 'Copy report');
  copyButton.addEventListener('click', async () => {
    const text = reportText(rows);
    reportOut.show((await writeClipboard(text)) ? `Copied to the clipboard.\n\n${text}` : text);
  });
  const diagnostics = el(
    'details',
    { class: 'disclosure', id: 'diagnostics-box' },
    el('summary', {}, el('span', { class: 'gear' }, '⚙ '), 'Diagnostics'),
    el(
      'p',
      { class: 'hint' },
      'What Quillet sees on this machine — the facts that explain a setup that misbehaves, and what to paste into a bug report.',
    ),
    actionRow(
      'Microphone test',
      'records 1.5 seconds through the normal recorder and reports the level — nothing is kept, transcribed or pasted',
      micButton,
    ),
    rowsArea,
    actionRow('Copy report', 'every row above as plain text', copyButton),
    reportOut.area,
  );
  diagnostics.addEventListener('toggle', async () => {
    if (!diagnostics.open) {
      return;
    }
    rowsArea.replaceChildren(el('div', { class: 'hint' }, 'loading…'));
    try {
      const got = reportRows(await invoke('diagnostics_report'));
      rows = got;
      rowsArea.replaceChildren(
        ...got.map(([label, value]) =>
          el('div', { class: 'report-row' }, el('span', { class: 'report-label' }, label), el('span', {}, value)),
        ),
      );
    } catch (e) {
      rowsArea.replaceChildren(el('div', { class: 'report-row warn-text' }, failureText(e)));
    }
  });

  return section(
    'help',
    'If something is wrong',
    'Recovery first; then the facts worth putting in a bug report.',
    stuck,
    diagnostics,
  );
}
