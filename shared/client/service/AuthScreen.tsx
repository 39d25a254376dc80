import { useEffect, useRef } from 'react';
import type { ReadableStore } from '../base/store';
import { useStore } from '../ui/useStore';
import { PASSWORD_HINT, PASSWORD_PATTERN, PASSWORD_RULE, type SessionModel } from './session';

const MODE_TEXT = {
  login: { heading: '欢迎回来', line: '继续编辑你的纯文本文档', submit: '登录', placeholder: '输入密码' },
  register: { heading: '创建账号', line: '手机号仅作为第一版登录名', submit: '注册并登录', placeholder: '6～18 位，可用字母、数字或符号' },
} as const;

/** Where the sign-in screen reads the shared error text, which the frame owns. */
export interface SharedErrorText {
  readonly store: ReadableStore<{ readonly errorText: string }>;
}

/** The sign-in screen: brand panel and the form with its two modes. */
export function AuthScreen({ session, frame }: { session: SessionModel; frame: SharedErrorText }) {
  const { form, connected } = useStore(session.store);
  const { errorText } = useStore(frame.store);
  const phoneRef = useRef<HTMLInputElement>(null);
  const passwordRef = useRef<HTMLInputElement>(null);
  const register = form.mode === 'register';
  const text = MODE_TEXT[form.mode];
  const passwordBroken = register && !PASSWORD_RULE.test(form.password);
  const showHint = passwordBroken && (form.password !== '' || form.invalidField === 'password');

  useEffect(() => {
    phoneRef.current?.focus();
  }, []);

  useEffect(() => {
    if (form.invalidField === 'phone') phoneRef.current?.focus();
    if (form.invalidField === 'password') passwordRef.current?.focus();
  }, [form.invalidField]);

  // The platform's own bubble then words the rule the same way as the inline hint.
  useEffect(() => {
    passwordRef.current?.setCustomValidity(passwordBroken && form.password !== '' ? PASSWORD_HINT : '');
  }, [passwordBroken, form.password]);

  return (
    <div className="auth-screen">
      <section className="brand-block">
        <img className="brand-mark" src="/logo.svg" alt="Corvelle" />
        <div className="brand-copy">
          <p className="brand-kicker">PLAIN TEXT · ALWAYS WITH YOU</p>
          <h1 className="brand-headline">
            让每一段文字，
            <br />
            自然抵达每台设备。
          </h1>
        </div>
        <p className={connected ? 'connection online' : 'connection'}>
          <span className="connection-dot" aria-hidden="true" />
          {connected ? '本地服务已连接' : '本地服务未连接'}
        </p>
      </section>
      <main className="auth-main">
        <form
          className="auth-card"
          onSubmit={(event) => {
            event.preventDefault();
            void session.submit();
          }}
        >
          <div className="auth-tabs" role="tablist">
            <button type="button" role="tab" className={register ? '' : 'active'} aria-selected={!register} onClick={() => session.setMode('login')}>
              登录
            </button>
            <button type="button" role="tab" className={register ? 'active' : ''} aria-selected={register} onClick={() => session.setMode('register')}>
              注册
            </button>
          </div>
          <h2 className="auth-heading">{text.heading}</h2>
          <p className="auth-line">{text.line}</p>
          <div className="auth-field">
            <label htmlFor="auth-phone">手机号</label>
            <input
              id="auth-phone"
              ref={phoneRef}
              type="text"
              name="phone"
              autoComplete="username"
              placeholder="13800138000"
              required
              value={form.phone}
              onChange={(event) => session.setPhone(event.target.value)}
            />
          </div>
          <div className="auth-field">
            <label htmlFor="auth-password">密码</label>
            <input
              id="auth-password"
              ref={passwordRef}
              type="password"
              name="password"
              autoComplete={register ? 'new-password' : 'current-password'}
              placeholder={text.placeholder}
              required
              // No maxlength: it counts UTF-16 units, an emoji as two; the session keeps 18 characters instead.
              {...(register ? { pattern: PASSWORD_PATTERN } : {})}
              aria-invalid={showHint || undefined}
              aria-describedby={showHint ? 'auth-password-hint' : undefined}
              value={form.password}
              onChange={(event) => session.setPassword(event.target.value)}
            />
            {showHint && (
              <small id="auth-password-hint" className="auth-hint">
                {PASSWORD_HINT}
              </small>
            )}
          </div>
          {errorText && (
            <div className="error-message" role="alert">
              {errorText}
            </div>
          )}
          <button className="primary" type="submit" disabled={form.busy}>
            {form.busy ? '请稍候…' : text.submit}
          </button>
        </form>
      </main>
    </div>
  );
}
