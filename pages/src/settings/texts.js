// The settings page's fixed lists and the texts it builds from data: shortcut display, sizes,
// progress, and the result sentences of saves, repairs and reports. Pure functions, so that each
// text can be checked without a page.

export const LANGUAGES = [
  ['auto', 'Auto-detect'],
  ['en', 'English'],
  ['es', 'Spanish'],
  ['fr', 'French'],
  ['de', 'German'],
  ['it', 'Italian'],
  ['pt', 'Portuguese'],
  ['nl', 'Dutch'],
  ['pl', 'Polish'],
  ['uk', 'Ukrainian'],
  ['ru', 'Russian'],
  ['sr', 'Serbian'],
  ['tr', 'Turkish'],
  ['ar', 'Arabic'],
  ['hi', 'Hindi'],
  ['zh', 'Chinese'],
  ['ja', 'Japanese'],
  ['ko', 'Korean'],
];

// The languages the list offers: the fixed ones, and a stored code outside them at the end.
export function languageOptions(stored) {
  const options = LANGUAGES.slice();
  if (typeof stored === 'string' && !options.some(([code]) => code === stored)) {
    options.push([stored, stored]);
  }
  return options;
}

export function languageLabel(code) {
  const known = LANGUAGES.find(([c]) => c === code);
  return known ? known[1] : String(code ?? '');
}

export const TIERS = [
  ['instant', 'Instant'],
  ['fast', 'Fast'],
  ['balanced', 'Balanced'],
  ['quality', 'Quality'],
  ['max', 'Max'],
  ['custom', 'Custom'],
];
export const CLEANUP_TIERS = [
  ['raw', 'Raw'],
  ['lite', 'Lite'],
  ['pro', 'Pro'],
];
export const STYLES = [
  ['casual', 'Casual'],
  ['semi-casual', 'Semi-casual'],
  ['semi-formal', 'Semi-formal'],
  ['formal', 'Formal'],
];

// A value outside a list is shown as written.
export function labelIn(list, value) {
  const found = list.find(([v]) => v === value);
  return found ? found[1] : String(value ?? '');
}

// How a stored shortcut reads: "<Control><Shift>space" reads "Ctrl + Shift + Space".
export function shortcutText(stored) {
  const text = typeof stored === 'string' ? stored : '';
  const parts = [];
  const token = /<([^>]*)>/g;
  let end = -1;
  for (let m = token.exec(text); m !== null; m = token.exec(text)) {
    const name = m[1];
    if (name === 'Control' || name === 'Primary') {
      parts.push('Ctrl');
    } else if (name === 'Super' || name === 'Meta') {
      parts.push('Super');
    } else {
      parts.push(name);
    }
    end = token.lastIndex;
  }
  let key = (end >= 0 ? text.slice(end) : text).trim();
  if (key) {
    const first = key.search(/[\p{L}\p{N}]/u);
    if (first >= 0) {
      key = key.slice(0, first) + key.charAt(first).toUpperCase() + key.slice(first + 1);
    }
    parts.push(key);
  }
  return parts.length > 0 ? parts.join(' + ') : '—';
}

// Decimal units: 1,500,000,000 bytes read "1.5 GB".
export function sizeText(bytes) {
  if (typeof bytes !== 'number' || !(bytes > 0)) {
    return '0 MB';
  }
  if (bytes < 1e9) {
    return `${Math.max(1, Math.round(bytes / 1e6))} MB`;
  }
  return `${(bytes / 1e9).toFixed(1)} GB`;
}

export function memoryText(ramMb) {
  if (ramMb >= 1000) {
    return `${(ramMb / 1000).toFixed(1)} GB`;
  }
  return `${Math.round(ramMb)} MB`;
}

// A download's progress; a file at its full size is not done until it has been verified.
export function progressText(entry) {
  const done = entry?.progressBytes;
  const present = typeof done === 'number';
  if (present && entry.sizeBytes > 0) {
    return `${Math.min(99, Math.floor((done / entry.sizeBytes) * 100))}%`;
  }
  if (present) {
    return sizeText(done);
  }
  return '…';
}

// The whole percentage of a size, held below 100 until the back end calls it done.
export function percentOf(done, size) {
  if (!(size > 0) || typeof done !== 'number') {
    return 0;
  }
  return Math.min(99, Math.floor((done / size) * 100));
}

export function droppedText(count) {
  if (!(count > 0)) {
    return '';
  }
  return ` — deleted the recording for ${count} older dictation${count === 1 ? '' : 's'} (transcripts kept)`;
}

export function placementText(settings) {
  const x = settings?.widgetX;
  const y = settings?.widgetY;
  if (x !== null && x !== undefined && y !== null && y !== undefined) {
    return `Custom position saved (${x}, ${y}) — drag the widget to change it, or reset to the corner.`;
  }
  return 'Pinned to its corner — drag the widget anywhere to set a custom spot.';
}

// ---- recovery and diagnostics -------------------------------------------------------------

