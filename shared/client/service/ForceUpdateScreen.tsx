import { useStore } from '../ui/useStore';
import { VERSION } from './config';
import type { UpdateModel } from './updatePolicy';

/** Fills the window while an update is required; it has no way out but a later record. */
export function ForceUpdateScreen({ update }: { update: UpdateModel }) {
  const { record } = useStore(update.store);
  if (!record) return null;
  return (
    <div className="force-update-screen">
      <section className="force-update-card" aria-labelledby="force-update-title">
        <img className="force-update-mark" src="/logo.svg" alt="Corvelle" />
        <strong className="force-update-version">版本 {record.latestVersion}</strong>
        <h1 id="force-update-title" className="force-update-title">
          {record.title}
        </h1>
        <p className="force-update-message">{record.message}</p>
        {record.releaseNotes.length > 0 && (
          <ul className="force-update-notes">
            {record.releaseNotes.map((note, index) => (
              <li key={index}>{note}</li>
            ))}
          </ul>
        )}
        <button type="button" className="force-update-button" onClick={() => update.openDownload()}>
          升级到最新版本 ↗
        </button>
        <small className="force-update-current">当前版本 {VERSION} · 为避免数据不兼容，升级前暂不能继续使用。</small>
      </section>
    </div>
  );
}
