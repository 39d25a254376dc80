import type { Clock } from '../base/environment';

/** A Date header names whole seconds: the service's time lay somewhere in the second after it. */
const HALF_SECOND_MS = 500;

/**
 * The service's clock as this machine can know it: the local clock corrected by the offset that the
 * latest answer's Date header shows. Service time stamps (a clipboard item's expiry) are judged by it, so a
 * machine whose clock runs minutes fast or slow neither drops a fresh item nor keeps a stale one. Until an
 * answer has come, it is the local clock.
 */
export class ServiceClock implements Clock {
  private offset = 0;

  constructor(private readonly local: Clock) {}

  /** An answer's Date header as it arrives; an unreadable one changes nothing. */
  observeDate(header: string): void {
    const stamped = Date.parse(header);
    if (Number.isFinite(stamped)) this.offset = stamped + HALF_SECOND_MS - this.local.now();
  }

  now(): number {
    return this.local.now() + this.offset;
  }
}
