import type { SessionModel } from '../service/session';
import type { FrameModel } from './frameModel';
import { useStore } from './useStore';

/** Stands in for the main screen until the document list and editors exist: who is signed in, and sign-out. */
export function MainPlaceholder({ session, frame }: { session: SessionModel; frame: FrameModel }) {
  const { user } = useStore(session.store);
  const { errorText } = useStore(frame.store);
  return (
    <div className="app-shell app-shell-placeholder">
      <section className="placeholder-card">
        <img className="placeholder-mark" src="/logo.svg" alt="" />
        <p className="placeholder-phone">{user?.phone ?? '我'}</p>
        <button type="button" className="placeholder-signout" onClick={() => session.endSession()}>
          退出账号
        </button>
      </section>
      {errorText && (
        <button type="button" className="error-toast" onClick={() => frame.showError('')}>
          {errorText}
        </button>
      )}
    </div>
  );
}
