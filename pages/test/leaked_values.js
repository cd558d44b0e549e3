// A script value that leaked into what a person reads: "undefined", "NaN", "Infinity", an object
// turned into text ("[object HTMLDivElement]"), or "null" where the page shows no data that may
// be called that. Shared by the page tests (a jsdom document) and the end-to-end scripts, which
// run it inside the app's own pages: it is one self-contained function, so that its source can
// be sent into a page as it is.
//
// Looks at every text node that shows (all but scripts, styles and hidden elements; where the
// document is laid out, only those with a box), the options of every list among them, and the
// title, aria-label and placeholder attributes. Answers the findings as "where: text" lines,
// none when clean.
export function leakedValues(root, { allowNull = false } = {}) {
  const words = ['undefined', 'NaN', 'Infinity'].concat(allowNull ? [] : ['null']);
  // A word on its own, or run into the next text ("undefinedHow to choose"): not a letter
  // before it, no lower-case letter after it.
  const pattern = new RegExp(`((?:^|[^A-Za-z])(?:${words.join('|')})(?![a-z])|\\[object )`);
  const findings = [];
  const look = (where, text) => {
    if (typeof text !== 'string') {
      return;
    }
    const hit = pattern.exec(text);
    if (hit) {
      const from = Math.max(0, hit.index - 40);
      findings.push(`${where}: …${text.slice(from, hit.index + 40).replace(/\s+/g, ' ')}…`);
    }
  };
  const body = root.ownerDocument ? root : root.body;
  const doc = body.ownerDocument;
  const laidOut = typeof body.innerText === 'string';
  // Each text node on its own, so that neighbours cannot hide or make a finding; where the
  // document is laid out, only the ones that show.
  const walker = doc.createTreeWalker(body, 4 /* NodeFilter.SHOW_TEXT */);
  let text = '';
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const parent = node.parentElement;
    if (!parent || parent.closest('script, style, template, [hidden]')) {
      continue;
    }
    if (laidOut && parent.getClientRects().length === 0 && parent.tagName !== 'OPTION') {
      continue;
    }
    text += `${node.nodeValue}\n`;
  }
  look('text', text);
  for (const name of ['title', 'aria-label', 'placeholder']) {
    for (const node of body.querySelectorAll(`[${name}]`)) {
      look(`${name} of <${node.tagName.toLowerCase()}${node.id ? `#${node.id}` : ''}>`, node.getAttribute(name));
    }
  }
  return findings;
}
