import { test } from 'node:test';
import assert from 'node:assert/strict';
import { languageCodes, languageLabels, translate, translations } from '../src/lib/i18n.js';

test('every language holds the same 56 keys, none empty', () => {
  const keys = Object.keys(translations.fr);
  assert.equal(keys.length, 56);
  assert.deepEqual(Object.keys(translations), languageCodes);
  for (const code of languageCodes) {
    assert.deepEqual(Object.keys(translations[code]), keys, code);
    for (const k of keys) assert.ok(translations[code][k].length > 0, `${code}.${k}`);
  }
  assert.deepEqual(Object.keys(languageLabels), ['fr', 'en', 'es', 'cn']);
});

test('translate', async (t) => {
  // [name, language, key, params, expected]
  const cases = [
    ['French', 'fr', 'saved', undefined, '✓ Sauvegardé !'],
    ['English', 'en', 'remove', undefined, 'Delete'],
    ['Chinese', 'cn', 'instructions', undefined, '配置'],
    ['unknown language falls back to French', 'de', 'close', undefined, 'Fermer'],
    ['unknown key gives the key', 'en', 'noSuchKey', undefined, 'noSuchKey'],
    ['unknown key in an unknown language', 'xx', 'nope', undefined, 'nope'],
    ['inherited names are not keys', 'en', 'toString', undefined, 'toString'],
    ['French preview', 'fr', 'preview', { text: 'abc' }, '« abc »'],
    ['English preview', 'en', 'preview', { text: 'abc' }, '" abc "'],
    ['Chinese preview', 'cn', 'preview', { text: 'abc' }, '「abc」'],
    ['no parameters keep the placeholder', 'fr', 'preview', undefined, '« {text} »'],
    ['a parameter without placeholder changes nothing', 'en', 'copy', { text: 'x' }, 'Copy'],
    ['an unrelated parameter leaves the placeholder', 'en', 'preview', { other: 'x' }, '" {text} "'],
    ['$& stays literal', 'fr', 'preview', { text: '$&' }, '« $& »'],
    ["$' and $` stay literal", 'fr', 'preview', { text: "$'$`" }, "« $'$` »"],
    ['$$ stays literal', 'fr', 'preview', { text: 'a$$b' }, '« a$$b »'],
    ['braces, quotes and ampersands stay', 'en', 'preview', { text: '{text} & "q"' }, '" {text} & "q" "'],
  ];
  for (const [name, lang, key, params, want] of cases) {
    await t.test(name, () => assert.equal(translate(lang, key, params), want));
  }
});

test('translate fills only the first occurrence of a placeholder', () => {
  translations.en.__twice = '{text}-{text}';
  try {
    assert.equal(translate('en', '__twice', { text: 'x' }), 'x-{text}');
    assert.equal(translate('es', '__twice', { text: 'x' }), '__twice', 'not in French either');
    translations.fr.__twice = 'fr {text}';
    translations.es.__twice = '';
    assert.equal(translate('es', '__twice', { text: 'y' }), 'fr y', 'an empty text falls back to French');
  } finally {
    for (const c of languageCodes) delete translations[c].__twice;
  }
});

test('launch at login is named after the platform', async (t) => {
  // [language, platform, expected]
  const cases = [
    ['fr', 'linux', "Démarrer à l'ouverture de session"],
    ['en', 'linux', 'Start at login'],
    ['es', 'linux', 'Iniciar al abrir sesión'],
    ['cn', 'linux', '开机启动'],
    ['de', 'linux', "Démarrer à l'ouverture de session"],
    ['fr', 'windows', 'Démarrer avec Windows'],
    ['en', 'windows', 'Start with Windows'],
    ['es', 'windows', 'Iniciar con Windows'],
    ['cn', 'windows', '开机启动'],
  ];
  for (const [lang, on, want] of cases) {
    await t.test(`${lang} on ${on}`, () => assert.equal(translate(lang, 'startWithWindows', undefined, on), want));
  }
  assert.equal(translate('en', 'saved', undefined, 'linux'), '✓ Saved!', 'other texts are shared');
  assert.equal(translate('en', 'toString', undefined, 'constructor'), 'toString', 'no inherited platform');
  if (process.platform !== 'win32') assert.equal(translate('en', 'startWithWindows'), 'Start at login');
});
