import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { App } from '../frame/App';
import { formatShortDateTime } from '../ui/formatTime';
import { PRODUCT_WEBSITE } from '../service/config';
import type { Feedback } from '../service/records';
import { at, signedIn } from '../test/documents';
import { flush, updateInfo } from '../test/harness';

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

async function act_(fn: () => unknown) {
  await act(async () => {
    await fn();
    await flush();
  });
}

/** Signed in with `count` unread replies, the main screen drawn. */
async function show(count = 0) {
  const h = await signedIn([]);
  h.service.last('/api/feedback/unread-count').reply(200, { count });
  await flush();
  const view = render(<App app={h.app} />);
  return { h, ...view };
}

async function openAbout() {
  await act_(() => fireEvent.click(document.querySelector('.account-trigger')!));
  await act_(() => fireEvent.click(screen.getByRole('menuitem', { name: /关于/ })));
}

const actionNames = (container: HTMLElement) =>
  [...container.querySelectorAll('.about-actions > *')].map((el) => el.textContent);

describe('About page', () => {
  it('shows the mark, name, version and two actions; with a recommended update three, the upgrade first, and the dots', async () => {
    const { h, container } = await show();
    await openAbout();
    expect(screen.getByRole('img', { name: 'Corvelle Logo' })).toBeInTheDocument();
    expect(screen.getByRole('heading', { name: 'Corvelle' })).toBeInTheDocument();
    expect(container.querySelector('.about-version')!.textContent).toBe('版本 0.1.5');
    expect(actionNames(container)).toEqual(['进入官网 ↗', '意见反馈 ›']);
    expect(container.querySelector('.account-trigger .notification-dot')).toBeNull();

    await act_(() => h.app.update.setRecord(updateInfo({ policy: 'recommended', latestVersion: '0.2.0', downloadUrl: '' })));
    expect(actionNames(container)).toEqual(['升级到最新版本 0.2.0↗', '进入官网 ↗', '意见反馈 ›']);
    expect(container.querySelector('.about-update-action')).toContainElement(screen.getByRole('img', { name: '有新版本' }));
    expect(container.querySelector('.account-trigger .notification-dot')).toHaveAccessibleName('有未读信息');
    // An empty download address means the product web site.
    await act_(() => fireEvent.click(container.querySelector('.about-update-action')!));
    expect(h.bridge.opened).toEqual([PRODUCT_WEBSITE]);
  });

  it('reads "正在检查更新" after the version while the start-up check runs', async () => {
    const { h, container } = await show();
    await openAbout();
    await act_(() => h.app.update.setChecking(true));
    expect(container.querySelector('.about-version')!.textContent).toBe('版本 0.1.5 · 正在检查更新');
  });

  it('opens the web site through the bridge without leaving the page; a failure goes to the console only', async () => {
    const { h, container } = await show();
    await openAbout();
    const link = screen.getByRole('link', { name: /进入官网/ });
    expect(link).toHaveAttribute('href', PRODUCT_WEBSITE);
    const click = new MouseEvent('click', { bubbles: true, cancelable: true });
    await act_(() => link.dispatchEvent(click));
    expect(click.defaultPrevented).toBe(true);
    expect(h.bridge.opened).toEqual([PRODUCT_WEBSITE]);

    const problem = new Error('no handler');
    vi.mocked(h.bridge.openExternal).mockRejectedValueOnce(problem);
    const consoleError = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await act_(() => fireEvent.click(link));
    expect(consoleError).toHaveBeenCalledWith('Failed to open website', problem);
    expect(h.app.frame.state.errorText).toBe('');
    expect(container.querySelector('.about-page')).not.toBeNull();
  });

  it('labels the feedback dots with the unread count, in About, the Feedback header and the account area', async () => {
    const { container } = await show(3);
    expect(container.querySelector('.account-trigger .notification-dot')).toHaveAccessibleName('有未读信息');
    await openAbout();
    const feedbackButton = screen.getByRole('button', { name: /意见反馈/ });
    expect(within(feedbackButton).getByRole('img')).toHaveAccessibleName('3 条未读回复');
    await act_(() => fireEvent.click(feedbackButton));
    const link = container.querySelector('.feedback-history-link')!;
    expect(link.closest('.settings-header')).toHaveClass('has-action');
    expect(within(link as HTMLElement).getByRole('img')).toHaveAccessibleName('3 条未读回复');
  });
});

