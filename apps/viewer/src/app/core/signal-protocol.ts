// The viewer's part of the signalling messages: one JSON object per WebSocket
// text frame, tagged by "type".

/** Messages the viewer accepts; each holds only the keys listed. */
export type InboundSignal =
  | { type: 'offer'; sdp: string }
  | { type: 'answer'; sdp: string }
  | { type: 'ice'; candidate: string }
  | { type: 'error'; message: string }
  | { type: 'awaiting_approval' }
  | { type: 'auth_required'; nonce: string }
  | { type: 'connect'; device_id: string };

/** Messages the viewer sends, keys in the order they are written. */
export type OutboundSignal =
  | { type: 'connect'; device_id: string }
  | { type: 'auth'; proof: string }
  | { type: 'answer'; sdp: string; mac: string }
  | { type: 'ice'; candidate: string };

export const connectSignal = (deviceId: string): OutboundSignal => ({ type: 'connect', device_id: deviceId });
export const authSignal = (proof: string): OutboundSignal => ({ type: 'auth', proof });
export const answerSignal = (sdp: string, mac: string): OutboundSignal => ({ type: 'answer', sdp, mac });
/** `candidate` is the JSON text of the browser's RTCIceCandidateInit. */
export const iceSignal = (candidate: string): OutboundSignal => ({ type: 'ice', candidate });

/**
 * The "error" texts the viewer acts on, as the host and the relay word them
 * (proto's signal.hpp holds the same texts). An "error" message is matched by
 * the words in `recognisedBy`, anywhere in it and case aside, in the order of
 * this object: the first match decides.
 */
export const SIGNAL_ERRORS = {
  notApproved: { texts: ['connection was not approved on the device'], recognisedBy: 'not approved' },
  replaced: { texts: ['another viewer took over this device'], recognisedBy: 'took over' },
  invalidPassword: { texts: ['invalid password'], recognisedBy: 'invalid password' },
  /** Followed by the seconds left and "s". */
  tooManyAttempts: { texts: ['too many attempts, try again in '], recognisedBy: 'too many attempts' },
  /** No host of the device is connected, or it left during the try. */
  offline: { texts: ['device is offline', 'device went offline'], recognisedBy: 'offline' },
} as const;

export type SignalError = keyof typeof SIGNAL_ERRORS;

/** Which of SIGNAL_ERRORS an "error" message is, or undefined for any other text. */
export function signalErrorOf(message: string): SignalError | undefined {
  const lower = message.toLowerCase();
  for (const [kind, { recognisedBy }] of Object.entries(SIGNAL_ERRORS)) {
    if (lower.includes(recognisedBy)) return kind as SignalError;
  }
  return undefined;
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function text(message: Record<string, unknown>, key: string): string | undefined {
  const value = Object.hasOwn(message, key) ? message[key] : undefined;
  return typeof value === 'string' ? value : undefined;
}

/**
 * One frame's data as a message, or undefined for anything the viewer does
 * not take: binary data, text that is not a JSON object, an unknown "type" or
 * a required key that is missing or not a text.
 */
export function parseSignal(data: unknown): InboundSignal | undefined {
  let value: unknown = data;
  if (typeof data === 'string') {
    try {
      value = JSON.parse(data);
    } catch {
      return undefined;
    }
  }
  if (!isRecord(value) || value instanceof ArrayBuffer || ArrayBuffer.isView(value)) return undefined;

  switch (text(value, 'type')) {
    case 'offer': {
      const sdp = text(value, 'sdp');
      return sdp === undefined ? undefined : { type: 'offer', sdp };
    }
    case 'answer': {
      const sdp = text(value, 'sdp');
      return sdp === undefined ? undefined : { type: 'answer', sdp };
    }
    case 'ice': {
      const candidate = text(value, 'candidate');
      return candidate === undefined ? undefined : { type: 'ice', candidate };
    }
    case 'error':
      return { type: 'error', message: text(value, 'message') ?? 'Unknown error' };
    case 'awaiting_approval':
      return { type: 'awaiting_approval' };
    case 'auth_required': {
      const nonce = text(value, 'nonce');
      return nonce === undefined ? undefined : { type: 'auth_required', nonce };
    }
    case 'connect': {
      const deviceId = text(value, 'device_id');
      return deviceId === undefined ? undefined : { type: 'connect', device_id: deviceId };
    }
    default:
      return undefined;
  }
}

/** Compact JSON, keys in the order of the message object. */
export function serializeSignal(message: OutboundSignal | object): string {
  return JSON.stringify(message);
}
