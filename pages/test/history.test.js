import { deferred, installBridge } from './fake_bridge.js';
import { startHistory } from '../src/history/page.js';
import { entryLength, entryTime } from '../src/history/texts.js';

const NOW = new Date(2025, 2, 14, 15, 30, 0);

function entry(fields) {
  return {
    id: '1',
    atMs: NOW.getTime() - 60_000,
    status: 'done',
    seconds: 4,
    text: 'hello world',
    delivered: 'pasted',
    hasAudio: false,
    ...fields,
  };
}

let bridge;
let root;
let history;

async function start(entries, handlers = {}) {
  root = document.createElement('div');
  root.id = 'root';
  document.body.replaceChildren(root);
  let list = entries;
  bridge = installBridge({
    label: 'history',
    handlers: {
      get_history: () => (typeof list === 'function' ? list() : list),
      history_deliver: ({ paste }) => ({ ok: true, delivered: paste ? 'pasted' : 'copied' }),
      history_clear: () => {
        list = [];
        return null;
      },
      ...handlers,
    },
  });
  startHistory(root);
  await flush();
}

const flush = () => vi.advanceTimersByTimeAsync(0);
const cards = () => [...root.querySelectorAll('.card')];
const buttonsOf = (card) =>
  Object.fromEntries([...card.querySelectorAll('.actions button')].map((b) => [b.textContent, b]));
const toast = () => root.querySelector('.toast');

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
  vi.setSystemTime(NOW);
});

afterEach(() => {
  vi.clearAllTimers();
  vi.useRealTimers();
});

describe('texts', () => {
  test.each([
    ['today', new Date(2025, 2, 14, 9, 7), 'en-GB', /^09:07$/],
    ['yesterday just before midnight', new Date(2025, 2, 13, 23, 59), 'en-GB', /^13 Mar 23:59$/],
    ['another day', new Date(2025, 2, 5, 9, 7), 'en-US', /^Mar 5 09:07\s(AM|am)$/u],
    ['a year ago today', new Date(2024, 2, 14, 9, 7), 'en-GB', /^14 Mar 09:07$/],
  ])('an entry from %s', (_, at, locale, pattern) => {
    expect(entryTime(at.getTime(), NOW, locale)).toMatch(pattern);
  });

  test.each([
    [1, '1s'],
    [42, '42s'],
    [59, '59s'],
    [60, '1m 0s'],
    [65, '1m 5s'],
    [3601, '60m 1s'],
  ])('%i seconds read %s', (seconds, text) => {
    expect(entryLength(seconds)).toBe(text);
  });
});