describe('Feedback page', () => {
  it('counts the untrimmed draft, keeps the button off for blanks, and submits', async () => {
    const { h, container } = await show();
    await openAbout();
    await act_(() => fireEvent.click(screen.getByRole('button', { name: /意见反馈/ })));
    const input = screen.getByLabelText('反馈内容') as HTMLTextAreaElement;
    const submit = screen.getByRole('button', { name: '提交反馈' });
    expect(input).toHaveAttribute('maxlength', '2000');
    expect(container.querySelector('.feedback-counter')!.textContent).toBe('0 / 2000');
    expect(submit).toBeDisabled();
    await act_(() => fireEvent.change(input, { target: { value: ' \n ' } }));
    expect(container.querySelector('.feedback-counter')!.textContent).toBe('3 / 2000');
    expect(submit).toBeDisabled();
    await act_(() => fireEvent.change(input, { target: { value: ' 好用 ' } }));
    await act_(() => fireEvent.click(submit));
    expect(screen.getByRole('button', { name: '正在提交…' })).toBeDisabled();
    await act_(() =>
      h.service.last('/api/feedback', 'POST').reply(201, { feedback: { id: 'f1', content: '好用', read: false, createdAt: at(1) } }),
    );
    expect(screen.getByRole('status')).toHaveTextContent('反馈已提交，感谢你的建议。');
    expect(input.value).toBe('');
    await act_(() => fireEvent.change(input, { target: { value: '再' } }));
    expect(container.querySelector('.feedback-success')).toBeNull();
  });
});

describe('feedback history page', () => {
  const list: Feedback[] = [
    { id: 'r', content: '第一行\n  第二行', reply: '已修复\n谢谢', read: true, createdAt: at(100), repliedAt: at(200) },
    { id: 'n', content: '没有时间的回复', reply: '收到', read: true, createdAt: at(50) },
    { id: 'p', content: '还在等', read: false, createdAt: at(10) },
  ];

  it('shows loading, then one card per item with its pill, reply box or waiting note', async () => {
    const { h, container } = await show();
    await openAbout();
    await act_(() => fireEvent.click(screen.getByRole('button', { name: /意见反馈/ })));
    await act_(() => fireEvent.click(screen.getByRole('button', { name: '已反馈信息' })));
    expect(screen.getByRole('heading', { name: '我的反馈' })).toBeInTheDocument();
    expect(container.querySelector('.feedback-empty')).toHaveTextContent('正在加载……');
    await act_(() => h.service.last('/api/feedback', 'GET').reply(200, { feedback: list }));

    const cards = [...container.querySelectorAll('.feedback-card')] as HTMLElement[];
    expect(cards.map((card) => card.querySelector('.feedback-pill')!.textContent)).toEqual(['已回复', '已回复', '等待回复']);
    expect(cards[0]!.querySelector('.feedback-card-meta time')).toHaveTextContent(formatShortDateTime(at(100)));
    expect(cards[0]!.querySelector('.feedback-user-content')!.textContent).toBe('第一行\n  第二行');
    expect(cards[0]!.querySelector('.feedback-reply')!.textContent).toBe(`Corvelle 回复已修复\n谢谢${formatShortDateTime(at(200))}`);
    expect(cards[1]!.querySelector('.feedback-reply time')).toBeNull();
    expect(cards[2]!.querySelector('.feedback-pill')).toHaveClass('pending');
    expect(cards[2]!.querySelector('.feedback-waiting')).toHaveTextContent('我们收到后会尽快回复你。');
    expect(cards[2]!.querySelector('.feedback-reply')).toBeNull();
  });

  it('says so when nothing was sent', async () => {
    const { h, container } = await show();
    await openAbout();
    await act_(() => fireEvent.click(screen.getByRole('button', { name: /意见反馈/ })));
    await act_(() => fireEvent.click(screen.getByRole('button', { name: '已反馈信息' })));
    await act_(() => h.service.last('/api/feedback', 'GET').reply(200, { feedback: [] }));
    expect(container.querySelector('.feedback-empty')).toHaveTextContent('还没有提交过反馈');
  });
});
