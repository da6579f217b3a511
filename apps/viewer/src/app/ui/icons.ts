// The interface's icon set: 24 × 24 outline paths drawn with round caps and
// joins in the current text colour.

const MONITOR = ['M3 5h18v11H3z', 'M8 20h8M12 16v4'];

export const ICONS: Readonly<Record<string, readonly string[]>> = {
  'fullscreen': ['M4 9V4h5M20 9V4h-5M4 15v5h5M20 15v5h-5'],
  'fullscreen-exit': ['M9 4v5H4M15 4v5h5M9 20v-5H4M15 20v-5h5'],
  'fit': [
    'M4 8V5a1 1 0 0 1 1-1h3M16 4h3a1 1 0 0 1 1 1v3M20 16v3a1 1 0 0 1-1 1h-3M8 20H5a1 1 0 0 1-1-1v-3',
    'M9 9h6v6H9z',
  ],
  'fill': ['M4 4h16v16H4z', 'M4 4l6 6M20 4l-6 6M4 20l6-6M20 20l-6-6'],
  'actual': ['M6 8.5 8.5 7v10', 'M12 10.5h.01M12 14h.01', 'M15.5 8.5 18 7v10'],
  'keyboard': [
    'M3 7h18a1 1 0 0 1 1 1v8a1 1 0 0 1-1 1H3a1 1 0 0 1-1-1V8a1 1 0 0 1 1-1z',
    'M6 11h.01M10 11h.01M14 11h.01M18 11h.01M7.5 14.5h9',
  ],
  'activity': ['M3 12h4l3-8 4 16 3-8h4'],
  'sun': [
    'M12 8a4 4 0 1 0 0 8 4 4 0 0 0 0-8z',
    'M12 2v2M12 20v2M4.9 4.9l1.4 1.4M17.7 17.7l1.4 1.4M2 12h2M20 12h2M4.9 19.1l1.4-1.4M17.7 6.3l1.4-1.4',
  ],
  'moon': ['M20 14.5A8 8 0 0 1 9.5 4a8 8 0 1 0 10.5 10.5z'],
  'system': MONITOR,
  'monitor': MONITOR,
  'power': ['M12 3v8', 'M6.3 6.3a8 8 0 1 0 11.4 0'],
  'settings': ['M4 7h9M17 7h3M4 17h3M11 17h9', 'M15 5v4M9 15v4'],
  'plus': ['M12 5v14M5 12h14'],
  'trash': ['M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13'],
  'clock': ['M12 3a9 9 0 1 0 0 18 9 9 0 0 0 0-18z', 'M12 7v5l3 2'],
  'arrow-right': ['M5 12h14M13 6l6 6-6 6'],
  'arrow-left': ['M19 12H5M11 6l-6 6 6 6'],
  'refresh': ['M20 11a8 8 0 1 0-2.3 6', 'M20 4v7h-7'],
  'lock': ['M6 11h12v9H6z', 'M8 11V8a4 4 0 0 1 8 0v3'],
  'chevron-up': ['M6 15l6-6 6 6'],
  'alert': ['M12 3l10 18H2z', 'M12 10v5M12 18h.01'],
  'x': ['M6 6l12 12M18 6L6 18'],
  'clipboard': [
    'M9 4h6v3H9z',
    'M9 5.5H6a1 1 0 0 0-1 1V20a1 1 0 0 0 1 1h12a1 1 0 0 0 1-1V6.5a1 1 0 0 0-1-1h-3',
  ],
  'upload': ['M12 16V4', 'M7 9l5-5 5 5', 'M4 16v3a1 1 0 0 0 1 1h14a1 1 0 0 0 1-1v-3'],
  'file': ['M7 3h7l5 5v12a1 1 0 0 1-1 1H7a1 1 0 0 1-1-1V4a1 1 0 0 1 1-1z', 'M14 3v5h5'],
  'check': ['M5 12.5l4.5 4.5L19 7.5'],
  'keypad': [
    'M5 3h14a2 2 0 0 1 2 2v14a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2z',
    'M8 8h.01M12 8h.01M16 8h.01M8 12h.01M12 12h.01M16 12h.01M8 16h.01M12 16h.01M16 16h.01',
  ],
  'chevron-down': ['M6 9l6 6 6-6'],
  'sparkles': [
    'M12 3l1.8 5.2L19 10l-5.2 1.8L12 17l-1.8-5.2L5 10l5.2-1.8z',
    'M19 15l.8 2.2L22 18l-2.2.8L19 21l-.8-2.2L16 18l2.2-.8z',
  ],
  'wifi': ['M5 12.5a10 10 0 0 1 14 0', 'M8.5 16a5 5 0 0 1 7 0', 'M12 19.5h.01'],
};

export function iconPaths(name: string): readonly string[] {
  return Object.hasOwn(ICONS, name) ? ICONS[name] : [];
}