describe('the list', () => {
  test('an empty history says so and offers no "Clear all"', async () => {
    await start([]);
    expect(root.querySelector('.empty').textContent).toBe(
      'Nothing dictated yet.Press your hotkey and speak.',
    );
    expect(root.querySelector('.head button')).toBeNull();
  });

  test('a failure at start replaces the page with its text', async () => {
    await start(null, {
      get_history: () => {
        throw 'read history: permission denied';
      },
    });
    expect(root.textContent).toBe('read history: permission denied');
  });

  test('meta line, placeholders and buttons follow each entry', async () => {
    await start([
      entry({ id: 'a', seconds: 0, delivered: 'nothing', text: '' }),
      entry({ id: 'b', seconds: 60, delivered: 'copied', textNormalized: '' }),
      entry({ id: 'c', status: 'interrupted', text: '', hasAudio: true, error: 'reset' }),
      entry({ id: 'd', status: 'recording', text: '', hasAudio: true }),
      entry({ id: 'e', status: 'failed', text: '', hasAudio: false, error: 'the sound server is not reachable' }),
    ]);
    const [a, b, c, d, e] = cards();
    const meta = (card) => [...card.querySelector('.meta').children].map((n) => n.textContent);
    expect(meta(a)).toEqual(['done', entryTime(NOW.getTime() - 60_000)]);
    expect(meta(b)).toEqual(['done', entryTime(NOW.getTime() - 60_000), '· 1m 0s', '· copied']);
    expect(a.querySelector('.placeholder').textContent).toBe('(no speech detected)');
    expect(buttonsOf(a).Copy.disabled).toBe(true);
    expect(buttonsOf(a).Paste.disabled).toBe(true);
    expect(buttonsOf(a)['Transcribe again'].disabled).toBe(true);
    expect(buttonsOf(a).Folder).toBeUndefined();
    expect(buttonsOf(b).Copy.disabled).toBe(false);

    expect(c.classList.contains('attention')).toBe(true);
    expect(c.querySelector('.placeholder').textContent).toBe(
      'no transcript — the audio is saved',
    );
    expect(c.querySelector('.warn').textContent).toBe('reset');
    expect(c.querySelector('.kept').textContent).toBe('audio kept');
    expect(buttonsOf(c)['Transcribe again'].disabled).toBe(false);
    expect(Object.keys(buttonsOf(c))).toEqual([
      'Copy',
      'Paste',
      'Transcribe again',
      'Folder',
      'Export',
      'Delete',
    ]);

    expect(d.querySelector('.placeholder').textContent).toBe('in progress…');
    expect(buttonsOf(d)['Transcribe again'].disabled).toBe(true);

    // A failed start left no recording: nothing is saved, and there is nothing to run again.
    expect(e.classList.contains('attention')).toBe(true);
    expect(e.querySelector('.placeholder').textContent).toBe('no transcript — no recording was kept');
    expect(buttonsOf(e)['Transcribe again'].disabled).toBe(true);
    expect(buttonsOf(e).Export).toBeUndefined();
  });

  test('a dictation History could not keep is said above the list until one is kept again', async () => {
    let last = { phase: 'done', text: 'hi', delivered: 'pasted', historyError: 'history.json: No space left on device' };
    await start([entry({})], { get_status: () => ({ phase: 'idle', last }) });
    const said = () => root.querySelector('.unsaved')?.textContent ?? null;
    expect(said()).toBe(
      'History could not be written: history.json: No space left on device. The last dictation is not in this list.',
    );
    last = { phase: 'done', text: 'again', delivered: 'pasted' };
    bridge.emit('ql-history', null);
    await flush();
    expect(said()).toBeNull();
  });

  test('markup in a transcript is shown as written', async () => {
    const text = '<img src=x onerror="window.__hit=1">\n<b>two</b> lines';
    await start([entry({ text, error: '<i>x</i>' })]);
    expect(cards()[0].querySelector('.text').textContent).toBe(text);
    expect(root.querySelector('img, b, i')).toBeNull();
    expect(window.__hit).toBeUndefined();
  });

  test('an entry in progress is looked at again every 2 s, otherwise every 10 s', async () => {
    let status = 'transcribing';
    await start(() => [entry({ status })]);
    const asked = () => bridge.sent('get_history').length;
    expect(asked()).toBe(1);
    await vi.advanceTimersByTimeAsync(2000);
    expect(asked()).toBe(2);
    status = 'done';
    await vi.advanceTimersByTimeAsync(2000);
    expect(asked()).toBe(3);
    await vi.advanceTimersByTimeAsync(9999);
    expect(asked()).toBe(3);
    await vi.advanceTimersByTimeAsync(1);
    expect(asked()).toBe(4);
    bridge.emit('ql-history', null);
    await flush();
    expect(asked()).toBe(5);
  });
});