export function resetText(reply) {
  const r = reply || {};
  if (r.wasPhase === 'idle' && !r.microphoneReleased) {
    return 'Already idle — nothing needed resetting. If dictation still misbehaves, try Restart.';
  }
  let text = `Reset from '${r.wasPhase}'`;
  if (r.stuckForSeconds !== undefined && r.stuckForSeconds !== null) {
    text += ` after ${r.stuckForSeconds}s`;
  }
  text += '.';
  if (r.microphoneReleased) {
    text += ' Microphone released.';
  }
  return `${text} Any recording in progress is in History.`;
}

const list = (value) => (Array.isArray(value) ? value : []);

export function reopenText(reply) {
  const r = reply || {};
  if (r.ok) {
    if (list(r.rebuilt).length > 0) {
      return `Rebuilt from scratch: ${list(r.rebuilt).join(', ')}.`;
    }
    const shown = list(r.shown);
    return `Nothing was missing${shown.length > 0 ? ` — brought ${shown.join(', ')} to the front` : ''}.`;
  }
  return `Some windows could not be rebuilt: ${list(r.failed).join('; ')}`;
}

const LEVEL_SENTENCES = {
  silent:
    'silent — no signal reached the recorder. Check the microphone (and the Microphone setting above).',
  low: 'low — audible but quiet. Move closer or raise the input level.',
  good: 'good — a healthy speech level.',
  clipping: 'clipping — too loud; lower the input level.',
};

// {text, warn} for a mic test's reply.
export function micTestText(reply) {
  const r = reply || {};
  if (!r.ok) {
    return { text: `Mic test failed: ${r.error || 'unknown error'}`, warn: true };
  }
  const rms = typeof r.rms === 'number' ? r.rms : 0;
  const peak = typeof r.peak === 'number' ? r.peak : 0;
  const lines = [`Level: ${r.level} (RMS ${rms.toFixed(4)}, peak ${peak.toFixed(3)})`];
  lines.push(LEVEL_SENTENCES[r.level] || '');
  if (r.problem) {
    lines.push(r.problem);
  }
  if (r.note) {
    lines.push(r.note);
  }
  return { text: lines.join('\n'), warn: r.level !== 'good' };
}

const shown = (value) => (value === undefined || value === null ? '?' : String(value));
const yesNo = (value) => (value === true ? 'yes' : value === false ? 'no' : 'unknown');

// The report's rows as [label, value], in the order they are shown and copied.
export function reportRows(report) {
  const r = report || {};
  const cpu = r.cpu || {};
  const model = r.activeModel || {};
  const hotkeys = r.hotkeys || {};
  const loop = r.loopback || {};
  const input = r.inputDevice || {};
  let endpoint = 'unknown';
  if (loop.bound === true) {
    endpoint = 'bound';
  } else if (loop.bound === false) {
    endpoint = `NOT BOUND (${shown(loop.error)})`;
  }
  let microphone = `configured: ${input.configured || 'system default'} · last used: ${
    input.resolved || 'system default'
  }`;
  if (input.fallbackNote) {
    microphone += ` — ${input.fallbackNote}`;
  }
  if (input.captureNote) {
    microphone += ` — ${input.captureNote}`;
  }
  const rows = [
    ['App', `Quillet ${shown(r.appVersion)} on ${shown(r.os)}`],
    [
      'CPU',
      `${shown(cpu.physicalCores)} cores · ${shown(cpu.ramMb)} MB RAM · AVX2: ${yesNo(cpu.avx2)}`,
    ],
    [
      'Model',
      `${shown(model.id)} — file ${model.fileOk ? 'ok' : 'MISSING'} · VAD model ${
        model.vadModelOk ? 'ok' : 'missing'
      }`,
    ],
    ['Dictation hotkey', hotkeys.dictation || 'unknown'],
    ['Widget hotkey', hotkeys.widget || 'unknown'],
    ['Tray icon', r.tray || 'unknown'],
    ['Control endpoint', `port ${shown(loop.port)} — ${endpoint}`],
    ['Paste', r.paste?.backend || 'unknown'],
    ['Microphone', microphone],
    ['Models dir', shown(r.modelsDir)],
    ['Settings dir', shown(r.settingsDir)],
  ];
  if (r.session) {
    // The desktop session: the display server, the audio server, and whether it lets Quillet
    // record (an audio server that refuses the connection or shows no microphone does not).
    const session = r.session;
    const capture =
      session.captureAllowed === true ? 'allowed' : session.captureAllowed === false ? 'NOT ALLOWED' : 'unknown';
    let value = `${shown(session.displayServer)} · audio server: ${session.audioServer || 'none'} · capture: ${capture}`;
    if (session.note) {
      value += ` — ${session.note}`;
    }
    rows.push(['Session', value]);
  }
  return rows;
}

export function reportText(rows) {
  return ['Quillet diagnostics', ...rows.map(([label, value]) => `${label}: ${value}`)].join('\n');
}
