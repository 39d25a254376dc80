// Where two texts start and stop differing. Large texts are edited in a few places, and this is the first
// step of every comparison of them (a socket's change, a field's new value, a merge's diffs), so it runs on
// the page's thread for megabytes: compared a block at a time as whole strings, it costs a few ms where a
// character loop took some 50.
const COMPARED_BLOCK = 4096;

/** How many code units `a` and `b` share at their start, and then, in what is left, at their end. */
export function commonEnds(a: string, b: string): readonly [start: number, end: number] {
  const most = Math.min(a.length, b.length);
  let start = 0;
  while (start + COMPARED_BLOCK <= most && a.slice(start, start + COMPARED_BLOCK) === b.slice(start, start + COMPARED_BLOCK)) {
    start += COMPARED_BLOCK;
  }
  while (start < most && a.charCodeAt(start) === b.charCodeAt(start)) start++;
  let end = 0;
  while (
    end + COMPARED_BLOCK <= most - start &&
    a.slice(a.length - end - COMPARED_BLOCK, a.length - end) === b.slice(b.length - end - COMPARED_BLOCK, b.length - end)
  ) {
    end += COMPARED_BLOCK;
  }
  while (end < most - start && a.charCodeAt(a.length - 1 - end) === b.charCodeAt(b.length - 1 - end)) end++;
  return [start, end];
}
