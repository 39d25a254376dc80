import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent, type RefObject } from 'react';
import { useStore } from '../ui/useStore';
import { findCommandOf, type TextRange } from './findCommands';
import { textBoxes, type TextBox } from './textareaGeometry';
import type { TextareaFind } from './textareaFind';
import './findBar.css';

function Toggle({ label, className, on, onClick }: { label: string; className: string; on: boolean; onClick: () => void }) {
  return (
    <button type="button" className={`cm-find-toggle ${className}`} aria-pressed={on} title={label} onClick={onClick}>
      {label}
    </button>
  );
}

/** The find bar above a text field: the plain text editor's bar, its texts, keys and look. */
export function TextareaFindBar({ find }: { find: TextareaFind }) {
  const { open, replaceShown, options, count, focus } = useStore(find.store);
  const query = useRef<HTMLInputElement>(null);
  const replacement = useRef<HTMLInputElement>(null);

  useLayoutEffect(() => {
    if (!open) return;
    const field = focus.field === 'replacement' ? replacement.current : query.current;
    field?.focus();
    if (focus.field === 'query') field?.select();
  }, [open, focus]);

  if (!open) return null;

  // A step taken from the query leaves it selected, so a new one can be typed over it.
  const queryOver = () => {
    if (document.activeElement === query.current) query.current?.select();
  };

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    // A key that ends a composition belongs to the input method.
    if (event.nativeEvent.isComposing) return;
    const command = findCommandOf(event);
    if (command) {
      if (find.command(command)) event.preventDefault();
      if (command === 'next' || command === 'previous') queryOver();
    } else if (event.key === 'Enter' && event.target === query.current) {
      event.preventDefault();
      find.step(!event.shiftKey);
      queryOver();
    } else if (event.key === 'Enter' && event.target === replacement.current) {
      event.preventDefault();
      find.replaceOne();
    }
  };

  return (
    <div className="markdown-find-panel">
      <div className="cm-find-bar" role="search" onKeyDown={onKeyDown}>
        <div className="cm-find-row">
          <input
            ref={query}
            className="cm-find-field cm-find-query"
            placeholder="查找"
            aria-label="查找"
            spellCheck={false}
            autoComplete="off"
            value={options.search}
            onChange={(event) => find.setOptions({ search: event.target.value })}
          />
          <span className="cm-find-count" aria-live="polite">
            {count}
          </span>
          <button type="button" className="cm-find-previous" onClick={() => find.step(false)}>
            上一个
          </button>
          <button type="button" className="cm-find-next" onClick={() => find.step(true)}>
            下一个
          </button>
          <Toggle label="区分大小写" className="cm-find-case" on={options.caseSensitive} onClick={() => find.setOptions({ caseSensitive: !options.caseSensitive })} />
          <Toggle label="正则表达式" className="cm-find-regexp" on={options.regexp} onClick={() => find.setOptions({ regexp: !options.regexp })} />
          <Toggle label="整词" className="cm-find-word" on={options.wholeWord} onClick={() => find.setOptions({ wholeWord: !options.wholeWord })} />
          <Toggle label="替换" className="cm-find-replace-toggle" on={replaceShown} onClick={() => find.showReplace(!replaceShown)} />
          <button type="button" className="cm-find-close" onClick={() => find.close()}>
            关闭
          </button>
        </div>
        <div className="cm-find-row cm-find-replace-row" hidden={!replaceShown}>
          <input
            ref={replacement}
            className="cm-find-field cm-find-replacement"
            placeholder="替换"
            aria-label="替换"
            spellCheck={false}
            autoComplete="off"
            value={options.replace}
            onChange={(event) => find.setOptions({ replace: event.target.value })}
          />
          <button type="button" className="cm-find-replace-one" onClick={() => find.replaceOne()}>
            替换
          </button>
          <button type="button" className="cm-find-replace-all" onClick={() => find.replaceAll()}>
            全部替换
          </button>
        </div>
      </div>
    </div>
  );
}

/**
 * The match the bar selected, marked over the field while the focus is in the bar (a field draws its
 * selection only while it has the focus; the style hides the mark then). It follows the field's scrolling
 * and is measured again when the field's size changes its lines.
 */
export function FindMatchMark({ field, range }: { field: RefObject<HTMLTextAreaElement | null>; range: TextRange }) {
  const [drawn, setDrawn] = useState<{ boxes: readonly TextBox[]; frame: { left: number; top: number; width: number; height: number } } | null>(null);
  const [scrolled, setScrolled] = useState(0);

  useEffect(() => {
    const element = field.current;
    if (!element) return;
    const measure = () => {
      setDrawn({
        boxes: textBoxes(element, range.from, range.to),
        frame: { left: element.offsetLeft + element.clientLeft, top: element.offsetTop + element.clientTop, width: element.clientWidth, height: element.clientHeight },
      });
      setScrolled(element.scrollTop);
    };
    measure();
    const onScroll = () => setScrolled(element.scrollTop);
    element.addEventListener('scroll', onScroll);
    const resized = typeof ResizeObserver === 'function' ? new ResizeObserver(measure) : null;
    resized?.observe(element);
    return () => {
      element.removeEventListener('scroll', onScroll);
      resized?.disconnect();
    };
  }, [field, range]);

  if (!drawn || drawn.boxes.length === 0) return null;
  return (
    <div className="markdown-find-mark" aria-hidden="true" style={drawn.frame}>
      {drawn.boxes.map((box, index) => (
        <span key={index} style={{ top: box.top - scrolled, left: box.left, width: Math.max(box.width, 2), height: box.height }} />
      ))}
    </div>
  );
}
