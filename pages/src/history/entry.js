// What an entry of the list says about itself. Entries come from the back end's history file,
// so a field may be missing or of another type; a text that is not a string reads as none.

export function inProgress(entry) {
  return entry.status === 'recording' || entry.status === 'transcribing';
}

export function needsAttention(entry) {
  return entry.status === 'failed' || entry.status === 'interrupted';
}

export function textOf(value) {
  return typeof value === 'string' ? value : '';
}
