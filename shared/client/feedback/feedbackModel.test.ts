import { describe, expect, it, vi } from 'vitest';
import { at, signedIn, TOKEN, useFakeTimers } from '../test/documents';
import { flush, requiredUpdate, updateInfo, type Harness } from '../test/harness';
import type { Feedback } from '../service/records';
import { UNREAD_POLL_MS } from './feedbackModel';

useFakeTimers();

function item(id: string, overrides: Partial<Feedback> = {}): Feedback {
  return { id, content: `反馈 ${id}`, read: false, createdAt: at(0), ...overrides };
}

const countRequests = (h: Harness) => h.service.to('/api/feedback/unread-count');

/** Signed in, with the start-up count answered. */
async function ready(count = 0): Promise<Harness> {
  const h = await signedIn([]);
  h.service.last('/api/feedback/unread-count').reply(200, { count });
  await flush();
  return h;
}

describe('submitting', () => {
  it('sends the trimmed text once, puts the new item first, empties the draft and shows the note until typing', async () => {
    const h = await ready();
    const feedback = h.app.feedback;
    feedback.store.update({ feedbackList: [item('old')] });
    feedback.setDraft('  \n 导出 PDF 会乱码\n\t');
    void feedback.submitFeedback();
    void feedback.submitFeedback();
    expect(feedback.state.feedbackSubmitting).toBe(true);
    const sent = h.service.to('/api/feedback', 'POST');
    expect(sent).toHaveLength(1);
    expect(JSON.parse(sent[0]!.body!)).toEqual({ content: '导出 PDF 会乱码' });
    sent[0]!.reply(201, { feedback: item('new', { content: '导出 PDF 会乱码' }) });
    await flush();
    expect(feedback.state).toMatchObject({ feedbackDraft: '', feedbackSubmitted: true, feedbackSubmitting: false });
    expect(feedback.state.feedbackList.map((f) => f.id)).toEqual(['new', 'old']);
    feedback.setDraft('再');
    expect(feedback.state.feedbackSubmitted).toBe(false);
  });

  it('sends nothing for a draft of blanks and line breaks', async () => {
    const h = await ready();
    h.app.feedback.setDraft(' \n\t \r\n');
    expect(h.app.feedback.canSubmit()).toBe(false);
    await h.app.feedback.submitFeedback();
    expect(h.service.to('/api/feedback', 'POST')).toHaveLength(0);
  });

  it.each([
    ['the service message', 503, { error: 'BUSY', message: '服务繁忙' }, '服务繁忙'],
    ['the status text', 500, undefined, '请求失败 (500)'],
    ['the fallback for an answer without the record', 200, {}, '反馈提交失败'],
  ])('shows %s on failure and keeps the draft', async (_name, status, body, shown) => {
    const h = await ready();
    h.app.feedback.setDraft('想要深色主题');
    void h.app.feedback.submitFeedback();
    h.service.last('/api/feedback', 'POST').reply(status, body);
    await flush();
    expect(h.app.frame.state.errorText).toBe(shown);
    expect(h.app.feedback.state).toMatchObject({ feedbackDraft: '想要深色主题', feedbackSubmitted: false, feedbackSubmitting: false });
  });

  it('keeps the input within 2000 UTF-16 code units', async () => {
    const h = await ready();
    h.app.feedback.setDraft('字'.repeat(2000));
    expect(h.app.feedback.state.feedbackDraft).toHaveLength(2000);
    h.app.feedback.setDraft('字'.repeat(2001));
    expect(h.app.feedback.state.feedbackDraft).toBe('字'.repeat(2000));
  });

  it('does not apply a success that arrives after sign-out, yet frees the button', async () => {
    const h = await ready();
    h.app.feedback.setDraft('晚到的反馈');
    void h.app.feedback.submitFeedback();
    h.app.session.endSession();
    h.service.last('/api/feedback', 'POST').reply(201, { feedback: item('late') });
    await flush();
    expect(h.app.feedback.state).toMatchObject({ feedbackList: [], feedbackDraft: '', feedbackSubmitted: false, feedbackSubmitting: false });
  });

  it.each([
    ['submission', (h: Harness) => void h.app.feedback.submitFeedback(), 'POST'],
    ['history load', (h: Harness) => h.app.frame.openFeedbackHistory(), 'GET'],
  ])('shows no failure of a %s that settles after sign-out', async (_name, start, method) => {
    const h = await ready();
    h.app.feedback.setDraft('晚到的反馈');
    start(h);
    h.app.session.endSession();
    h.service.last('/api/feedback', method).reply(500, { error: 'INTERNAL', message: '服务内部错误' });
    await flush();
    expect(h.app.frame.state.errorText).toBe('');
    expect(h.app.feedback.state).toMatchObject({ feedbackSubmitting: false, feedbackHistoryLoading: false });
  });
});

