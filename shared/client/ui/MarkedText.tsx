import { Fragment } from 'react';

/**
 * A text with ranges of it in <mark>. Always text nodes: whatever the text holds (a document's own HTML
 * included) is shown as written, never read as markup.
 */
export function MarkedText({ text, marks }: { text: string; marks: ReadonlyArray<readonly [number, number]> }) {
  if (marks.length === 0) return <>{text}</>;
  const parts = [];
  let at = 0;
  for (const [from, to] of marks) {
    if (from < at || to > text.length || from >= to) continue;
    if (from > at) parts.push(<Fragment key={`t${at}`}>{text.slice(at, from)}</Fragment>);
    parts.push(<mark key={`m${from}`}>{text.slice(from, to)}</mark>);
    at = to;
  }
  if (at < text.length) parts.push(<Fragment key={`t${at}`}>{text.slice(at)}</Fragment>);
  return <>{parts}</>;
}
