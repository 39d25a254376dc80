// The three-way merge functions on their own, in Node (prints figures, asserts nothing): what one merge costs
// on the thread that runs it, for the documents the page merges itself (up to MERGE_OFF_PAGE_ABOVE characters,
// base, mine and theirs together) and for a 5 MB text, which goes to the worker.
//
//   node mergeInline.mjs            (ROUNDS=20 by default)
//
// The interface's sources are bundled with the esbuild that its own build uses, so nothing is installed here.
import { build } from '../../shared/client/node_modules/esbuild/lib/main.js';

const here = new URL('.', import.meta.url).pathname;
const ROUNDS = Number(process.env.ROUNDS || 20);

async function load(entry) {
  const out = await build({ entryPoints: [`${here}../../shared/client/documents/merge/${entry}`], bundle: true, format: 'esm', platform: 'node', write: false, logLevel: 'silent' });
  return import(`data:text/javascript;base64,${Buffer.from(out.outputFiles[0].text).toString('base64')}`);
}
const { mergeDocument } = await load('mergeDocument.ts');
const { MERGE_OFF_PAGE_ABOVE } = await load('mergeBeside.ts');

// A fixed sequence, so every run merges the same texts.
let seed = 7;
function random() {
  seed = (seed + 0x6d2b79f5) | 0;
  let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
  t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}
const pick = (list) => list[Math.floor(random() * list.length)];
const SYLLABLES = ['ri', 'ver', 'gar', 'den', 'the', 'of', 'an', 'mee', 'ting', 'no', 'tes', 'qu', 'ick', '预', '算', '周', '报', '项', '目', '进', '度', '文', '😀'];
const WORDS = Array.from({ length: 400 }, () => Array.from({ length: 1 + Math.floor(random() * 3) }, () => pick(SYLLABLES)).join(''));
/** Prose in lines of about 60 characters. */
function prose(length) {
  const parts = [];
  let size = 0;
  while (size < length) {
    const word = pick(WORDS) + (random() < 0.12 ? '\n' : ' ');
    parts.push(word);
    size += word.length;
  }
  return parts.join('').slice(0, length);
}
/** `count` replacements of three characters by `tag` at random places. */
function edited(text, count, tag) {
  let out = text;
  for (let i = 0; i < count; i++) {
    const at = Math.floor(random() * out.length);
    out = out.slice(0, at) + tag + out.slice(at + 3);
  }
  return out;
}
// Texts as a page gets them from JSON: flat, not ropes of slices.
const flat = (text) => JSON.parse(JSON.stringify(text));

/** The first round runs cold, as a page's first merge does: it is the max. */
function figures(merge) {
  const times = [];
  for (let i = 0; i < ROUNDS; i++) {
    const start = performance.now();
    merge();
    times.push(performance.now() - start);
  }
  times.sort((a, b) => a - b);
  return `p50=${times[Math.floor(times.length / 2)].toFixed(1)} max=${times[times.length - 1].toFixed(1)} ms`;
}

const side = (content) => ({ title: '标题', content });
function report(label, type, base, mine, theirs) {
  const size = base.length + mine.length + theirs.length;
  console.log(`${label.padEnd(58)} ${String(size).padStart(9)} chars  ${figures(() => mergeDocument(type, side(base), side(mine), side(theirs)))}`);
}

console.log(`merge on one thread; MERGE_OFF_PAGE_ABOVE = ${MERGE_OFF_PAGE_ABOVE}`);
const note = flat(prose(5_000));
report('note of 5 KB, a few edits on each side', 'text', note, flat(edited(note, 3, '甲')), flat(edited(note, 3, '乙')));

const third = Math.floor(MERGE_OFF_PAGE_ABOVE / 3);
const atLimit = flat(prose(third));
report('text at the limit, a few edits on each side', 'text', atLimit, flat(edited(atLimit, 3, '甲')), flat(edited(atLimit, 3, '乙')));
report('text at the limit, every line edited on both sides', 'text', atLimit, flat(edited(atLimit, third / 60, '甲')), flat(edited(atLimit, third / 60, '乙')));
const rewritten = atLimit.slice(0, third / 3) + prose(third / 3) + atLimit.slice((2 * third) / 3);
report('text at the limit, a third rewritten, edits on the other side', 'text', atLimit, flat(rewritten), flat(edited(atLimit, 20, '乙')));

const task = (i, title) => ({ id: `t${i}`, parentId: null, title, description: '', link: '', createdAt: '2025-01-01T00:00:00.000Z', completedAt: null });
const list = (titles) => JSON.stringify({ version: 1, tasks: titles.map((title, i) => task(i, title)) });
const titles = Array.from({ length: Math.floor(third / 150) }, () => prose(30).replace(/\n/g, ' '));
report('task list at the limit, every title edited on both sides', 'todo', list(titles), list(titles.map((t) => `${t}甲`)), list(titles.map((t) => `乙${t}`)));

/** A workbook of 20 columns, with as many rows as keep three of its texts within the limit. */
const workbook = (rows, value) => {
  const cellData = {};
  for (let r = 0; r < rows; r++) {
    cellData[r] = {};
    for (let c = 0; c < 20; c++) cellData[r][c] = { v: value(r, c) };
  }
  return JSON.stringify({ id: 'wb', name: '表', sheetOrder: ['s1'], sheets: { s1: { id: 's1', name: '表1', rowCount: Math.max(rows, 100), columnCount: 20, cellData } } });
};
const rows = Math.max(1, Math.floor((100 * third) / workbook(100, (r, c) => r * 100 + c).length));
const sheets = [(r, c) => r * 100 + c, (r, c) => ((r + c) % 2 ? `甲${r}` : r * 100 + c), (r, c) => ((r + c) % 2 ? r * 100 + c : `乙${c}`)].map((value) => workbook(rows, value));
report(`workbook at the limit (${rows * 20} cells), every cell edited on one side`, 'spreadsheet', ...sheets);

const big = flat(prose(5 * 1024 * 1024));
report('text of 5 MB (in the worker), a few edits on each side', 'text', big, flat(edited(big, 3, '甲')), flat(edited(big, 3, '乙')));
