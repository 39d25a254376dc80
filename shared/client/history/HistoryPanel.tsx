import './history.css';
import { memo, useMemo } from 'react';
import type { EditingSessionModel } from '../documents/editingSession';
import type { VersionSummary } from '../service/records';
import { formatShortDateTime } from '../ui/formatTime';
import { PanelPage } from '../ui/PanelPage';
import { useStore, useStoreSelector } from '../ui/useStore';
import { foldUnchanged, type PreviewBlock } from './versionCompare';
import { DELETED_MEANWHILE, type HistoryModel, type HistoryState } from './historyModel';

/** What the history panel uses of the window's models. */
export interface HistoryPanelApp {
  readonly history: HistoryModel;
  readonly editing: Pick<EditingSessionModel, 'store'>;
  readonly frame: { closeHistory(): void; openTrash(): void };
}

/**
 * The open document's history in the editor's place: the kept versions beside the one previewed, whose
 * differences from the current text are marked. Task lists and spreadsheets compare as readable text.
 */
export function HistoryPanel({ app }: { app: HistoryPanelApp }) {
  const state = useStore(app.history.store);
  const openDocument = useStoreSelector(app.editing.store, (s) => s.openDocument);
  const contentLength = useStoreSelector(app.editing.store, (s) => s.contentDraft.length);
  const { selected, restoring, deleted } = state;
  const action =
    selected !== null && !deleted ? (
      <button type="button" className="history-restore" disabled={restoring || !state.preview} onClick={() => void app.history.restore()}>
        {restoring ? '正在恢复…' : '恢复此版本'}
      </button>
    ) : undefined;
  return (
    <PanelPage className="history-panel" title="历史版本" backLabel="返回文档" onBack={() => app.frame.closeHistory()} action={action}>
      {deleted ? (
        <div className="history-deleted" role="status">
          <p>{DELETED_MEANWHILE}。</p>
          <button type="button" onClick={() => app.frame.openTrash()}>
            打开最近删除
          </button>
        </div>
      ) : (
        <div className="history-content">
          <nav className="history-list" aria-label="版本列表">
            <button
              type="button"
              className={selected === null ? 'history-version current active' : 'history-version current'}
              aria-current={selected === null}
              onClick={() => void app.history.select(null)}
            >
              <strong>当前版本</strong>
              <small>
                {openDocument ? formatShortDateTime(openDocument.updatedAt) : ''} · {contentLength} 个字符
              </small>
            </button>
            {state.loading ? (
              <p className="history-note">正在加载历史版本…</p>
            ) : state.versions.length === 0 && !state.failure ? (
              <p className="history-note">还没有历史版本。每次保存改动，被替换的内容都会留在这里。</p>
            ) : (
              state.versions.map((version) => (
                <VersionRow
                  key={version.number}
                  version={version}
                  currentTitle={openDocument?.title ?? ''}
                  active={version.number === selected}
                  onSelect={(number) => void app.history.select(number)}
                />
              ))
            )}
          </nav>
          <section className="history-preview" aria-label="版本内容" aria-busy={state.previewLoading}>
            <Preview state={state} />
          </section>
        </div>
      )}
    </PanelPage>
  );
}

const VersionRow = memo(function VersionRow({
  version,
  currentTitle,
  active,
  onSelect,
}: {
  version: VersionSummary;
  currentTitle: string;
  active: boolean;
  onSelect: (number: number) => void;
}) {
  return (
    <button type="button" className={active ? 'history-version active' : 'history-version'} aria-current={active} onClick={() => onSelect(version.number)}>
      <strong>
        <time dateTime={version.updatedAt}>{formatShortDateTime(version.updatedAt)}</time>
      </strong>
      {version.title !== currentTitle && <span className="history-version-title">{version.title}</span>}
      <small>{version.size} 个字符</small>
    </button>
  );
});

function Preview({ state }: { state: HistoryState }) {
  const { preview, previewLoading, failure, selected } = state;
  const blocks = useMemo(() => (preview?.parts ? foldUnchanged(preview.parts) : null), [preview]);
  if (failure) return <p className="history-note history-failure">{failure}</p>;
  if (selected === null) return <p className="history-note">选择左侧的一个版本，查看它与当前内容的不同之处。</p>;
  if (previewLoading || !preview) return <p className="history-note">正在比较…</p>;
  const unchanged = blocks !== null && blocks.every((block) => block.kind === 'same');
  return (
    <>
      <p className="history-legend">
        {blocks === null ? (
          '两个版本差异过大，无法逐处比较；下面是这个版本的全文。'
        ) : unchanged ? (
          '这个版本与当前内容相同。'
        ) : (
          <>
            <ins className="diff-added">恢复后加入</ins>
            <del className="diff-removed">恢复后删去</del>
          </>
        )}
      </p>
      <pre className="history-text">{blocks === null ? preview.text : blocks.map(drawBlock)}</pre>
    </>
  );
}

function drawBlock(block: PreviewBlock, index: number) {
  switch (block.kind) {
    case 'added':
      return (
        <ins key={index} className="diff-added">
          {block.text}
        </ins>
      );
    case 'removed':
      return (
        <del key={index} className="diff-removed">
          {block.text}
        </del>
      );
    case 'folded':
      return (
        <span key={index} className="diff-folded">
          {`⋯ 未改动的 ${block.lines} 行 ⋯\n`}
        </span>
      );
    default:
      return <span key={index}>{block.text}</span>;
  }
}
