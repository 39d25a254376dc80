import { describe, expect, it } from 'vitest';
import { externalLinkTarget, isBlankSource } from './markdownPreview';
import { renderMarkdown } from './markdownRenderer';

/** The rendered preview as a DOM, to ask what reached it. */
function preview(source: string): HTMLElement {
  const host = document.createElement('div');
  host.innerHTML = renderMarkdown(source);
  return host;
}

describe('preview rendering', () => {
  it.each([
    ['# 标题', 'h1', '标题'],
    ['**粗**', 'strong', '粗'],
    ['~~删~~', 'del', '删'],
    ['| a | b |\n|---|---|\n| 1 | 2 |', 'td', '1'],
    ['www.example.com', 'a', 'www.example.com'],
    ['```\ncode\n```', 'pre code', 'code'],
    ['> 引用', 'blockquote', '引用'],
    ['<b>raw</b> html', 'b', 'raw'],
  ])('%j renders a %s holding %j', (source, selector, text) => {
    expect(preview(source).querySelector(selector)?.textContent?.trim()).toBe(text);
  });

  it('keeps every single line break inside a paragraph as a line break', () => {
    const html = preview('one\ntwo\nthree');
    expect(html.querySelectorAll('p')).toHaveLength(1);
    expect(html.querySelectorAll('p br')).toHaveLength(2);
  });

  it('shows task list items with their checkboxes', () => {
    const boxes = preview('- [ ] open\n- [x] done').querySelectorAll<HTMLInputElement>('li input[type="checkbox"]');
    expect(Array.from(boxes, (b) => b.checked)).toEqual([false, true]);
  });

  it.each([
    ['<script>window.hacked = 1</script>ok', 'script'],
    ['<img src="x" onerror="window.hacked = 1">', '[onerror]'],
    ['<a href="javascript:alert(1)">x</a>', '[href^="javascript"]'],
    ['[x](javascript:alert(1))', '[href^="javascript"]'],
    ['<svg><circle r="4"></circle></svg>', 'svg, circle'],
    ['<math><mi>x</mi></math>', 'math, mi'],
    ['<iframe src="https://example.com"></iframe>', 'iframe'],
    ['<div onclick="window.hacked = 1">x</div>', '[onclick]'],
    ['<form action="https://example.com/x"><button>go</button></form>', 'form, [action]'],
    ['text\n\n<style>body { display: none }</style>', 'style'],
    ['<button formaction="https://example.com/x">go</button>', '[formaction]'],
  ])('%j leaves nothing matching %s', (source, selector) => {
    expect(preview(source).querySelector(selector)).toBeNull();
  });

  it('opens every link with an address in a new place without a way back, and only those', () => {
    const html = preview('[web](https://example.com) [mail](mailto:a@b.cn) <a name="anchor">no address</a>');
    const links = Array.from(html.querySelectorAll('a'), (a) => [a.getAttribute('href'), a.getAttribute('target'), a.getAttribute('rel')]);
    expect(links).toEqual([
      ['https://example.com', '_blank', 'noopener noreferrer'],
      ['mailto:a@b.cn', '_blank', 'noopener noreferrer'],
      [null, null, null],
    ]);
  });

  it('leaves the library shared: a plain DOMPurify user gets no link attributes', async () => {
    const { default: DOMPurify } = await import('dompurify');
    renderMarkdown('[x](https://example.com)');
    expect(DOMPurify.sanitize('<a href="https://example.com">x</a>')).not.toContain('target');
  });

  it.each([
    ['', true],
    ['  \n\t\n ', true],
    ['\u3000', true],
    [' a ', false],
  ])('%j is blank: %s', (source, blank) => {
    expect(isBlankSource(source)).toBe(blank);
  });
});

describe('links the editor opens itself', () => {
  const page = 'http://127.0.0.1:8787/index.html';
  it.each([
    ['https://example.com/a?b=1', 'https://example.com/a?b=1'],
    ['HTTP://Example.com', 'http://example.com/'],
    ['/docs', 'http://127.0.0.1:8787/docs'],
    ['#part', 'http://127.0.0.1:8787/index.html#part'],
    ['mailto:a@b.cn', null],
    ['tel:10086', null],
    ['ftp://example.com', null],
    ['http://[broken', null],
  ])('%j → %j', (href, expected) => {
    expect(externalLinkTarget(href, page)).toBe(expected);
  });

  it('resolves against the desktop page, whose own addresses are not web addresses', () => {
    expect(externalLinkTarget('/docs', 'quillet://localhost/index.html')).toBeNull();
    expect(externalLinkTarget('https://example.com', 'quillet://localhost/index.html')).toBe('https://example.com/');
  });
});
