import { clockText, panelTexts, pillTexts, verdictWord } from '../src/widget/texts.js';

test.each([
  [0, '0:00'],
  [-5000, '0:00'],
  [7000, '0:07'],
  [59000, '0:59'],
  [59999, '0:59'],
  [60000, '1:00'],
  [600000, '10:00'],
  [754000, '12:34'],
  [6000000, '100:00'],
])('a recording of %i ms reads %s', (elapsed, text) => {
  expect(clockText(1_000_000, 1_000_000 + elapsed)).toBe(text);
});

test.each([
  ['pasted', 'pasted ✓'],
  ['copied', 'copied — press Ctrl+V'],
  ['nothing', 'heard nothing'],
  [undefined, 'heard nothing'],
  ['typed', 'heard nothing'],
])('delivered %s gives the verdict %s', (delivered, word) => {
  expect(verdictWord(delivered)).toBe(word);
});

test('setup progress shows only while idle, running before failed', () => {
  const idle = { phase: 'idle' };
  const running = { running: true, step: 'downloading base.en', error: 'old' };
  expect(panelTexts(idle, running, null)).toEqual({
    title: 'Setting up…',
    body: { text: 'downloading base.en — one time only', muted: false },
    verdict: null,
  });
  expect(pillTexts(idle, { running: false, error: 'no disk' }, '')).toEqual({
    look: 'error',
    main: 'Setup failed',
    sub: 'open ⚙ settings to retry',
  });
  expect(panelTexts({ phase: 'busy' }, running, null).title).toBe('Transcribing…');
  expect(panelTexts(idle, null, { text: '', delivered: 'nothing' })).toEqual({
    title: 'Last transcript',
    body: { text: '(no speech)', muted: true },
    verdict: 'heard nothing',
  });
});

test('the pill says how a finished dictation was delivered', () => {
  const done = (delivered) => pillTexts({ phase: 'done', text: 'hi', delivered }, null, '').sub;
  expect(done('pasted')).toBe('pasted ✓ — ☰ for history');
  expect(done('copied')).toBe('copied — press Ctrl+V');
  expect(done('nothing')).toBe('heard nothing');
  expect(pillTexts({ phase: 'recording' }, null, '0:07')).toEqual({
    look: 'recording',
    main: '0:07',
    sub: 'recording — hotkey or click to stop',
  });
});
