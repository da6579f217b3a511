import { Clock } from './clock';

export interface HttpResponse {
  status: number;
  body: string;
}

export interface HttpGetOptions {
  timeoutMs: number;
  /** The time-out ends when the response headers arrive; otherwise it covers
   *  the body as well. */
  timeoutUntilHeaders?: boolean;
  /** Bypass the browser's cache. */
  noCache?: boolean;
}

/** An HTTP GET that resolves with any status and rejects on a network
 *  failure or time-out. */
export type HttpGet = (url: string, options: HttpGetOptions) => Promise<HttpResponse>;

export function isSuccess(status: number): boolean {
  return status >= 200 && status <= 299;
}

/**
 * GET over XMLHttpRequest rather than fetch: the desktop shell serves the
 * page under its own URL scheme, where the web view's fetch does not work.
 */
export function xhrGet(clock: Clock): HttpGet {
  return (url, { timeoutMs, timeoutUntilHeaders = false, noCache = false }) =>
    new Promise<HttpResponse>((resolve, reject) => {
      const xhr = new XMLHttpRequest();
      const timer = clock.setTimeout(() => xhr.abort(), timeoutMs);
      xhr.onreadystatechange = () => {
        if (timeoutUntilHeaders && xhr.readyState === XMLHttpRequest.HEADERS_RECEIVED) clock.clearTimeout(timer);
      };
      xhr.onload = () => {
        clock.clearTimeout(timer);
        resolve({ status: xhr.status, body: xhr.responseText });
      };
      const fail = (why: string) => () => {
        clock.clearTimeout(timer);
        reject(new Error(why));
      };
      xhr.onerror = fail('network error');
      xhr.onabort = fail('timeout');
      try {
        xhr.open('GET', url);
        if (noCache) xhr.setRequestHeader('Cache-Control', 'no-cache');
        xhr.send();
      } catch (error) {
        clock.clearTimeout(timer);
        reject(error);
      }
    });
}
