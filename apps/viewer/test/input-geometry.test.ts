import { describe, expect, it } from 'vitest';

import {
  NO_ZOOM, clampScale, clampZoom, isTap, modifierBits, normalizePoint, panBy, pictureRect, wheelDelta, zoomAt,
  zoomTransform,
} from '../src/app/core/input-geometry';

const ELEMENT = { left: 0, top: 0, width: 1000, height: 1000 };
const HD = { width: 1920, height: 1080 };

describe('the picture inside the video element', () => {
  it.each([
    ['fit: bars above and below', ELEMENT, HD, 'fit', { left: 0, top: 218.75, width: 1000, height: 562.5 }],
    ['fit: bars beside', { left: 10, top: 20, width: 400, height: 100 }, HD, 'fit',
      { left: 10 + (400 - 1920 / 10.8) / 2, top: 20, width: 1920 / 10.8, height: 100 }],
    ['fill: cropped left and right', ELEMENT, HD, 'fill',
      { left: (1000 - 1920 * (1000 / 1080)) / 2, top: 0, width: 1920 * (1000 / 1080), height: 1000 }],
    ['an unknown mode counts as fill', ELEMENT, HD, 'zoom',
      { left: (1000 - 1920 * (1000 / 1080)) / 2, top: 0, width: 1920 * (1000 / 1080), height: 1000 }],
    ['actual: the element is the picture', { left: -40, top: 5, width: 1920, height: 1080 }, HD, 'actual',
      { left: -40, top: 5, width: 1920, height: 1080 }],
    ['a stream without a size yet: the element', ELEMENT, { width: 0, height: 0 }, 'fit', ELEMENT],
    ['an element without a size: itself', { left: 3, top: 4, width: 0, height: 50 }, HD, 'fill',
      { left: 3, top: 4, width: 0, height: 50 }],
  ])('%s', (_, element, video, mode, expected) => {
    const rect = pictureRect(element, video, mode);
    for (const key of ['left', 'top', 'width', 'height'] as const) expect(rect[key]).toBeCloseTo(expected[key], 6);
  });

  it.each([
    ['fit: a click on the bar above lands on the top edge', 'fit', 500, 100, 0.5, 0],
    ['fit: the bar below lands on the bottom edge', 'fit', 250, 900, 0.25, 1],
    ['fit: inside the picture', 'fit', 1000, 218.75 + 562.5 / 2, 1, 0.5],
    ['fill: the element\'s left edge is not the picture\'s', 'fill', 0, 500, 0.21875, 0.5],
    ['fill: the element\'s right edge', 'fill', 1000, 0, 0.78125, 0],
  ])('%s', (_, mode, x, y, nx, ny) => {
    const point = normalizePoint(x, y, pictureRect(ELEMENT, HD, mode));
    expect(point.x).toBeCloseTo(nx, 9);
    expect(point.y).toBeCloseTo(ny, 9);
  });

  it('maps every position of a picture without area to the top left corner', () => {
    expect(normalizePoint(50, 50, { left: 0, top: 0, width: 0, height: 10 })).toEqual({ x: 0, y: 0 });
    expect(normalizePoint(50, 50, { left: 0, top: 0, width: 10, height: -1 })).toEqual({ x: 0, y: 0 });
  });
});

describe('wheel and keys', () => {
  it.each([
    ['3 lines down', { deltaX: 0, deltaY: 3, deltaMode: 1 }, 0, 48],
    ['1 page down', { deltaX: 0, deltaY: 1, deltaMode: 2 }, 0, 800],
    ['pixels as they are', { deltaX: -120, deltaY: 53, deltaMode: 0 }, -120, 53],
    ['fractions of a pixel kept for the carry', { deltaX: -0.5, deltaY: 0.4, deltaMode: 0 }, -0.5, 0.4],
    ['a fraction of a line sideways', { deltaX: -1.5, deltaY: 0, deltaMode: 1 }, -24, 0],
  ])('%s', (_, event, dx, dy) => {
    expect(wheelDelta(event)).toEqual({ dx, dy });
  });

  it.each([
    [{ shiftKey: true, ctrlKey: false, altKey: false, metaKey: false }, 1],
    [{ shiftKey: false, ctrlKey: true, altKey: true, metaKey: false }, 6],
    [{ shiftKey: true, ctrlKey: true, altKey: true, metaKey: true }, 15],
    [{ shiftKey: false, ctrlKey: false, altKey: false, metaKey: false }, 0],
  ])('modifier bits of %j are %i', (event, bits) => {
    expect(modifierBits(event)).toBe(bits);
  });

  it.each([
    [8, 300, true],
    [8.01, 100, false],
    [0, 301, false],
  ])('a touch moved %f px for %i ms is a tap: %s', (distance, ms, tap) => {
    expect(isTap(distance, ms)).toBe(tap);
  });
});

describe('local zoom', () => {
  const viewport = { width: 400, height: 300 };

  it.each([
    [Number.NaN, 1], [Number.POSITIVE_INFINITY, 1], [0.5, 1], [2.5, 2.5], [9, 4],
  ])('scale %f is held to %f', (scale, held) => {
    expect(clampScale(scale)).toBe(held);
  });

  it('keeps the content under the anchor where it was', () => {
    const zoom = zoomAt(NO_ZOOM, 2, { x: 100, y: 50 }, viewport);
    expect(zoom).toEqual({ scale: 2, tx: -100, ty: -50 });
    // Zooming further around another point keeps that point fixed as well.
    const further = zoomAt(zoom, 3, { x: 300, y: 150 }, viewport);
    const before = { x: (300 - zoom.tx) / zoom.scale, y: (150 - zoom.ty) / zoom.scale };
    const after = { x: (300 - further.tx) / further.scale, y: (150 - further.ty) / further.scale };
    expect(after.x).toBeCloseTo(before.x, 9);
    expect(after.y).toBeCloseTo(before.y, 9);
  });

  it.each([
    ['past 4× stops at 4×', { scale: 6, tx: 0, ty: 0 }, { scale: 4, tx: 0, ty: 0 }],
    ['1.01× and less is no zoom at all', { scale: 1.01, tx: -3, ty: -2 }, NO_ZOOM],
    ['never moved right of or below the viewport', { scale: 2, tx: 50, ty: 10 }, { scale: 2, tx: 0, ty: 0 }],
    ['never moved so far that the viewport shows past the picture', { scale: 2, tx: -900, ty: -700 },
      { scale: 2, tx: -400, ty: -300 }],
  ])('%s', (_, zoom, expected) => {
    expect(clampZoom(zoom, viewport)).toEqual(expected);
  });

  it('pans within the picture only', () => {
    const zoom = { scale: 2, tx: -100, ty: -100 };
    expect(panBy(zoom, 30, -10, viewport)).toEqual({ scale: 2, tx: -70, ty: -110 });
    expect(panBy(zoom, 500, -500, viewport)).toEqual({ scale: 2, tx: 0, ty: -300 });
    expect(panBy(NO_ZOOM, 40, 40, viewport)).toEqual(NO_ZOOM);
  });

  it('draws a zoom as translate then scale, and no zoom as nothing', () => {
    expect(zoomTransform({ scale: 2, tx: -10, ty: -5.5 })).toBe('translate(-10px, -5.5px) scale(2)');
    expect(zoomTransform(NO_ZOOM)).toBe('');
  });
});
