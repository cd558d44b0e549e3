// A script value that leaked into what a person reads: "undefined", "NaN", "Infinity", an object
// turned into text ("[object HTMLDivElement]"), or "null" where the page shows no data that may
// be called that. Shared by the page tests (a jsdom document) and the end-to-end scripts, which
// run it inside the app's own pages: it is one self-contained function, so that its source can
// be sent into a page as it is.
//
// Looks at the visible text (innerText where the document lays text out, else the text content
// without scripts and styles), the options of every list, and the title, aria-label and
// placeholder attributes. Answers the findings as "where: text" lines, none when clean.
export function leakedValues(root, { allowNull = false } = {}) {
  const words = ['undefined', 'NaN', 'Infinity'].concat(allowNull ? [] : ['null']);
  const pattern = new RegExp(`(\\b(?:${words.join('|')})\\b|\\[object )`);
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
  let text = body.innerText;
  if (typeof text !== 'string') {
    const copy = body.cloneNode(true);
    copy.querySelectorAll('script, style').forEach((n) => n.remove());
    text = copy.textContent;
  }
  look('text', text);
  for (const option of body.querySelectorAll('option')) {
    look(`option of #${option.parentElement?.id || '?'}`, option.textContent);
  }
  for (const name of ['title', 'aria-label', 'placeholder']) {
    for (const node of body.querySelectorAll(`[${name}]`)) {
      look(`${name} of <${node.tagName.toLowerCase()}${node.id ? `#${node.id}` : ''}>`, node.getAttribute(name));
    }
  }
  return findings;
}
