// A text field reads every line break as "\n". Documents written by other clients may break lines with
// "\r\n" or "\r", or a mix: written back whole from the field, every line would count as changed (and the
// history would show it so). The field's edits are applied to the stored text instead, so what the user
// did not touch stays byte for byte.
import type { ChangeSet } from '@codemirror/state';

/** Line breaks as "\n", as a text field reads them. */
export function withPlainLineBreaks(text: string): string {
  return text.includes('\r') ? text.replace(/\r\n?/g, '\n') : text;
}

/**
 * `stored` with `changes` applied, which were made to its "\n" form (`withPlainLineBreaks(stored)`). A line
 * break typed in a text that breaks its lines one way alone takes that way.
 */
export function withStoredLineBreaks(stored: string, changes: ChangeSet): string {
  // Where in `stored` each "\n" of the plain form stands, by the plain position of that "\n".
  const pairsBefore: number[] = [];
  let crlf = 0;
  let otherBreaks = 0;
  for (let at = 0, plain = 0; at < stored.length; at++, plain++) {
    const code = stored.charCodeAt(at);
    if (code === 13 && stored.charCodeAt(at + 1) === 10) {
      pairsBefore.push(plain);
      crlf++;
      at++;
    } else if (code === 13 || code === 10) {
      otherBreaks++;
    }
  }
  const newBreak = crlf > 0 && otherBreaks === 0 ? '\r\n' : otherBreaks > 0 && crlf === 0 && !stored.includes('\n') ? '\r' : '\n';
  // A plain position's place in `stored`: after every "\r\n" whose "\n" comes before it.
  const storedAt = (plain: number) => {
    let low = 0;
    let high = pairsBefore.length;
    while (low < high) {
      const middle = (low + high) >> 1;
      if (pairsBefore[middle]! < plain) low = middle + 1;
      else high = middle;
    }
    return plain + low;
  };
  const parts: string[] = [];
  let at = 0;
  changes.iterChanges((fromA, toA, _fromB, _toB, inserted) => {
    const from = storedAt(fromA);
    parts.push(stored.slice(at, from), newBreak === '\n' ? inserted.toString() : inserted.toString().replace(/\n/g, newBreak));
    at = storedAt(toA);
  });
  parts.push(stored.slice(at));
  return parts.join('');
}
