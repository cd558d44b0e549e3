// How an entry's time and length read in the list.

// The hour and minute for an entry of today (local calendar date), else the short month name and
// day number before them, in the given locale (the system's when undefined).
export function entryTime(atMs, now = new Date(), locale = undefined) {
  const at = new Date(atMs);
  const time = at.toLocaleTimeString(locale, { hour: '2-digit', minute: '2-digit' });
  const today =
    at.getFullYear() === now.getFullYear() &&
    at.getMonth() === now.getMonth() &&
    at.getDate() === now.getDate();
  if (today) {
    return time;
  }
  return `${at.toLocaleDateString(locale, { month: 'short', day: 'numeric' })} ${time}`;
}

// 42s, or 1m 5s from a minute on.
export function entryLength(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  return s < 60 ? `${s}s` : `${Math.floor(s / 60)}m ${s % 60}s`;
}
