import type { MouseEvent } from 'react';
import { PRODUCT_WEBSITE, VERSION } from '../service/config';
import type { NativeBridge } from '../service/nativeBridge';
import type { App, AppEnvironment } from './app';
import { PanelPage } from '../ui/PanelPage';
import { useStoreSelector } from '../ui/useStore';
import { unreadRepliesLabel } from '../feedback/feedbackModel';
import './about.css';

/**
 * Opens the product web site in the system browser (a new tab on a plain web page). The link's own
 * navigation never runs, so the interface is never replaced by the site.
 */
export function openWebsite(event: Pick<MouseEvent, 'preventDefault'>, bridge: NativeBridge): void {
  event.preventDefault();
  let opening: Promise<void>;
  try {
    opening = bridge.openExternal(PRODUCT_WEBSITE);
  } catch (error) {
    opening = Promise.reject(error);
  }
  opening.catch((error: unknown) => console.error('Failed to open website', error));
}

export type AboutPageApp = Pick<App, 'update' | 'feedback' | 'frame'> & { readonly env: Pick<AppEnvironment, 'bridge'> };

export function AboutPage({ app }: { app: AboutPageApp }) {
  const checking = useStoreSelector(app.update.store, (s) => s.checkingUpdate);
  const record = useStoreSelector(app.update.store, (s) => s.record);
  const unread = useStoreSelector(app.feedback.store, (s) => s.unreadFeedbackCount);
  const recommended = record?.policy === 'recommended';

  return (
    <PanelPage className="about-page" title="关于" backLabel="返回编辑器" onBack={() => app.frame.closeAbout()}>
      <div className="about-content">
        <img className="about-mark" src="/logo.svg" alt="Corvelle Logo" />
        <h2 className="about-name">Corvelle</h2>
        <p className="about-version">
          版本 {VERSION}
          {checking ? ' · 正在检查更新' : ''}
        </p>
        <div className="about-actions">
          {recommended && (
            <button type="button" className="about-action about-update-action" onClick={() => app.update.openDownload()}>
              <span className="about-action-label">
                升级到最新版本 {record.latestVersion}
                <span className="notification-dot" role="img" aria-label="有新版本" />
              </span>
              <span className="about-action-mark" aria-hidden="true">
                ↗
              </span>
            </button>
          )}
          <a
            className="about-action about-primary"
            href={PRODUCT_WEBSITE}
            target="_blank"
            rel="noopener noreferrer"
            onClick={(event) => openWebsite(event, app.env.bridge)}
          >
            <span className="about-action-label">进入官网 </span>
            <span className="about-action-mark" aria-hidden="true">
              ↗
            </span>
          </a>
          <button type="button" className="about-action about-feedback-action" onClick={() => app.frame.openFeedback()}>
            <span className="about-action-label">
              意见反馈{' '}
              {unread > 0 && <span className="notification-dot" role="img" aria-label={unreadRepliesLabel(unread)} />}
            </span>
            <span className="about-action-mark" aria-hidden="true">
              ›
            </span>
          </button>
        </div>
        <p className="about-tagline">让每一段文字，自然抵达每台设备。</p>
      </div>
    </PanelPage>
  );
}
