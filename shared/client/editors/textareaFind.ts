// Find and replace in a plain text field (the Markdown source): the query, its options and the bar's state,
// with the same search, keys and count as the plain text editor's bar. The field draws no highlight of its
// own, so a match is shown by selecting it; while the focus is in the bar, where the field draws no
// selection, the match selected is marked over the field.
import type { Timers, TimerId } from '../service/environment';
import { Store } from '../service/store';
import { lazyModule, type LazyModule } from '../ui/lazyModule';
import { NO_QUERY, RECOUNT_AFTER_MS, selectionQuery, type FindCommand, type FindOptions, type TextRange } from './findCommands';
import type { SourceEdit } from './markdownEditing';

/** The search itself, fetched with the plain text editor's code. */
export type FindEngine = typeof import('./textFind');

/** The search, fetched the first time a bar needs it (or a moment after start-up, with the text editors). */
export const textSearch = lazyModule<FindEngine>(() => import('./textFind'));

/** The text field as the bar works on it. */
export interface FindSurface {
  /** The text as the field holds it, with "\n" line breaks. */
  text(): string;
  selection(): TextRange;
  /** Selects the range and scrolls it into view. */
  select(range: TextRange): void;
  /** Replaces the text as typing would: reported as an edit and undone with the field's undo. */
  edit(edit: SourceEdit): void;
  /** Whether the field has the focus, and so draws its selection. */
  focused(): boolean;
  focus(): void;
}

export interface TextareaFindState {
  readonly open: boolean;
  readonly replaceShown: boolean;
  /** Kept when the bar closes, so F3 goes on with the same query. */
  readonly options: FindOptions;
  /** "第 3 / 12 个", "共 12 个", "无结果", or nothing while the query is empty or being counted the first time. */
  readonly count: string;
  /** The match the bar selected, to be marked while the field does not draw its selection. */
  readonly marked: TextRange | null;
  /** Which of the bar's fields takes the focus, asked anew with every number. */
  readonly focus: { readonly field: 'query' | 'replacement'; readonly request: number };
}

export class TextareaFind {
  readonly store = new Store<TextareaFindState>({
    open: false,
    replaceShown: false,
    options: NO_QUERY,
    count: '',
    marked: null,
    focus: { field: 'query', request: 0 },
  });
  private recount: TimerId | null = null;

  constructor(
    private readonly surface: FindSurface,
    private readonly engine: LazyModule<FindEngine>,
    private readonly timers: Timers,
  ) {}

  get state(): TextareaFindState {
    return this.store.get();
  }

  /** Runs what a find key asks for; false for a key that is not this bar's to take (Escape while it is closed). */
  command(command: FindCommand): boolean {
    switch (command) {
      case 'find':
      case 'replace':
        this.open(command === 'replace');
        return true;
      case 'next':
      case 'previous':
        // With no query yet, F3 opens the bar to ask for one.
        if (this.state.options.search === '') this.open(false);
        else this.step(command === 'next');
        return true;
      case 'close':
        if (!this.state.open) return false;
        this.close();
        return true;
    }
  }

  /** Opens the bar (or brings the focus back to it) with the query focused; text selected in the field becomes the query. */
  open(replace: boolean): void {
    const { options, open, replaceShown, focus } = this.state;
    const seed = this.surface.focused() ? selectionQuery(this.surface.text(), this.surface.selection()) : null;
    const shown = replace || (open && replaceShown);
    this.store.update({
      open: true,
      replaceShown: shown,
      options: seed === null ? options : { ...options, search: seed },
      focus: { field: replace && (seed ?? options.search) !== '' ? 'replacement' : 'query', request: focus.request + 1 },
    });
    this.scheduleCount();
  }

  close(): void {
    this.cancelCount();
    this.store.update({ open: false, marked: null });
    this.surface.focus();
  }

  showReplace(shown: boolean): void {
    const { options, focus } = this.state;
    this.store.update({ replaceShown: shown, focus: shown && options.search !== '' ? { field: 'replacement', request: focus.request + 1 } : focus });
  }

  setOptions(patch: Partial<FindOptions>): void {
    this.store.update({ options: { ...this.state.options, ...patch } });
    this.scheduleCount();
  }

  /** Selects the next match after the selection (or the one before it), going round at the ends. */
  step(forward: boolean): void {
    this.withEngine((engine) => {
      const query = engine.searchQueryOf(this.state.options);
      const doc = engine.docOf(this.surface.text());
      const selection = this.surface.selection();
      const match = forward ? engine.nextMatch(doc, query, selection) : engine.previousMatch(doc, query, selection);
      if (match) this.show(match);
    });
  }

  /** "替换": replaces the selected match and selects the next one, or first selects the next match to replace. */
  replaceOne(): void {
    this.withEngine((engine) => {
      const step = engine.replaceNext(this.surface.text(), engine.searchQueryOf(this.state.options), this.surface.selection());
      if (!step) return;
      if ('select' in step) {
        this.show(step.select);
        return;
      }
      this.surface.edit(step.edit);
      this.show({ from: step.edit.selectionStart, to: step.edit.selectionEnd });
    });
  }

  /** "全部替换": every match replaced, as one edit. */
  replaceAll(): void {
    this.withEngine((engine) => {
      const edit = engine.replaceAll(this.surface.text(), engine.searchQueryOf(this.state.options), this.surface.selection());
      if (edit) this.surface.edit(edit);
    });
  }

  /** The text changed (typed, replaced, or from another device): the mark no longer stands where it was. */
  textChanged(): void {
    this.store.update({ marked: null });
    if (this.state.open) this.scheduleCount();
  }

  /** The selection moved, which changes which match the count calls current. */
  selectionChanged(): void {
    if (this.state.open) this.scheduleCount();
  }

  dispose(): void {
    this.cancelCount();
  }

  private show(match: TextRange): void {
    this.surface.select(match);
    this.store.update({ marked: match });
    this.scheduleCount();
  }

  // The search arrives with the plain text editor's code, fetched a moment after start-up; until then a
  // command waits for it.
  private withEngine(run: (engine: FindEngine) => void): void {
    const engine = this.engine.current();
    if (engine) {
      run(engine);
      return;
    }
    this.engine.load().then(run, (error: unknown) => console.error('Failed to load the search', error));
  }

  private cancelCount(): void {
    if (this.recount !== null) this.timers.clearTimeout(this.recount);
    this.recount = null;
  }

  // Counting walks the whole text, so it waits until typing pauses.
  private scheduleCount(): void {
    this.cancelCount();
    this.recount = this.timers.setTimeout(() => {
      this.recount = null;
      this.withEngine((engine) => {
        const { options, open } = this.state;
        if (!open) return;
        const query = engine.searchQueryOf(options);
        const position = engine.matchPosition(engine.docOf(this.surface.text()), query, this.surface.selection());
        this.store.update({ count: options.search === '' ? '' : engine.matchCountText(position) });
      });
    }, RECOUNT_AFTER_MS);
  }
}