describe('history', () => {
  it.each([
    ['two unread replies', [item('a', { reply: '已修复' }), item('b', { reply: '好的', repliedAt: at(9) }), item('c')], 1],
    ['replies already read', [item('a', { reply: '已修复', read: true }), item('c')], 0],
    ['no replies', [item('c')], 0],
  ])('with %s: marks read only what needs it', async (_name, list, marks) => {
    const h = await ready(2);
    h.app.frame.openFeedbackHistory();
    expect(h.app.feedback.state.feedbackHistoryLoading).toBe(true);
    h.service.last('/api/feedback', 'GET').reply(200, { feedback: list });
    await flush();
    const markings = h.service.to('/api/feedback/read', 'POST');
    expect(markings).toHaveLength(marks);
    if (marks) {
      expect(markings[0]!.body).toBeUndefined();
      expect(h.app.feedback.state.feedbackHistoryLoading).toBe(true);
      markings[0]!.reply(204);
      await flush();
    }
    const state = h.app.feedback.state;
    expect(state.feedbackHistoryLoading).toBe(false);
    expect(state.feedbackList.map((f) => f.id)).toEqual(list.map((f) => f.id));
    expect(state.feedbackList.filter((f) => f.reply).every((f) => f.read)).toBe(true);
    expect(state.feedbackList.find((f) => f.id === 'c')?.read).toBe(false);
    expect(state.unreadFeedbackCount).toBe(marks ? 0 : 2);
  });

  it('keeps "正在加载……" while overlapping loads run, until the last has settled; the last answer wins', async () => {
    const h = await ready();
    h.app.frame.openFeedbackHistory();
    h.app.frame.openFeedbackHistory();
    const [first, second] = h.service.to('/api/feedback', 'GET');
    second!.reply(200, { feedback: [item('second')] });
    await flush();
    expect(h.app.feedback.state.feedbackHistoryLoading).toBe(true);
    first!.reply(200, { feedback: [item('first')] });
    await flush();
    expect(h.app.feedback.state.feedbackHistoryLoading).toBe(false);
    expect(h.app.feedback.state.feedbackList.map((f) => f.id)).toEqual(['first']);
  });

  it('keeps the earlier list when the load fails, with the failure text', async () => {
    const h = await ready();
    h.app.feedback.store.update({ feedbackList: [item('kept')] });
    h.app.frame.openFeedbackHistory();
    h.service.last('/api/feedback', 'GET').fail(new TypeError('Failed to fetch'));
    await flush();
    expect(h.app.frame.state.errorText).toBe('Failed to fetch');
    expect(h.app.feedback.state.feedbackList.map((f) => f.id)).toEqual(['kept']);
    expect(h.app.feedback.state.feedbackHistoryLoading).toBe(false);
  });

  it('shows the new list but leaves the read flags and the count when the read marking fails', async () => {
    const h = await ready(1);
    h.app.frame.openFeedbackHistory();
    h.service.last('/api/feedback', 'GET').reply(200, { feedback: [item('a', { reply: '收到' })] });
    await flush();
    h.service.last('/api/feedback/read', 'POST').reply(500, { error: 'INTERNAL' });
    await flush();
    expect(h.app.frame.state.errorText).toBe('请求失败 (500)');
    expect(h.app.feedback.state.feedbackList).toEqual([item('a', { reply: '收到' })]);
    expect(h.app.feedback.state.unreadFeedbackCount).toBe(1);
  });

  it('replaces a loaded item with a pushed reply and refreshes the count; an unknown item is not added', async () => {
    const h = await ready();
    h.app.feedback.store.update({ feedbackList: [item('a'), item('b')] });
    const before = countRequests(h).length;
    h.app.feedback.applyFeedbackReply(item('b', { reply: '下个版本支持', read: false }));
    h.app.feedback.applyFeedbackReply(item('zz', { reply: '?' }));
    expect(h.app.feedback.state.feedbackList.map((f) => [f.id, f.reply ?? ''])).toEqual([
      ['a', ''],
      ['b', '下个版本支持'],
    ]);
    expect(countRequests(h)).toHaveLength(before + 2);
    countRequests(h).at(-1)!.reply(200, { count: 1 });
    await flush();
    expect(h.app.feedback.state.unreadFeedbackCount).toBe(1);
  });
});

