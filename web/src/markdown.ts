// Assistant Markdown as safe HTML: marked parses, highlight.js colours code fences, DOMPurify
// removes anything that could run or load (an agent's text is outside input, never trusted).

import DOMPurify from 'dompurify';
import hljs from 'highlight.js/lib/core';
import bash from 'highlight.js/lib/languages/bash';
import cpp from 'highlight.js/lib/languages/cpp';
import diff from 'highlight.js/lib/languages/diff';
import go from 'highlight.js/lib/languages/go';
import javascript from 'highlight.js/lib/languages/javascript';
import json from 'highlight.js/lib/languages/json';
import python from 'highlight.js/lib/languages/python';
import rust from 'highlight.js/lib/languages/rust';
import typescript from 'highlight.js/lib/languages/typescript';
import yaml from 'highlight.js/lib/languages/yaml';
import { Marked } from 'marked';

for (const [name, lang] of Object.entries({ bash, cpp, diff, go, javascript, json, python, rust, typescript, yaml })) {
  hljs.registerLanguage(name, lang);
}
hljs.registerAliases(['sh', 'shell', 'console'], { languageName: 'bash' });
hljs.registerAliases(['c', 'c++', 'h', 'hpp', 'cc'], { languageName: 'cpp' });
hljs.registerAliases(['js', 'jsx', 'mjs'], { languageName: 'javascript' });
hljs.registerAliases(['ts', 'tsx'], { languageName: 'typescript' });
hljs.registerAliases(['py'], { languageName: 'python' });
hljs.registerAliases(['yml'], { languageName: 'yaml' });

/** Code longer than this is shown plain: highlighting it would hold the page up. */
const maxHighlightChars = 100_000;

function escapeHTML(s: string): string {
  return s.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

const marked = new Marked({
  gfm: true,
  breaks: false,
  renderer: {
    code({ text, lang }) {
      const name = (lang ?? '').trim().split(/\s+/, 1)[0].toLowerCase();
      let body = escapeHTML(text);
      if (name !== '' && hljs.getLanguage(name) && text.length <= maxHighlightChars) {
        body = hljs.highlight(text, { language: name, ignoreIllegals: true }).value;
      }
      // The head row holds the copy button (added on the page), so that it never covers code.
      return `<div class="code-block"><div class="code-head">${name ? escapeHTML(name) : ''}</div>` +
        `<pre class="code"><code class="hljs${name ? ` language-${escapeHTML(name)}` : ''}">${body}</code></pre></div>`;
    },
  },
});

// Links open in a new tab without handing the page over to the target.
DOMPurify.addHook('afterSanitizeAttributes', (node) => {
  if (node.tagName === 'A' && node.hasAttribute('href')) {
    node.setAttribute('target', '_blank');
    node.setAttribute('rel', 'noopener noreferrer');
  }
});

function sanitize(html: string): string {
  return DOMPurify.sanitize(html, {
    USE_PROFILES: { html: true },
    FORBID_TAGS: ['style', 'form', 'input', 'button', 'textarea', 'select', 'img', 'video', 'audio', 'iframe'],
    FORBID_ATTR: ['style'],
  });
}

/**
 * Blocks rendered lately, by their text: a streamed message renders its earlier blocks once.
 * Bounded by the characters held (keys and HTML), the oldest going first.
 */
const blockCache = new Map<string, string>();
const maxCachedChars = 4 << 20;
let cachedChars = 0;

/**
 * The Markdown text as sanitized HTML, one string per top-level block (paragraph, heading, list,
 * code fence...), so that a text that grows at its end changes only its last block. No script,
 * handler, style or embedded object survives.
 */
export function renderMarkdownBlocks(text: string): string[] {
  const tokens = marked.lexer(text);
  // Reference links resolve against definitions anywhere in the text: a definition that
  // arrives later changes the blocks that use it.
  const links = Object.keys(tokens.links).length > 0 ? JSON.stringify(tokens.links) : '';
  const out: string[] = [];
  for (const t of tokens) {
    if (t.type === 'space') continue;
    const key = `${links}\0${t.raw}`;
    let html = blockCache.get(key);
    if (html === undefined) {
      html = sanitize(marked.parser([t]));
      cachedChars += key.length + html.length;
      blockCache.set(key, html);
      for (const [k, v] of blockCache) {
        if (cachedChars <= maxCachedChars) break;
        blockCache.delete(k);
        cachedChars -= k.length + v.length;
      }
    }
    out.push(html);
  }
  return out;
}
