// The widget's words: the recording clock, the verdict on a delivery, and what each state says in
// the panel and on the pill.

export const NO_SPEECH = '(no speech)';
export const SAVE_FAILED =
  'Could not save this spot — the widget goes back to its corner next launch.';

// Whole seconds since `startMs` as m:ss; minutes are neither padded nor capped.
export function clockText(startMs, nowMs) {
  const seconds = Math.max(0, Math.floor((nowMs - startMs) / 1000));
  const minutes = Math.floor(seconds / 60);
  const rest = seconds % 60;
  return `${minutes}:${rest < 10 ? '0' : ''}${rest}`;
}

// `pasteKeys`: the keys the settings paste with, the ones the user is told to press.
export function verdictWord(delivered, pasteKeys = 'Ctrl+V') {
  if (delivered === 'pasted') {
    return 'pasted ✓';
  }
  if (delivered === 'copied') {
    return `copied — press ${pasteKeys}`;
  }
  return 'heard nothing';
}

// The line under a finished dictation: how it was delivered and, when the dictation could not be
// kept in History, why; `warn` marks the second case.
export function deliveryLine(done, pasteKeys = 'Ctrl+V') {
  const word = verdictWord(done.delivered, pasteKeys);
  const unsaved = asText(done.historyError);
  return unsaved === ''
    ? { text: word, warn: false }
    : { text: `${word} — not saved in History: ${unsaved}`, warn: true };
}

// A transcript as shown; `empty` says whether the placeholder stands in for it.
export function transcriptText(text) {
  const t = asText(text);
  return t === '' ? { text: NO_SPEECH, empty: true } : { text: t, empty: false };
}

function asText(value) {
  return value === undefined || value === null ? '' : String(value);
}

// Which look a state has, folding the idle state's setup progress in.
export function lookOf(state, setup) {
  switch (state.phase) {
    case 'recording':
      return 'recording';
    case 'busy':
      return 'busy';
    case 'done':
      return 'done';
    case 'error':
      return 'error';
    default:
      if (setup && setup.running) {
        return 'setup';
      }
      if (setup && setup.error) {
        return 'setup-error';
      }
      return 'idle';
  }
}

// The panel's title, body and verdict line. The body is {text, muted} or null, the verdict a text
// or null.
export function panelTexts(state, setup, last, pasteKeys = 'Ctrl+V') {
  switch (lookOf(state, setup)) {
    case 'setup':
      return {
        title: 'Setting up…',
        body: { text: `${asText(setup.step)} — one time only`, muted: false },
        verdict: null,
      };
    case 'setup-error':
      // The back end's one sentence: what went wrong and what to do about it.
      return {
        title: 'Setup failed',
        body: { text: asText(setup.error), muted: false },
        verdict: 'open ⚙ settings to retry',
      };
    case 'recording':
      return {
        title: 'Recording',
        body: { text: 'Listening…', muted: true },
        verdict: 'hotkey or click the circle to stop',
      };
    case 'busy':
      return {
        title: 'Transcribing…',
        body: { text: 'Working on it.', muted: true },
        verdict: 'the text will be pasted where your cursor is',
      };
    case 'done': {
      const t = transcriptText(state.text);
      const line = deliveryLine(state, pasteKeys);
      return {
        title: 'Done',
        body: { text: t.text, muted: t.empty },
        verdict: line.text,
        ...(line.warn && { warn: true }),
      };
    }
    case 'error':
      return {
        title: 'Problem',
        body: { text: asText(state.message), muted: false },
        verdict: 'recording saved — ☰ history to retry',
      };
    default:
      if (last) {
        const t = transcriptText(last.text);
        const line = deliveryLine(last, pasteKeys);
        return {
          title: 'Last transcript',
          body: { text: t.text, muted: t.empty },
          verdict: line.text,
          ...(line.warn && { warn: true }),
        };
      }
      return {
        title: 'Quillet',
        body: { text: 'Nothing dictated yet.', muted: true },
        verdict: 'press the hotkey, or click the circle',
      };
  }
}

// The pill's look class and its two label lines; `clock` is the recording clock's text.
export function pillTexts(state, setup, clock, pasteKeys = 'Ctrl+V') {
  const look = lookOf(state, setup);
  switch (look) {
    case 'setup':
      return {
        look: 'busy',
        main: 'Setting up…',
        sub: `${asText(setup.step)} — one time only`,
      };
    case 'setup-error':
      return { look: 'error', main: 'Setup failed', sub: 'open ⚙ settings to retry' };
    case 'recording':
      return { look, main: clock, sub: 'recording — hotkey or click to stop' };
    case 'busy':
      return {
        look,
        main: 'Transcribing…',
        sub: 'the text will be pasted where your cursor is',
      };
    case 'done': {
      const sub =
        state.delivered === 'pasted'
          ? 'pasted ✓ — ☰ for history'
          : state.delivered === 'copied'
            ? `copied — press ${pasteKeys}`
            : 'heard nothing';
      return { look, main: transcriptText(state.text).text, sub };
    }
    case 'error':
      return {
        look,
        main: asText(state.message),
        sub: 'recording saved — open ☰ history to retry',
      };
    default:
      return { look: 'idle', main: 'Quillet', sub: 'hotkey or click to dictate' };
  }
}
