import { preview_hold_ms, preview_settings } from '../src/api/preview.js';

const DEFAULTS = { enabled: true, seconds: 4, maxLines: 3, fontPx: 13 };

describe('preview_settings', () => {
  test.each([
    ['no record', undefined, {}],
    ['null record', null, {}],
    ['an empty record', {}, {}],
    ['seconds below the range', { previewSeconds: 0 }, { seconds: 2 }],
    ['seconds above the range', { previewSeconds: 11 }, { seconds: 10 }],
    ['a half rounds up', { previewSeconds: 3.5 }, { seconds: 4 }],
    ['just under a half rounds down', { previewSeconds: 6.49 }, { seconds: 6 }],
    ['digits in a string are not a number', { previewSeconds: '7' }, { seconds: 4 }],
    ['not finite', { previewSeconds: Infinity, previewFontPx: NaN }, {}],
    ['null lines', { previewMaxLines: null }, { maxLines: 3 }],
    ['lines in range', { previewMaxLines: 10 }, { maxLines: 10 }],
    ['a font too large', { previewFontPx: 40 }, { fontPx: 22 }],
    ['a font too small', { previewFontPx: -3 }, { fontPx: 10 }],
    ['enabled null', { previewEnabled: null }, { enabled: true }],
    ['disabled', { previewEnabled: false }, { enabled: false }],
    [
      'a whole record in range',
      { previewEnabled: true, previewSeconds: 9, previewMaxLines: 1, previewFontPx: 20 },
      { seconds: 9, maxLines: 1, fontPx: 20 },
    ],
  ])('%s', (_, record, changed) => {
    expect(preview_settings(record)).toEqual({ ...DEFAULTS, ...changed });
  });

  test('the hold time follows the seconds only while the preview is on', () => {
    expect(preview_hold_ms(preview_settings({ previewSeconds: 4 }))).toBe(4000);
    expect(preview_hold_ms(preview_settings({ previewSeconds: 9 }))).toBe(9000);
    expect(preview_hold_ms(preview_settings({ previewEnabled: false, previewSeconds: 9 }))).toBe(
      6000,
    );
  });
});
