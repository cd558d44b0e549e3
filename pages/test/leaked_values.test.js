// The leaked-value check itself, in the form the end-to-end scripts send it into the app's pages
// (its source, rebuilt there): it must find what it is there to find, and nothing else.
import { leakedValues } from './leaked_values.js';

// As cdp.mjs runs it inside a page.
const sent = new Function(`return (${leakedValues.toString()})`)();

function pageOf(html) {
  const doc = document.implementation.createHTMLDocument('page');
  doc.body.innerHTML = html;
  return doc;
}

test.each([
  ['a value never set', '<p>Size: <b>undefined</b> MB</p>', ['text: …Size: undefined MB …']],
  ['an object turned into text', '<div>Model: [object Object]</div>', ['text: …Model: [object Object] …']],
  ['a sum of nothing', '<span>NaN%</span>', ['text: …NaN% …']],
  ['a run-on value', '<p>undefinedHow to choose</p>', ['text: …undefinedHow to choose …']],
  ['an attribute', '<button id="go" title="undefined">Go</button>', ['title of <button#go>: …undefined…']],
  ['a null where no data is', '<p>Device: null</p>', ['text: …Device: null …']],
])('it catches %s', (_, html, findings) => {
  expect(sent(pageOf(html))).toEqual(findings);
});

test('hidden text, scripts and words that only begin like one are no finding', () => {
  const page = pageOf(
    '<p hidden>undefined</p><script>let undefinedThing;</script>' +
      '<p>Nullable fields, an Infinite list, NaNs? No: "nullable" and "Undefined".</p>',
  );
  expect(sent(page)).toEqual([]);
  expect(sent(pageOf('<p>Device: null</p>'), { allowNull: true })).toEqual([]);
});
