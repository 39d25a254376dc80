import type { App } from './app';
import { ClipboardSettings, type ClipboardSettingsApp } from '../clipboard/ClipboardSettings';
import { PanelPage } from '../ui/PanelPage';
import { SettingsCard } from '../ui/SettingsCard';
import { ExportAllCard } from '../transfer/TransferViews';
import { useStore, useStoreSelector } from '../ui/useStore';

export type SettingsPageApp = Pick<App, 'features' | 'frame' | 'transfer' | 'trash'> & ClipboardSettingsApp;

/** The machine's switches for the optional features; each takes effect at once. */
export function SettingsPage({ app }: { app: SettingsPageApp }) {
  const settings = useStore(app.features.store);
  const features = app.features;
  const keepDays = useStoreSelector(app.trash.store, (s) => s.keepDays);
  return (
    <PanelPage className="settings-page" title="设置" backLabel="返回编辑器" onBack={() => app.frame.closeSettings()}>
      <div className="settings-content">
        <h2 className="settings-section-heading">页面编辑</h2>
        <SettingsCard
          title="开启极简模式"
          description="默认开启。隐藏所有编辑器的文件名；Excel 使用精简界面，Markdown 隐藏格式工具栏。"
          on={settings.minimalModeEnabled}
          onToggle={() => features.toggleMinimalMode()}
        />
        <SettingsCard
          title="开启 Markdown 编辑页面"
          description="开启后，新建文档时可以选择普通文本文档或 Markdown 文档。"
          on={settings.markdownEnabled}
          onToggle={() => features.toggleMarkdown()}
        />
        <SettingsCard
          title="开启 Excel 文档"
          description="开启后，新建文档时可以选择 Excel 表格，使用轻量表格编辑器。"
          on={settings.spreadsheetEnabled}
          onToggle={() => features.toggleSpreadsheet()}
        />
        <SettingsCard
          title="开启完整 Excel 功能"
          description="显示完整格式工具栏、统计栏、缩放和更多表格菜单；默认保持关闭。"
          on={settings.spreadsheetFullEnabled}
          onToggle={() => features.toggleSpreadsheetFull()}
          dependent
          disabled={!settings.spreadsheetEnabled}
        />
        <ClipboardSettings app={app} />
        <h2 className="settings-section-heading">文档数据</h2>
        <section className="settings-card" aria-labelledby="trash-settings-title">
          <div className="settings-card-text">
            <h3 id="trash-settings-title">最近删除</h3>
            <p>删除的文档保留 {keepDays} 天，期间可以恢复或彻底删除。</p>
          </div>
          <button type="button" className="settings-open trash-settings-open" onClick={() => app.frame.openTrash()}>
            查看 ›
          </button>
        </section>
        <ExportAllCard transfer={app.transfer} />
      </div>
    </PanelPage>
  );
}
