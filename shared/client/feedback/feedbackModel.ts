import type { PageEvents, TimerId, Timers } from '../base/environment';
import type { Feedback, UpdatePolicy } from '../service/records';
import { failureText } from '../service/serviceClient';
import { Store } from '../base/store';

export const FEEDBACK_MAX_LENGTH = 2000;
export const UNREAD_POLL_MS = 10_000;
export const SUBMIT_FAILED = '反馈提交失败';
export const HISTORY_FAILED = '反馈记录加载失败';

export interface FeedbackState {
  /** The text of the input; kept across page visits, emptied by a successful submit and at session end. */
  readonly feedbackDraft: string;
  readonly feedbackSubmitting: boolean;
  /** The success note shows. */
  readonly feedbackSubmitted: boolean;
  /** As last loaded, with this session's new submissions in front. */
  readonly feedbackList: readonly Feedback[];
  readonly feedbackHistoryLoading: boolean;
  /** Replies not yet seen, as the service counts them. */
  readonly unreadFeedbackCount: number;
}

/** The operators have answered: a reply that is a non-empty text. */
export function hasReply(item: Feedback): boolean {
  return typeof item.reply === 'string' && item.reply !== '';
}

/** The text sent for a draft; empty means there is nothing to send. */
export function feedbackText(draft: string): string {
  return draft.trim();
}

/** The label of a dot that counts unread replies. */
export function unreadRepliesLabel(count: number): string {
  return `${count} 条未读回复`;
}

export interface FeedbackService {
  createFeedback(content: string): Promise<Feedback>;
  listFeedback(): Promise<Feedback[]>;
  feedbackUnreadCount(): Promise<number>;
  markFeedbackRead(): Promise<void>;
}

export interface FeedbackDeps {
  readonly service: FeedbackService;
  readonly session: {
    getToken(): string;
    tokenGuard(): () => boolean;
    onTokenChange(listener: (token: string) => void): () => void;
  };
  readonly update: {
    policy(): UpdatePolicy;
    onPolicyChange(listener: (policy: UpdatePolicy) => void): () => void;
  };
  readonly timers: Timers;
  readonly pageEvents: PageEvents;
  readonly showError: (text: string) => void;
}

/** Owner of the feedback state: the draft and its submission, the history, and the unread-reply count. */
export class FeedbackModel {
  readonly store = new Store<FeedbackState>({
    feedbackDraft: '',
    feedbackSubmitting: false,
    feedbackSubmitted: false,
    feedbackList: [],
    feedbackHistoryLoading: false,
    unreadFeedbackCount: 0,
  });
  private polling: (() => void) | null = null;
  /** History loads in flight. */
  private historyLoads = 0;

  constructor(private readonly deps: FeedbackDeps) {}

  get state(): FeedbackState {
    return this.store.get();
  }

  /** Typing hides the success note; the input never holds more than the limit, however the text arrives. */
  setDraft(text: string): void {
    this.store.update({ feedbackDraft: text.slice(0, FEEDBACK_MAX_LENGTH), feedbackSubmitted: false });
  }

  /** Opening the Feedback page starts without the note of an earlier visit. */
  clearSubmitted(): void {
    this.store.update({ feedbackSubmitted: false });
  }

  canSubmit(): boolean {
    return !this.state.feedbackSubmitting && feedbackText(this.state.feedbackDraft) !== '';
  }

  async submitFeedback(): Promise<void> {
    const text = feedbackText(this.state.feedbackDraft);
    if (text === '' || this.state.feedbackSubmitting) return;
    const stillCurrent = this.deps.session.tokenGuard();
    this.store.update({ feedbackSubmitting: true, feedbackSubmitted: false });
    try {
      const created = await this.deps.service.createFeedback(text);
      // Sent under an account that has since signed out: its list is gone, and the draft the user may
      // have typed since is not theirs to lose.
      if (!stillCurrent()) return;
      this.store.update({
        feedbackList: [created, ...this.state.feedbackList],
        feedbackDraft: '',
        feedbackSubmitted: true,
      });
    } catch (error) {
      // A failure of an account that has signed out since is not shown to whoever comes next.
      if (stillCurrent()) this.deps.showError(failureText(error, SUBMIT_FAILED));
    } finally {
      this.store.update({ feedbackSubmitting: false });
    }
  }

