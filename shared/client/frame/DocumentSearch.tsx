import { useEffect, useMemo, useRef, useState, type KeyboardEvent as ReactKeyboardEvent, type ReactNode } from 'react';
import type { ListedDocument } from '../documents/documentList';
import { isSearching, type SearchResults } from '../documents/documentSearch';
import type { SearchMatch } from '../documents/searchIndex';
import { useStoreSelector } from '../ui/useStore';
import type { App, AppEnvironment } from './app';
import './documentSearch.css';

/** Results drawn at once; more follow as the list is scrolled or walked with the keys. */
export const RESULTS_PAGE = 40;
const NARROW_QUERY = '(max-width: 650px)';
const RESULTS_ID = 'document-search-results';

/** The matching documents in the list's order, each with its match. */
export function searchRows(documents: readonly ListedDocument[], results: SearchResults | null): Array<readonly [ListedDocument, SearchMatch]> {
  if (!results) return [];
  const rows: Array<readonly [ListedDocument, SearchMatch]> = [];
  for (const document of documents) {
    const match = results.matches.get(document.id);
    if (match) rows.push([document, match]);
  }
  return rows;
}

function searchField(): HTMLInputElement | null {
  return document.querySelector<HTMLInputElement>('input.document-search');
}

/** Focuses the field once it is drawn: after the sidebar it sits in has been brought back, a frame or more later. */
function focusWhenShown(tries = 20): void {
  const field = searchField();
  if (field) {
    field.focus();
    if (document.activeElement === field) {
      field.select();
      return;
    }
  }
  if (tries > 0) setTimeout(() => focusWhenShown(tries - 1), 16);
}

/** The search field: filters the list as the user types; Ctrl+K or Ctrl+Shift+F reaches it from anywhere. */
export type DocumentSearchApp = Pick<App, 'documents' | 'editing' | 'frame' | 'search'> & { readonly env: Pick<AppEnvironment, 'viewport'> };

export function DocumentSearchField({ app }: { app: DocumentSearchApp }) {
  const query = useStoreSelector(app.search.store, (s) => s.query);
  // The results' box stands only while a query's results are drawn: at other times the field names no box.
  const hasResults = useStoreSelector(app.search.store, (s) => isSearching(s) && s.results !== null);
  const documentsLoading = useStoreSelector(app.documents.store, (s) => s.documentsLoading);
  const resultsShown = hasResults && !documentsLoading;

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      // A key an editor has taken for itself (the Markdown link on Ctrl+K) stays the editor's.
      if (event.defaultPrevented || event.altKey || !(event.ctrlKey || event.metaKey)) return;
      const key = event.key.toLowerCase();
      if (!((key === 'k' && !event.shiftKey) || (key === 'f' && event.shiftKey))) return;
      event.preventDefault();
      const narrow = app.env.viewport.matches(NARROW_QUERY);
      if (narrow && app.frame.state.mobileEditorOpen) app.frame.backToList();
      if (!narrow && app.frame.state.sidebarCollapsed) app.frame.toggleSidebar();
      focusWhenShown();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [app]);

  const onKeyDown = (event: ReactKeyboardEvent<HTMLInputElement>) => {
    if (event.key === 'Escape' && query) {
      event.preventDefault();
      event.stopPropagation();
      app.search.setQuery('');
    } else if (event.key === 'ArrowDown') {
      const first = document.querySelector<HTMLElement>(`#${RESULTS_ID} .document-row`);
      if (!first) return;
      event.preventDefault();
      first.focus();
    } else if (event.key === 'Enter') {
      const [first] = searchRows(app.documents.state.documents, app.search.state.results);
      if (!first) return;
      event.preventDefault();
      app.editing.openDocument(first[0]);
    }
  };

  return (
    <div className="document-search-box" role="search">
      <SearchIcon />
      <input
        className="document-search"
        type="search"
        placeholder="搜索文档"
        aria-label="搜索文档"
        aria-controls={resultsShown ? RESULTS_ID : undefined}
        aria-keyshortcuts="Control+K Control+Shift+F"
        autoComplete="off"
        spellCheck={false}
        enterKeyHint="search"
        value={query}
        onChange={(event) => app.search.setQuery(event.target.value)}
        onKeyDown={onKeyDown}
      />
      {query && (
        <button
          type="button"
          className="document-search-clear"
          aria-label="清除搜索"
          title="清除搜索"
          onClick={() => {
            app.search.setQuery('');
            searchField()?.focus();
          }}
        >
          ×
        </button>
      )}
    </div>
  );
}

/**
 * The matching documents in place of the list, drawn by `row` as the list draws them. ↓ and ↑ walk them,
 * ↑ from the first goes back to the field, Escape clears the query.
 */
export function DocumentSearchResults({ app, row }: { app: DocumentSearchApp; row: (document: ListedDocument, match: SearchMatch) => ReactNode }) {
  const results = useStoreSelector(app.search.store, (s) => s.results);
  const documents = useStoreSelector(app.documents.drawn, (s) => s.documents);
  const rows = useMemo(() => searchRows(documents, results), [documents, results]);
  // How many rows are drawn, for the query they were drawn for: a new query starts with one page again.
  const [drawn, setDrawn] = useState({ query: '', count: RESULTS_PAGE });
  const shown = drawn.query === results?.query ? drawn.count : RESULTS_PAGE;
  const showMore = () => setDrawn({ query: results?.query ?? '', count: shown + RESULTS_PAGE });
  const box = useRef<HTMLDivElement>(null);
  const more = useRef<HTMLDivElement>(null);
  const focusIndex = useRef<number | null>(null);

  useEffect(() => {
    const index = focusIndex.current;
    focusIndex.current = null;
    if (index !== null) box.current?.querySelectorAll<HTMLElement>('.document-row')[index]?.focus();
  });

  useEffect(() => {
    const sentinel = more.current;
    if (!sentinel || typeof IntersectionObserver !== 'function') return;
    const observer = new IntersectionObserver((entries) => {
      if (entries.some((entry) => entry.isIntersecting)) showMore();
    });
    observer.observe(sentinel);
    return () => observer.disconnect();
  });

  if (!results) return null;

  const onKeyDown = (event: ReactKeyboardEvent<HTMLDivElement>) => {
    const all = [...(box.current?.querySelectorAll<HTMLElement>('.document-row') ?? [])];
    const at = all.indexOf(document.activeElement as HTMLElement);
    if (event.key === 'Escape') {
      event.preventDefault();
      app.search.setQuery('');
      searchField()?.focus();
    } else if (event.key === 'ArrowDown' && at !== -1) {
      event.preventDefault();
      if (at + 1 < all.length) all[at + 1]!.focus();
      else if (rows.length > shown) {
        focusIndex.current = at + 1;
        showMore();
      }
    } else if (event.key === 'ArrowUp' && at !== -1) {
      event.preventDefault();
      if (at > 0) all[at - 1]!.focus();
      else searchField()?.focus();
    }
  };

  return (
    <div id={RESULTS_ID} className="document-search-results" data-query={results.query} ref={box} onKeyDown={onKeyDown}>
      {rows.length === 0 ? (
        <p className="empty">没有找到匹配的文档</p>
      ) : (
        rows.slice(0, shown).map(([document, match]) => row(document, match))
      )}
      {rows.length > shown && <div className="document-search-more" ref={more} aria-hidden="true" />}
    </div>
  );
}

function SearchIcon() {
  return (
    <svg className="document-search-icon" viewBox="0 0 24 24" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth={1.8} strokeLinecap="round">
      <circle cx="11" cy="11" r="6.5" />
      <path d="M16 16l4 4" />
    </svg>
  );
}
