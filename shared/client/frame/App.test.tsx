import { act, cleanup, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it } from 'vitest';
import { flush, makeHarness, requiredUpdate, updateInfo, type Harness } from '../test/harness';
import { App } from './App';

afterEach(cleanup);

async function show(h: Harness) {
  const view = render(<App app={h.app} />);
  await act(async () => {
    h.app.session.runStartup();
    await flush();
  });
  return view;
}

async function answer(fn: () => void) {
  await act(async () => {
    fn();
    await flush();
  });
}

const phoneField = () => screen.getByLabelText('手机号') as HTMLInputElement;
const passwordField = () => screen.getByLabelText('密码') as HTMLInputElement;

describe('sign-in screen', () => {
  it('shows the brand block, the connection line and the login form with the phone focused', async () => {
    const h = makeHarness();
    const { container } = await show(h);
    expect(container.querySelector('.auth-screen')).not.toBeNull();
    expect(screen.getByAltText('Corvelle')).toHaveClass('brand-mark');
    expect(screen.getByText('PLAIN TEXT · ALWAYS WITH YOU')).toBeInTheDocument();
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('让每一段文字，自然抵达每台设备。');
    expect(container.querySelector('.connection')).toHaveTextContent('本地服务未连接');
    expect(container.querySelector('.connection')).not.toHaveClass('online');
    expect(screen.getByRole('heading', { name: '欢迎回来' })).toBeInTheDocument();
    expect(screen.getByText('继续编辑你的纯文本文档')).toBeInTheDocument();
    expect(phoneField()).toHaveFocus();
    expect(phoneField()).toHaveAttribute('placeholder', '13800138000');
    expect(passwordField()).toHaveAttribute('placeholder', '输入密码');
    expect(passwordField()).not.toHaveAttribute('maxlength');

    await answer(() => h.service.last('/health').reply(200, { ok: true }));
    expect(container.querySelector('.connection')).toHaveClass('online');
    expect(container.querySelector('.connection')).toHaveTextContent('本地服务已连接');
  });

  it('switches mode without losing the typed values or the error text', async () => {
    const h = makeHarness();
    const user = userEvent.setup();
    const { container } = await show(h);
    await user.type(phoneField(), '13800138000');
    await user.type(passwordField(), 'wrong-pass');
    await user.click(screen.getByRole('button', { name: '登录' }));
    await answer(() => h.service.last('/api/auth/login').reply(401, { error: 'INVALID_CREDENTIALS', message: '手机号或密码错误' }));
    expect(container.querySelector('.error-message')).toHaveTextContent('手机号或密码错误');

    await user.click(screen.getByRole('tab', { name: '注册' }));
    expect(screen.getByRole('tab', { name: '注册' })).toHaveClass('active');
    expect(screen.getByRole('heading', { name: '创建账号' })).toBeInTheDocument();
    expect(screen.getByText('手机号仅作为第一版登录名')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: '注册并登录' })).toBeInTheDocument();
    expect(passwordField()).toHaveAttribute('placeholder', '6～18 位，可用字母、数字或符号');
    expect(passwordField()).toHaveAttribute('pattern', '\\S{6,18}');
    expect(passwordField()).not.toHaveAttribute('maxlength');
    expect(phoneField().value).toBe('13800138000');
    expect(passwordField().value).toBe('wrong-pass');
    expect(container.querySelector('.error-message')).toHaveTextContent('手机号或密码错误');
  });

  it('enforces the register password rule with its hint, and sends nothing while it fails', async () => {
    const h = makeHarness();
    const user = userEvent.setup();
    await show(h);
    await user.click(screen.getByRole('tab', { name: '注册' }));
    await user.type(phoneField(), '13800138000');
    await user.type(passwordField(), 'ab cd ef{Enter}');
    expect(screen.getByText('密码需为 6～18 位字符，不能包含空格')).toBeInTheDocument();
    expect(passwordField().validity.valid).toBe(false);
    expect(h.service.to('/api/auth/register')).toHaveLength(0);

    await user.clear(passwordField());
    await user.type(passwordField(), 'abcdefghijklmnopqrstu');
    expect(passwordField().value).toBe('abcdefghijklmnopqr');
    // Characters, not UTF-16 units: eighteen emoji fit, the nineteenth does not.
    await user.clear(passwordField());
    await user.paste('😀'.repeat(19));
    expect(passwordField().value).toBe('😀'.repeat(18));
    expect(passwordField().validity.valid).toBe(true);
    expect(screen.queryByText('密码需为 6～18 位字符，不能包含空格')).toBeNull();
  });

  it('submits on Enter, is busy and single-shot until the answer, then opens the main screen', async () => {
    const h = makeHarness();
    const user = userEvent.setup();
    const { container } = await show(h);
    await user.type(phoneField(), ' 13800138000 ');
    await user.type(passwordField(), 'secret1{Enter}');
    const busy = screen.getByRole('button', { name: '请稍候…' });
    expect(busy).toBeDisabled();
    await user.type(passwordField(), '{Enter}');
    expect(h.service.to('/api/auth/login')).toHaveLength(1);
    expect(JSON.parse(h.service.last('/api/auth/login').body!)).toEqual({ phone: ' 13800138000 ', password: 'secret1' });

    await answer(() => h.service.last('/api/auth/login').reply(200, { token: 'tok', user: { id: 'u', phone: '13800138000' } }));
    expect(container.querySelector('.app-shell')).not.toBeNull();
    expect(screen.getByText('13800138000')).toBeInTheDocument();

    await user.click(screen.getByRole('button', { name: /13800138000/ }));
    await user.click(screen.getByRole('menuitem', { name: '退出账号' }));
    expect(container.querySelector('.auth-screen')).not.toBeNull();
    expect(phoneField().value).toBe('');
    expect(container.querySelector('.error-message')).toBeNull();
  });

  it('shows why the service ended the session', async () => {
    const h = makeHarness({ 'quillet-token': 'tok', 'quillet-phone': '13800138000' });
    const { container } = await show(h);
    expect(container.querySelector('.app-shell')).not.toBeNull();
    await answer(() => h.service.last('/api/client/bootstrap').reply(401, { error: 'SESSION_REVOKED', message: '登录已失效，请重新登录' }));
    expect(container.querySelector('.auth-screen')).not.toBeNull();
    expect(container.querySelector('.error-message')).toHaveTextContent('登录已失效，请重新登录');
  });
});