describe('actions', () => {
  test('the raw view shows what was said and copies it raw', async () => {
    await start([entry({ id: 'r', text: 'um so hello', textNormalized: 'So, hello.' })]);
    const card = () => cards()[0];
    expect(card().querySelector('.text').textContent).toBe('So, hello.');
    expect(card().querySelector('.badge.grey').textContent).toBe('cleaned up');
    const toggle = card().querySelector('.toggle');
    expect(toggle.textContent).toBe('show original');
    expect(toggle.title).toBe('Show what was actually said, word for word');
    toggle.click();
    expect(card().querySelector('.text').textContent).toBe('um so hello');
    expect(card().querySelector('.badge.grey').textContent).toBe('original');
    expect(bridge.sent('get_history')).toHaveLength(1); // the toggle asks nothing

    buttonsOf(card()).Copy.click();
    await flush();
    expect(bridge.sent('history_deliver')).toEqual([{ id: 'r', paste: false, raw: true }]);
    expect(toast().textContent).toBe('Copied to clipboard');
    expect(toast().classList.contains('show')).toBe(true);
    expect(bridge.sent('get_history')).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1600);
    expect(toast().classList.contains('show')).toBe(false);
  });

  test.each([
    ['pasted', 'Pasted into the focused field'],
    ['copied', 'Copied to clipboard'],
  ])('a paste the back end answers %s says so', async (delivered, toastText) => {
    await start([entry({})], { history_deliver: () => ({ ok: true, delivered }) });
    buttonsOf(cards()[0]).Paste.click();
    await flush();
    expect(toast().textContent).toBe(toastText);
  });

  test('a delivery the back end refused is no "Copied"', async () => {
    await start([entry({})], {
      history_deliver: () => ({ ok: false, error: 'the clipboard is busy — try again' }),
    });
    buttonsOf(cards()[0]).Paste.click();
    await flush();
    expect(toast().textContent).toBe('the clipboard is busy — try again');
  });

  test('a retry holds back only its own entry and the refreshes until it ends', async () => {
    const reply = deferred();
    await start([entry({ id: 'x', hasAudio: true }), entry({ id: 'y', hasAudio: true })], {
      history_retry: () => reply.promise,
    });
    buttonsOf(cards()[0])['Transcribe again'].click();
    await flush();
    const busy = buttonsOf(cards()[0]);
    expect(busy['Transcribing…'].disabled).toBe(true);
    expect(busy.Copy.disabled).toBe(true);
    expect(busy.Delete.disabled).toBe(true);
    expect(buttonsOf(cards()[1]).Copy.disabled).toBe(false);

    bridge.emit('ql-history', null);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(bridge.sent('get_history')).toHaveLength(1);

    reply.resolve({ ok: false, error: '' });
    await flush();
    expect(toast().textContent).toBe('Retry failed');
    expect(bridge.sent('get_history')).toHaveLength(2);
    expect(buttonsOf(cards()[0])['Transcribe again'].disabled).toBe(false);
  });

  test('an export note sits under its entry until the next action on it', async () => {
    await start([entry({ id: 'e', hasAudio: true })], {
      history_export: () => 'Saved quillet-2025-03-14-1529.wav to Downloads',
      history_reveal: () => {
        throw 'no file manager found — install xdg-utils';
      },
    });
    buttonsOf(cards()[0]).Export.click();
    await flush();
    expect(cards()[0].querySelector('.ok').textContent).toBe(
      'Saved quillet-2025-03-14-1529.wav to Downloads',
    );
    buttonsOf(cards()[0]).Folder.click();
    await flush();
    expect(cards()[0].querySelector('.ok')).toBeNull();
    expect(cards()[0].querySelector('.warn').textContent).toBe(
      'no file manager found — install xdg-utils',
    );
    expect(toast().classList.contains('show')).toBe(false);
  });

  test('"Clear all" asks in a box of the page\'s own, and Cancel, Escape or a click beside it sends nothing', async () => {
    await start([entry({})]);
    // The web view's own dialog is titled with the page's internal address.
    const builtIn = vi.spyOn(window, 'confirm');
    const box = () => document.querySelector('.confirm-box');
    const button = (text) => [...box().querySelectorAll('button')].find((b) => b.textContent === text);
    const noes = [
      () => button('Cancel').click(),
      () => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })),
      () => document.querySelector('.confirm-overlay').click(),
    ];
    for (const no of noes) {
      root.querySelector('.head button').click();
      await flush();
      expect(box().textContent).toContain('Delete all history and saved recordings?');
      expect(document.activeElement).toBe(button('Cancel'));
      no();
      await flush();
      expect(box()).toBeNull();
      expect(bridge.sent('history_clear')).toEqual([]);
    }
    expect(bridge.sent('get_history')).toHaveLength(1);

    root.querySelector('.head button').click();
    await flush();
    button('Delete all').click();
    await flush();
    expect(box()).toBeNull();
    expect(builtIn).not.toHaveBeenCalled();
    expect(bridge.sent('history_clear')).toHaveLength(1);
    expect(cards()).toEqual([]);
    expect(root.querySelector('.empty')).not.toBeNull();
  });
});
