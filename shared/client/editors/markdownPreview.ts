// The preview of a Markdown source: rendered, cleaned, and with its links kept off the editor's page.

import { lazyModule } from '../ui/lazyModule';

// The renderer and its cleaner are most of the page's Markdown code and only a shown preview needs them.
export const markdownRenderer = lazyModule(() => import('./markdownRenderer'));

/** True when the source has nothing to show: empty, or white space only. */
export function isBlankSource(source: string): boolean {
  return source.trim() === '';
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
