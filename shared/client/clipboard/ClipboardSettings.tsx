import { useId } from 'react';
import { formatShortDateTime } from '../ui/formatTime';
import { SettingsCard } from '../ui/SettingsCard';
import { useStore } from '../ui/useStore';
import type { ClipboardModel, ClipboardState } from './clipboardModel';
import './clipboard.css';

/** The last message, else when the item on offer was made, else that there is none. */
export function clipboardStatusText(state: ClipboardState): string {
  if (state.clipboardStatus) return state.clipboardStatus;
  if (state.latestClipboardItem) return `最近一次同步：${formatShortDateTime(state.latestClipboardItem.createdAt)}`;
  return '暂无可用的同步内容';
}

export interface ClipboardSettingsApp {
  readonly clipboard: ClipboardModel;
}

/** The Settings page's cross-device clipboard section: the automatic switch and the manual card. */
export function ClipboardSettings({ app }: { app: ClipboardSettingsApp }) {
  const state = useStore(app.clipboard.store);
  const clipboard = app.clipboard;
  const id = useId();
  return (
    <>
      <h2 className="settings-section-heading">跨设备剪贴板</h2>
      <SettingsCard
        title="自动同步纯文本"
        description="默认关闭。开启后，在这台电脑复制的纯文本会上传至账号，并自动写入其他已开启的电脑剪贴板。请勿复制密码、验证码等敏感内容。"
        on={state.clipboardAutoEnabled}
        onToggle={() => clipboard.toggleClipboardAuto()}
      />
      <section className="settings-card clipboard-settings-card" aria-labelledby={`${id}-title`}>
        <div className="settings-card-text">
          <h3 id={`${id}-title`}>手动同步</h3>
          <p>仅同步纯文本，最多 32 KB。服务器只保留当前账号最新一条，5 分钟后删除。</p>
          <div className="clipboard-actions">
            <button type="button" disabled={state.clipboardBusy} onClick={() => void clipboard.sendClipboard()}>
              发送当前剪贴板
            </button>
            <button
              type="button"
              disabled={state.clipboardBusy || !state.latestClipboardItem}
              onClick={() => void clipboard.copyLatestToClipboard()}
            >
              复制到本机剪贴板
            </button>
          </div>
          <p className="clipboard-status" role="status" aria-live="polite">
            {clipboardStatusText(state)}
          </p>
        </div>
      </section>
    </>
  );
}
