import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { at, signedIn } from '../test/documents';
import { flush } from '../test/harness';
import { formatShortDateTime } from '../ui/formatTime';
import type { ClipboardItem } from '../service/records';
import { ClipboardSettings } from './ClipboardSettings';

afterEach(cleanup);

function item(content: string): ClipboardItem {
  return {
    id: content,
    content,
    sourceDeviceId: 'other',
    createdAt: at(5),
    expiresAt: new Date(Date.now() + 300_000).toISOString(),
  };
}

async function shown(stored: Record<string, string> = {}) {
  const h = await signedIn([], stored);
  const view = render(<ClipboardSettings app={h.app} />);
  const send = screen.getByRole('button', { name: '发送当前剪贴板' });
  const copy = screen.getByRole('button', { name: '复制到本机剪贴板' });
  const status = screen.getByRole('status');
  return { h, ...view, send, copy, status };
}

describe('the clipboard section', () => {
  it('shows its heading, both cards and the switch in its stored position', async () => {
    const { container } = await shown({ 'quillet-clipboard-auto-enabled': 'true' });
    expect(screen.getByRole('heading', { level: 2 })).toHaveTextContent('跨设备剪贴板');
    const toggle = screen.getByRole('switch', { name: '自动同步纯文本' });
    expect(toggle).toHaveAttribute('aria-checked', 'true');
    expect(toggle).toHaveClass('settings-switch', 'on');
    expect(toggle).toHaveAccessibleDescription(/请勿复制密码、验证码等敏感内容。$/);
    const manual = container.querySelector('.settings-card.clipboard-settings-card')!;
    expect(manual.querySelector('h3')).toHaveTextContent('手动同步');
    expect(manual).toHaveTextContent('仅同步纯文本，最多 32 KB。服务器只保留当前账号最新一条，5 分钟后删除。');
    expect(manual.querySelector('.clipboard-actions')!.children).toHaveLength(2);
  });

  it('shows the message, else the latest item’s time, else that there is nothing, in a polite status line', async () => {
    const { h, status, copy } = await shown();
    expect(status).toHaveAttribute('aria-live', 'polite');
    expect(status).toHaveClass('clipboard-status');
    expect(status).toHaveTextContent('暂无可用的同步内容');
    expect(copy).toBeDisabled();
    act(() => h.app.clipboard.receiveClipboardItem(item('x')));
    expect(status).toHaveTextContent(`最近一次同步：${formatShortDateTime(at(5))}`);
    expect(copy).toBeEnabled();
    act(() => h.app.clipboard.toggleClipboardAuto());
    expect(status).toHaveTextContent('已开启；之后复制的纯文本会自动同步');
    expect(screen.getByRole('switch')).toHaveAttribute('aria-checked', 'true');
    act(() => h.app.session.endSession());
    expect(status).toHaveTextContent('暂无可用的同步内容');
    expect(screen.getByRole('switch')).toHaveAttribute('aria-checked', 'true');
  });

  it('disables both buttons while a send runs, and shows its outcome', async () => {
    const { h, send, copy, status } = await shown();
    act(() => h.app.clipboard.receiveClipboardItem(item('x')));
    vi.mocked(h.bridge.readClipboardText).mockResolvedValue('hello');
    fireEvent.click(send);
    await act(flush);
    expect(send).toBeDisabled();
    expect(copy).toBeDisabled();
    await act(async () => {
      h.service.last('/api/clipboard', 'POST').reply(200, { item: item('hello') });
      await flush();
    });
    expect(status).toHaveTextContent('已发送到同账号设备');
    expect(send).toBeEnabled();
  });

  it('copies the latest item on a click', async () => {
    const { h, copy, status } = await shown();
    act(() => h.app.clipboard.receiveClipboardItem(item('paste me')));
    fireEvent.click(copy);
    await act(flush);
    expect(h.bridge.writeClipboardText).toHaveBeenCalledWith('paste me');
    expect(status).toHaveTextContent('已复制到本机剪贴板，可以粘贴了');
  });
});
