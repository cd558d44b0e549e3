// How the widget takes the back end's answers: a reply or payload counts only when it is an
// object, and a failure the page has no place to show goes to the log.
import { failureText } from '../api/event.js';

export function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

export function logFailure(what, e) {
  console.error(`[quillet] ${what}: ${failureText(e)}`);
}