  /** Replaces the list with the service's; unread replies are then marked read, on the service and here. */
  async loadFeedbackHistory(): Promise<void> {
    const stillCurrent = this.deps.session.tokenGuard();
    this.historyLoads++;
    this.store.update({ feedbackHistoryLoading: true });
    try {
      const list = await this.deps.service.listFeedback();
      if (!stillCurrent()) return;
      this.store.update({ feedbackList: list });
      if (!list.some((item) => hasReply(item) && !item.read)) return;
      await this.deps.service.markFeedbackRead();
      if (!stillCurrent()) return;
      this.store.update({
        // Only the list this load put in place; a newer load's list is its own business.
        feedbackList:
          this.state.feedbackList === list
            ? list.map((item) => (hasReply(item) && !item.read ? { ...item, read: true } : item))
            : this.state.feedbackList,
        unreadFeedbackCount: 0,
      });
    } catch (error) {
      if (stillCurrent()) this.deps.showError(failureText(error, HISTORY_FAILED));
    } finally {
      // Overlapping loads: the page keeps loading until the last of them has settled.
      this.historyLoads--;
      if (this.historyLoads === 0) this.store.update({ feedbackHistoryLoading: false });
    }
  }

  /** Only while signed in; a failure leaves the count as it was, silently. */
  refreshUnreadCount(): void {
    if (!this.deps.session.getToken()) return;
    const stillCurrent = this.deps.session.tokenGuard();
    this.deps.service.feedbackUnreadCount().then(
      (count) => {
        if (stillCurrent()) this.store.update({ unreadFeedbackCount: count });
      },
      () => undefined,
    );
  }

  /** A reply pushed by the service replaces its item where the list holds it; the count is asked afresh. */
  applyFeedbackReply(record: Feedback): void {
    const list = this.state.feedbackList;
    if (list.some((item) => item.id === record.id)) {
      this.store.update({ feedbackList: list.map((item) => (item.id === record.id ? record : item)) });
    }
    this.refreshUnreadCount();
  }

  /**
   * Polls the count every 10 s, on focus and when the page turns visible, while a token is held and no
   * update is required. A new token starts the 10 s afresh. Returns the stop.
   */
  startUnreadPolling(): () => void {
    const sync = (restart: boolean) => {
      const wanted = this.deps.session.getToken() !== '' && this.deps.update.policy() !== 'required';
      if (this.polling && (restart || !wanted)) {
        this.polling();
        this.polling = null;
      }
      if (wanted && !this.polling) this.polling = this.pollCount();
    };
    sync(false);
    const offToken = this.deps.session.onTokenChange(() => sync(true));
    const offPolicy = this.deps.update.onPolicyChange(() => sync(false));
    return () => {
      offToken();
      offPolicy();
      this.polling?.();
      this.polling = null;
    };
  }

  /** Everything goes with the account's session: the next account on this window sees no draft of another's. */
  resetForSessionEnd(): void {
    this.store.update({ feedbackDraft: '', feedbackSubmitted: false, feedbackList: [], unreadFeedbackCount: 0, feedbackHistoryLoading: false });
  }

  private pollCount(): () => void {
    const { timers, pageEvents } = this.deps;
    const refresh = () => this.refreshUnreadCount();
    const interval: TimerId = timers.setInterval(refresh, UNREAD_POLL_MS);
    const offFocus = pageEvents.onFocus(refresh);
    const offVisible = pageEvents.onVisible(refresh);
    return () => {
      timers.clearInterval(interval);
      offFocus();
      offVisible();
    };
  }
}
