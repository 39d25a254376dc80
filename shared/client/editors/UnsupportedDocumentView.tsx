import { PRODUCT_WEBSITE } from '../service/config';
import type { NativeBridge } from '../service/nativeBridge';
import { newerFormatLabel } from './documentTypes';

/**
 * Stands in place of an editor for a type written by a newer client. Nothing here can change the document,
 * so its content stays exactly as received.
 */
export function UnsupportedDocumentView({
  title,
  type,
  bridge,
  onBack,
  reload = () => window.location.reload(),
}: {
  title: string;
  type: string;
  bridge: NativeBridge;
  onBack: () => void;
  reload?: () => void;
}) {
  const inShell = bridge.isInsideShell();
  return (
    <div className="unsupported-document-view">
      <button type="button" className="mobile-back unsupported-mobile-back" aria-label="返回文档列表" onClick={onBack}>
        ‹
      </button>
      <section className="unsupported-document-card" role="alert">
        <div className="unsupported-document-icon" aria-hidden="true">
          ↥
        </div>
        <span className="unsupported-document-tag">{newerFormatLabel(type)}</span>
        <h2>当前版本暂不支持此文档</h2>
        <p>“{title}”使用了较新的文档格式，为避免内容损坏，本版本不会打开编辑器。</p>
        <button
          type="button"
          className="unsupported-document-action"
          onClick={() => (inShell ? bridge.openExternal(PRODUCT_WEBSITE).catch(() => undefined) : reload())}
        >
          {inShell ? '前往官网下载新版 ↗' : '刷新页面后再使用'}
        </button>
        <small>
          {inShell ? '安装最新版后，请重新打开这篇文档。' : 'H5 会在刷新后加载最新版本；如果仍然提示，请稍后再试。'}
        </small>
      </section>
    </div>
  );
}
