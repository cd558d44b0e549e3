// Every page test ends with the leaked-value check over the document it left behind: whatever
// state a test drew, no "undefined", "NaN", "[object …]" or stray "null" shows in it.
import { leakedValues } from './leaked_values.js';

afterEach(() => {
  if (typeof document !== 'undefined' && document.body) {
    expect(leakedValues(document)).toEqual([]);
  }
});
