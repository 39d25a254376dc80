// Find and replace inside a text editor: the editor's own search, with a bar of our own in Simplified
// Chinese. The editor draws only the lines in view, so neither the browser's find nor the desktop web
// view's (which is off) can see the rest; this search works on the whole text and marks the matches drawn.
import {
  closeSearchPanel,
  findNext,
  findPrevious,
  getSearchQuery,
  openSearchPanel,
  replaceAll,
  replaceNext,
  search,
  type SearchQuery,
  setSearchQuery,
} from '@codemirror/search';
import type { Extension } from '@codemirror/state';
import { keymap, runScopeHandlers, type Command, type EditorView, type KeyBinding, type Panel, type ViewUpdate } from '@codemirror/view';
import { RECOUNT_AFTER_MS } from './findCommands';
import { matchCountText, matchPosition, searchQueryOf } from './textFind';
import './findBar.css';

/** Opens the bar with the replace row shown. */
const openReplace: Command = (view) => {
  openSearchPanel(view);
  const bar = FindBar.of(view);
  bar?.showReplace(true);
  return true;
};

/**
 * The keys of finding and nothing else: the library's own key map also selects the next occurrence, every
 * occurrence and goes to a line, which a plain text field does not do.
 */
export const findKeys: readonly KeyBinding[] = [
  { key: 'Mod-f', run: openSearchPanel, scope: 'editor search-panel', preventDefault: true },
  { key: 'Mod-h', run: openReplace, scope: 'editor search-panel', preventDefault: true },
  { key: 'F3', run: findNext, shift: findPrevious, scope: 'editor search-panel', preventDefault: true },
  { key: 'Escape', run: closeSearchPanel, scope: 'editor search-panel' },
];

function button(label: string, className: string, run: () => void): HTMLButtonElement {
  const element = document.createElement('button');
  element.type = 'button';
  element.className = className;
  element.textContent = label;
  element.addEventListener('click', run);
  return element;
}

function toggle(label: string, className: string, on: boolean, run: () => void): HTMLButtonElement {
  const element = button(label, `cm-find-toggle ${className}`, run);
  element.setAttribute('aria-pressed', String(on));
  element.title = label;
  return element;
}

function field(placeholder: string, className: string): HTMLInputElement {
  const input = document.createElement('input');
  input.className = `cm-find-field ${className}`;
  input.placeholder = placeholder;
  input.setAttribute('aria-label', placeholder);
  input.spellcheck = false;
  input.autocomplete = 'off';
  return input;
}

const bars = new WeakMap<EditorView, FindBar>();

/** Up to this length a change of the text is counted again once typing pauses. */
const RECOUNT_EDITS_UP_TO = 500_000;

/** The bar above the text: the query and its options, the count, and the replace row when asked for. */
class FindBar implements Panel {
  readonly dom: HTMLElement;
  readonly top = true;
  private query: SearchQuery;
  private readonly find = field('查找', 'cm-find-query');
  private readonly replace = field('替换', 'cm-find-replacement');
  private readonly count = document.createElement('span');
  private readonly replaceRow = document.createElement('div');
  private readonly replaceToggle: HTMLButtonElement;
  private readonly caseToggle: HTMLButtonElement;
  private readonly regexpToggle: HTMLButtonElement;
  private readonly wordToggle: HTMLButtonElement;
  private recount: ReturnType<typeof setTimeout> | null = null;

  static of(view: EditorView): FindBar | undefined {
    return bars.get(view);
  }

  constructor(private readonly view: EditorView) {
    bars.set(view, this);
    this.query = getSearchQuery(view.state);
    this.find.value = this.query.search;
    this.find.setAttribute('main-field', 'true');
    this.replace.value = this.query.replace;
    this.count.className = 'cm-find-count';
    this.count.setAttribute('aria-live', 'polite');
    this.find.addEventListener('input', () => this.commit());
    this.replace.addEventListener('input', () => this.commit());
    this.caseToggle = toggle('区分大小写', 'cm-find-case', this.query.caseSensitive, () => this.flip('caseSensitive'));
    this.regexpToggle = toggle('正则表达式', 'cm-find-regexp', this.query.regexp, () => this.flip('regexp'));
    this.wordToggle = toggle('整词', 'cm-find-word', this.query.wholeWord, () => this.flip('wholeWord'));
    this.replaceToggle = toggle('替换', 'cm-find-replace-toggle', false, () => this.showReplace(this.replaceRow.hidden));

    const findRow = document.createElement('div');
    findRow.className = 'cm-find-row';
    findRow.append(
      this.find,
      this.count,
      button('上一个', 'cm-find-previous', () => findPrevious(view)),
      button('下一个', 'cm-find-next', () => findNext(view)),
      this.caseToggle,
      this.regexpToggle,
      this.wordToggle,
      this.replaceToggle,
      button('关闭', 'cm-find-close', () => closeSearchPanel(view)),
    );
    this.replaceRow.className = 'cm-find-row cm-find-replace-row';
    this.replaceRow.hidden = true;
    this.replaceRow.append(
      this.replace,
      button('替换', 'cm-find-replace-one', () => replaceNext(view)),
      button('全部替换', 'cm-find-replace-all', () => replaceAll(view)),
    );
    this.dom = document.createElement('div');
    this.dom.className = 'cm-find-bar';
    this.dom.setAttribute('role', 'search');
    this.dom.append(findRow, this.replaceRow);
    this.dom.addEventListener('keydown', (event) => this.keydown(event));
    this.scheduleCount();
  }

