// Markdown to the preview's HTML, cleaned.

import DOMPurify from 'dompurify';
import { Marked } from 'marked';
import { escapeHtml } from './escapeHtml';

// GitHub's flavour, with every single line break inside a paragraph kept as a line break.
const renderer = new Marked({ gfm: true, breaks: true, async: false });

type Purifier = ReturnType<typeof DOMPurify>;
let purifier: Purifier | null = null;

/** One purifier of our own, so that its link hook touches no other user of the library. */
function purify(): Purifier | null {
  if (purifier) return purifier;
  if (typeof window === 'undefined') return null;
  const created = DOMPurify(window);
  if (!created.isSupported) return null;
  created.addHook('afterSanitizeAttributes', (node) => {
    // A link never replaces the editor's page: it opens elsewhere, without a way back to this page.
    if (node.tagName === 'A' && node.hasAttribute('href')) {
      node.setAttribute('target', '_blank');
      node.setAttribute('rel', 'noopener noreferrer');
    }
  });
  purifier = created;
  return created;
}

/**
 * The preview's HTML. Raw HTML in the source passes into it, but only HTML elements and attributes
 * survive the cleaning: no scripts, no event handlers, no unsafe link addresses, no SVG or MathML.
 */
export function renderMarkdown(source: string): string {
  const html = renderer.parse(source, { async: false });
  const cleaner = purify();
  // Without a DOM to clean in, nothing rendered is trusted: the source is shown as text.
  if (!cleaner) return `<pre>${escapeHtml(source)}</pre>`;
  // A form would send the editor's page away and a style element would restyle the whole client: both
  // are HTML, but neither stays inside the preview, so neither reaches it.
  return cleaner.sanitize(html, { USE_PROFILES: { html: true }, FORBID_TAGS: ['form', 'style'] });
}