describe('forced-update screen', () => {
  it('replaces everything while required, and gives the screen back with its state when lifted', async () => {
    const h = makeHarness();
    const user = userEvent.setup();
    const { container } = await show(h);
    await user.type(phoneField(), '139');

    await answer(() => h.service.last('/api/client/bootstrap').reply(200, { update: requiredUpdate() }));
    expect(container.querySelector('.auth-screen')).toBeNull();
    const card = container.querySelector('.force-update-card') as HTMLElement;
    expect(card).not.toBeNull();
    const inCard = within(card);
    expect(inCard.getByAltText('Corvelle')).toBeInTheDocument();
    expect(inCard.getByText('版本 0.2.0')).toBeInTheDocument();
    expect(inCard.getByRole('heading', { name: '需要升级' })).toBeInTheDocument();
    expect(inCard.getByText('此版本已停止支持，请升级后继续使用。')).toBeInTheDocument();
    expect(inCard.getAllByRole('listitem').map((li) => li.textContent)).toEqual(['全新的同步引擎', '修复若干问题']);
    expect(inCard.getByText('当前版本 0.1.5 · 为避免数据不兼容，升级前暂不能继续使用。')).toBeInTheDocument();
    expect(card.querySelectorAll('button')).toHaveLength(1);

    await user.click(inCard.getByRole('button', { name: '升级到最新版本 ↗' }));
    expect(h.bridge.opened).toEqual(['https://download.test/corvelle-0.2.0.exe']);
    await user.keyboard('{Escape}');
    expect(container.querySelector('.force-update-screen')).not.toBeNull();

    await answer(() => h.app.update.setRecord(updateInfo({ policy: 'recommended' })));
    expect(container.querySelector('.force-update-screen')).toBeNull();
    expect(phoneField().value).toBe('139');
  });

  it('draws no list for empty release notes', async () => {
    const h = makeHarness();
    const { container } = await show(h);
    await answer(() => h.app.update.setRecord(requiredUpdate({ releaseNotes: [] })));
    expect(container.querySelector('.force-update-card')).not.toBeNull();
    expect(container.querySelector('ul')).toBeNull();
  });
});