describe('unread count', () => {
  it('is asked at start-up, every 10 s from sign-in, on focus and when the page turns visible', async () => {
    const h = await ready(3);
    expect(h.app.feedback.state.unreadFeedbackCount).toBe(3);
    const start = countRequests(h).length;
    vi.advanceTimersByTime(UNREAD_POLL_MS - 1);
    expect(countRequests(h)).toHaveLength(start);
    vi.advanceTimersByTime(1);
    expect(countRequests(h)).toHaveLength(start + 1);
    h.page.fireFocus();
    h.page.fireVisible();
    expect(countRequests(h)).toHaveLength(start + 3);
  });

  it('keeps the last count, silently, when the request fails', async () => {
    const h = await ready(4);
    vi.advanceTimersByTime(UNREAD_POLL_MS);
    countRequests(h).at(-1)!.reply(500, { error: 'INTERNAL', message: '坏了' });
    h.page.fireFocus();
    countRequests(h).at(-1)!.fail(new TypeError('Failed to fetch'));
    await flush();
    expect(h.app.feedback.state.unreadFeedbackCount).toBe(4);
    expect(h.app.frame.state.errorText).toBe('');
  });

  it('stops while an update is required and when the session ends', async () => {
    const h = await ready();
    h.app.update.setRecord(requiredUpdate());
    const during = countRequests(h).length;
    vi.advanceTimersByTime(UNREAD_POLL_MS * 3);
    h.page.fireFocus();
    expect(countRequests(h)).toHaveLength(during);
    h.app.update.setRecord(updateInfo());
    vi.advanceTimersByTime(UNREAD_POLL_MS);
    expect(countRequests(h)).toHaveLength(during + 1);

    h.app.session.endSession();
    const after = countRequests(h).length;
    vi.advanceTimersByTime(UNREAD_POLL_MS * 3);
    h.page.fireVisible();
    h.app.feedback.refreshUnreadCount();
    expect(countRequests(h)).toHaveLength(after);
  });

  it('drops a count that arrives after the token changed', async () => {
    const h = await ready();
    h.page.fireFocus();
    h.app.session.endSession();
    countRequests(h).at(-1)!.reply(200, { count: 7 });
    await flush();
    expect(h.app.feedback.state.unreadFeedbackCount).toBe(0);
  });
});

describe('session end', () => {
  it('empties the list, the count, the draft and the note, so the next account sees none of them', async () => {
    const h = await ready(2);
    const feedback = h.app.feedback;
    feedback.store.update({ feedbackList: [item('a')], feedbackSubmitted: true, feedbackDraft: '写了一半' });
    h.app.session.endSession();
    expect(feedback.state).toMatchObject({ feedbackList: [], unreadFeedbackCount: 0, feedbackDraft: '', feedbackSubmitted: false });
    expect(h.app.session.getToken()).not.toBe(TOKEN);
  });

  it('clears the note when the Feedback page is opened, not when coming back from the history', async () => {
    const h = await ready();
    h.app.frame.openAbout();
    h.app.feedback.store.update({ feedbackSubmitted: true });
    h.app.frame.openFeedbackHistory();
    h.app.frame.closeFeedbackHistory();
    expect(h.app.frame.state.panel).toBe('feedback');
    expect(h.app.feedback.state.feedbackSubmitted).toBe(true);
    h.app.frame.openFeedback();
    expect(h.app.feedback.state.feedbackSubmitted).toBe(false);
  });
});
