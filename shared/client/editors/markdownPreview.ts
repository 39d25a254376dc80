// The preview of a Markdown source: rendered, cleaned, and with its links kept off the editor's page.

import DOMPurify from 'dompurify';
import { Marked } from 'marked';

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

function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

/** True when the source has nothing to show: empty, or white space only. */
export function isBlankSource(source: string): boolean {
  return source.trim() === '';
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

/** The address a click on a preview link opens in the system browser, or null when the editor leaves it alone. */
export function externalLinkTarget(href: string, pageAddress: string): string | null {
  let resolved: URL;
  try {
    resolved = new URL(href, pageAddress);
  } catch {
    return null;
  }
  return resolved.protocol === 'http:' || resolved.protocol === 'https:' ? resolved.href : null;
}
