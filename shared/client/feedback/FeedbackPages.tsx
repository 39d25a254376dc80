import { formatShortDateTime } from '../ui/formatTime';
import { PanelPage } from '../ui/PanelPage';
import { useStore, useStoreSelector } from '../ui/useStore';
import type { Feedback } from '../service/records';
import { FEEDBACK_MAX_LENGTH, feedbackText, hasReply, unreadRepliesLabel, type FeedbackModel } from './feedbackModel';
import './feedback.css';

/** What the feedback pages use of the window's models: theirs, and the way between the pages. */
export interface FeedbackPagesApp {
  readonly feedback: FeedbackModel;
  readonly frame: { openFeedbackHistory(): void; closeFeedback(): void; closeFeedbackHistory(): void };
}

/** Writing and sending feedback; the header leads on to what was sent before. */
export function FeedbackPage({ app }: { app: FeedbackPagesApp }) {
  const { feedbackDraft, feedbackSubmitting, feedbackSubmitted, unreadFeedbackCount } = useStore(app.feedback.store);
  const feedback = app.feedback;
  const canSubmit = !feedbackSubmitting && feedbackText(feedbackDraft) !== '';
  const action = (
    <button type="button" className="feedback-history-link" onClick={() => app.frame.openFeedbackHistory()}>
      已反馈信息
      {unreadFeedbackCount > 0 && (
        <span className="notification-dot" role="img" aria-label={unreadRepliesLabel(unreadFeedbackCount)} />
      )}
    </button>
  );

  return (
    <PanelPage className="feedback-page" title="意见反馈" backLabel="返回关于" onBack={() => app.frame.closeFeedback()} action={action}>
      <div className="feedback-content">
        <form
          className="feedback-form"
          onSubmit={(event) => {
            event.preventDefault();
            void feedback.submitFeedback();
          }}
        >
          <div className="feedback-intro">
            <span className="feedback-mark" aria-hidden="true">
              ✦
            </span>
            <h2>告诉我们你的想法</h2>
            <p>遇到的问题、希望增加的功能，都可以在这里告诉我们。</p>
          </div>
          <label className="feedback-label" htmlFor="feedback-content">
            反馈内容
          </label>
          <div className="feedback-input-wrap">
            <textarea
              id="feedback-content"
              placeholder="请输入你的意见或建议……"
              maxLength={FEEDBACK_MAX_LENGTH}
              value={feedbackDraft}
              onChange={(event) => feedback.setDraft(event.target.value)}
            />
            <span className="feedback-counter" aria-hidden="true">
              {feedbackDraft.length} / {FEEDBACK_MAX_LENGTH}
            </span>
          </div>
          {feedbackSubmitted && (
            <p className="feedback-success" role="status">
              反馈已提交，感谢你的建议。
            </p>
          )}
          <button type="submit" className="feedback-submit" disabled={!canSubmit}>
            {feedbackSubmitting ? '正在提交…' : '提交反馈'}
          </button>
        </form>
      </div>
    </PanelPage>
  );
}

/** Every item sent, with the operators' reply or a note that one will come. */
export function FeedbackHistoryPage({ app }: { app: FeedbackPagesApp }) {
  const loading = useStoreSelector(app.feedback.store, (s) => s.feedbackHistoryLoading);
  const list = useStoreSelector(app.feedback.store, (s) => s.feedbackList);

  let body;
  if (loading) body = <p className="feedback-empty">正在加载……</p>;
  else if (list.length === 0) body = <p className="feedback-empty">还没有提交过反馈</p>;
  else body = list.map((item) => <FeedbackCard key={item.id} item={item} />);

  return (
    <PanelPage className="feedback-page" title="我的反馈" backLabel="返回意见反馈" onBack={() => app.frame.closeFeedbackHistory()}>
      <div className="feedback-history-content" aria-busy={loading}>
        {body}
      </div>
    </PanelPage>
  );
}

function FeedbackCard({ item }: { item: Feedback }) {
  const replied = hasReply(item);
  return (
    <article className="feedback-card">
      <div className="feedback-card-meta">
        <time dateTime={item.createdAt}>{formatShortDateTime(item.createdAt)}</time>
        <span className={replied ? 'feedback-pill replied' : 'feedback-pill pending'}>{replied ? '已回复' : '等待回复'}</span>
      </div>
      <p className="feedback-user-content">{item.content}</p>
      {replied ? (
        <div className="feedback-reply">
          <span className="feedback-reply-label">Corvelle 回复</span>
          <p className="feedback-reply-text">{item.reply}</p>
          {typeof item.repliedAt === 'string' && item.repliedAt !== '' && (
            <time className="feedback-reply-time" dateTime={item.repliedAt}>
              {formatShortDateTime(item.repliedAt)}
            </time>
          )}
        </div>
      ) : (
        <p className="feedback-waiting">我们收到后会尽快回复你。</p>
      )}
    </article>
  );
}
