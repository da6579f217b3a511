// Where the remote picture lies on the page, how a page position becomes a
// position on the remote screen, how wheel events become scroll amounts, and
// the local zoom of the picture on touch devices.

export interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

export interface Size {
  width: number;
  height: number;
}

export interface Point {
  x: number;
  y: number;
}

/** The picture inside the video element: the element itself in "actual"
 *  mode or while a size is unknown, else the video scaled to fit inside
 *  ("fit") or to cover ("fill", and any other mode) the element, centred. */
export function pictureRect(element: Rect, video: Size, mode: string): Rect {
  if (mode === 'actual' || element.width <= 0 || element.height <= 0 || video.width <= 0 || video.height <= 0) {
    return { ...element };
  }
  const sx = element.width / video.width;
  const sy = element.height / video.height;
  const factor = mode === 'fit' ? Math.min(sx, sy) : Math.max(sx, sy);
  const width = video.width * factor;
  const height = video.height * factor;
  return {
    left: element.left + (element.width - width) / 2,
    top: element.top + (element.height - height) / 2,
    width,
    height,
  };
}

const clamp01 = (value: number): number => Math.min(1, Math.max(0, value));

/** A page position as a fraction of the picture, each axis held to 0..1
 *  (a click beside the picture lands on its nearest edge). */
export function normalizePoint(x: number, y: number, picture: Rect): Point {
  if (!(picture.width > 0) || !(picture.height > 0)) return { x: 0, y: 0 };
  return { x: clamp01((x - picture.left) / picture.width), y: clamp01((y - picture.top) / picture.height) };
}

export interface ModifierState {
  shiftKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  metaKey: boolean;
}

export const MOD_BITS = { shift: 1, ctrl: 2, alt: 4, meta: 8 } as const;

export function modifierBits(e: ModifierState): number {
  return (e.shiftKey ? MOD_BITS.shift : 0) | (e.ctrlKey ? MOD_BITS.ctrl : 0)
    | (e.altKey ? MOD_BITS.alt : 0) | (e.metaKey ? MOD_BITS.meta : 0);
}

export interface WheelLike {
  deltaX: number;
  deltaY: number;
  /** 0 pixels, 1 lines, 2 pages, as DOM wheel events count. */
  deltaMode: number;
}

const PIXELS_PER_LINE = 16;
const PIXELS_PER_PAGE = 800;

/** A wheel event's movement in CSS pixels, fractions kept: the scroll
 *  carry adds them up exactly. */
export function wheelDelta(e: WheelLike): { dx: number; dy: number } {
  const unit = e.deltaMode === 1 ? PIXELS_PER_LINE : e.deltaMode === 2 ? PIXELS_PER_PAGE : 1;
  return { dx: e.deltaX * unit, dy: e.deltaY * unit };
}

export const TAP_MAX_DISTANCE = 8;
export const TAP_MAX_MS = 300;

export function isTap(distance: number, durationMs: number): boolean {
  return distance <= TAP_MAX_DISTANCE && durationMs <= TAP_MAX_MS;
}

// ---- Local zoom: the picture scaled by `scale` and moved by tx, ty (never
// positive), so that it always covers the viewport.

export interface Zoom {
  scale: number;
  tx: number;
  ty: number;
}

export const NO_ZOOM: Readonly<Zoom> = Object.freeze({ scale: 1, tx: 0, ty: 0 });
export const MAX_ZOOM = 4;
// Pinching back to within 1 % of the picture's own size ends the zoom.
const UNZOOM_BELOW = 1.01;

export function clampScale(scale: number): number {
  if (!Number.isFinite(scale)) return 1;
  return Math.min(MAX_ZOOM, Math.max(1, scale));
}

export function isZoomed(zoom: Zoom): boolean {
  return zoom.scale > 1;
}

export function clampZoom(zoom: Zoom, viewport: Size): Zoom {
  const s = clampScale(zoom.scale);
  if (s <= UNZOOM_BELOW) return { ...NO_ZOOM };
  return {
    scale: s,
    tx: Math.min(0, Math.max(viewport.width - viewport.width * s, zoom.tx)),
    ty: Math.min(0, Math.max(viewport.height - viewport.height * s, zoom.ty)),
  };
}

/** Zooms to `scale` keeping the content under `anchor` (viewport
 *  coordinates) where it is. */
export function zoomAt(zoom: Zoom, scale: number, anchor: Point, viewport: Size): Zoom {
  const r = clampScale(scale);
  const contentX = (anchor.x - zoom.tx) / zoom.scale;
  const contentY = (anchor.y - zoom.ty) / zoom.scale;
  return clampZoom({ scale: r, tx: anchor.x - contentX * r, ty: anchor.y - contentY * r }, viewport);
}

export function panBy(zoom: Zoom, dx: number, dy: number, viewport: Size): Zoom {
  return clampZoom({ scale: zoom.scale, tx: zoom.tx + dx, ty: zoom.ty + dy }, viewport);
}

/** The CSS transform that shows a zoom, applied with its origin at the top
 *  left corner; empty when not zoomed. */
export function zoomTransform(zoom: Zoom): string {
  return isZoomed(zoom) ? `translate(${zoom.tx}px, ${zoom.ty}px) scale(${zoom.scale})` : '';
}