  showReplace(shown: boolean): void {
    this.replaceRow.hidden = !shown;
    this.replaceToggle.setAttribute('aria-pressed', String(shown));
    if (shown && this.find.value !== '') this.replace.focus();
  }

  mount(): void {
    this.find.focus();
    this.find.select();
  }

  destroy(): void {
    if (this.recount !== null) clearTimeout(this.recount);
    bars.delete(this.view);
  }

  update(update: ViewUpdate): void {
    let queried = false;
    for (const transaction of update.transactions) {
      for (const effect of transaction.effects) {
        if (!effect.is(setSearchQuery)) continue;
        queried = true;
        if (!effect.value.eq(this.query)) this.take(effect.value);
      }
    }
    // In a long text a count after each pause in typing would hold the page for a second or more: the count
    // goes blank while the text changes and comes back with the next step or query.
    if (update.docChanged && !queried && update.state.doc.length > RECOUNT_EDITS_UP_TO) {
      if (this.recount !== null) clearTimeout(this.recount);
      this.recount = null;
      this.count.textContent = '';
    } else if (queried || update.docChanged || update.selectionSet) {
      this.scheduleCount();
    }
  }

  private take(query: SearchQuery): void {
    this.query = query;
    this.find.value = query.search;
    this.replace.value = query.replace;
    this.caseToggle.setAttribute('aria-pressed', String(query.caseSensitive));
    this.regexpToggle.setAttribute('aria-pressed', String(query.regexp));
    this.wordToggle.setAttribute('aria-pressed', String(query.wholeWord));
  }

  private flip(option: 'caseSensitive' | 'regexp' | 'wholeWord'): void {
    this.commit({ [option]: !this.query[option] });
  }

  private commit(options: Partial<Record<'caseSensitive' | 'regexp' | 'wholeWord', boolean>> = {}): void {
    const query = searchQueryOf({
      search: this.find.value,
      replace: this.replace.value,
      caseSensitive: options.caseSensitive ?? this.query.caseSensitive,
      regexp: options.regexp ?? this.query.regexp,
      wholeWord: options.wholeWord ?? this.query.wholeWord,
    });
    if (query.eq(this.query)) return;
    this.take(query);
    this.view.dispatch({ effects: setSearchQuery.of(query) });
  }

  private keydown(event: KeyboardEvent): void {
    if (runScopeHandlers(this.view, event, 'search-panel')) {
      event.preventDefault();
    } else if (event.key === 'Enter' && event.target === this.find) {
      event.preventDefault();
      (event.shiftKey ? findPrevious : findNext)(this.view);
    } else if (event.key === 'Enter' && event.target === this.replace) {
      event.preventDefault();
      replaceNext(this.view);
    }
    // A step taken from the query leaves it selected, so that a new one can be typed over it.
    if (event.defaultPrevented && event.target === this.find) this.find.select();
  }

  // Counting walks the whole text, so it waits until typing pauses.
  private scheduleCount(): void {
    if (this.recount !== null) clearTimeout(this.recount);
    this.recount = setTimeout(() => {
      this.recount = null;
      this.count.textContent = this.find.value === '' ? '' : matchCountText(matchPosition(this.view.state, getSearchQuery(this.view.state), this.view.state.selection.main));
    }, RECOUNT_AFTER_MS);
  }
}

/** Find and replace for a text editor: the bar, its keys, the matches marked in the lines drawn. */
export function findAndReplace(): Extension {
  return [
    search({ top: true, literal: true, createPanel: (view) => new FindBar(view) }),
    keymap.of(findKeys),
  ];
}