describe('onboarding', () => {
  const NOT_SEEN = { 'quillet-onboarding-v1-seen': 'TRUE' };

  it('comes before the main screen on a first start with a stored session, which starts up behind it', async () => {
    const h = makeHarness({ ...NOT_SEEN, 'quillet-token': 'tok', 'quillet-phone': '13800138000' });
    const user = userEvent.setup();
    const { container } = await show(h);
    const card = screen.getByRole('dialog', { name: 'Corvelle 功能介绍' });
    expect(container.querySelector('.app-shell')).toBeNull();
    expect(within(card).getByRole('heading', { name: '功能介绍' })).toBeInTheDocument();
    expect(screen.getByRole('button', { name: '下一张' })).toHaveFocus();
    await answer(() => h.service.last('/api/client/bootstrap').reply(200, { update: updateInfo() }));
    expect(h.loads.documents).toBe(1);

    await user.click(screen.getByRole('button', { name: '跳过' }));
    expect(container.querySelector('.app-shell')).not.toBeNull();
    expect(h.store.get('quillet-onboarding-v1-seen')).toBe('true');
  });

  it('labels the slides and dots for assistive technology and pages by the dots', async () => {
    const h = makeHarness(NOT_SEEN);
    const user = userEvent.setup();
    const { container } = await show(h);
    const slides = [...container.querySelectorAll('.onboarding-slide')];
    expect(slides.map((slide) => slide.getAttribute('aria-hidden'))).toEqual(['false', 'true', 'true']);
    expect(screen.getByRole('img', { name: '换台设备，接着刚才写' })).toHaveAttribute('src', '/onboarding/multi-device.png');
    expect(screen.getByRole('group', { name: '第 1 张，共 3 张' })).toBeInTheDocument();

    await user.click(screen.getByRole('button', { name: '查看第 3 张：界面做减法，专注做加法' }));
    expect(screen.getByRole('group', { name: '第 3 张，共 3 张' })).toBeInTheDocument();
    expect(screen.getByRole('button', { name: '查看第 3 张：界面做减法，专注做加法' })).toHaveAttribute('aria-current', 'step');
    expect(slides.map((slide) => slide.getAttribute('aria-hidden'))).toEqual(['true', 'true', 'false']);
    expect((container.querySelector('.onboarding-track') as HTMLElement).style.transform).toBe('translateX(-200%)');
    await user.click(screen.getByRole('button', { name: '开始使用' }));
    expect(container.querySelector('.auth-screen')).not.toBeNull();
  });

  it('waits behind a required update and follows once it lifts', async () => {
    const h = makeHarness(NOT_SEEN);
    const { container } = await show(h);
    await answer(() => h.service.last('/api/client/bootstrap').reply(200, { update: requiredUpdate() }));
    expect(container.querySelector('.force-update-screen')).not.toBeNull();
    expect(container.querySelector('.onboarding-screen')).toBeNull();
    await answer(() => h.app.update.setRecord(updateInfo()));
    expect(container.querySelector('.onboarding-screen')).not.toBeNull();
  });
});
