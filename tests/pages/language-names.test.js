// The settings page's output-language names (pages/language-names.js) under node's test runner,
// over a small catalogue and over the program's own.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { LanguageNames } = require(path.join(__dirname, '..', '..', 'pages', 'language-names.js'));

const root = path.join(__dirname, '..', '..');
const zhName = (tag) => new Intl.DisplayNames(['zh-CN'], { type: 'language' }).of(tag);
const nameIn = (locale, tag) => new Intl.DisplayNames([locale], { type: 'language' }).of(tag);

const small = {
  entries: [
    { tag: 'de-DE', base: 'de', name_zh: '德语', translation: true },
    { tag: 'af-ZA', base: 'af', name_zh: '南非荷兰语', translation: true },
    { tag: 'zu-ZA', base: 'zu', name_zh: '祖鲁语', translation: false },
    { tag: 'fr-FR', base: 'fr', name_zh: '法语', translation: true },
    { tag: 'en-US', base: 'en', name_zh: '英语（美国）', translation: true },
  ],
  // de-DE has its own entry; de-AT and pt-BR come only from here; zu-ZA is no target of its own.
  translation_target_variants: ['de-DE', 'de-AT', 'pt-BR', 'zu-ZA'],
};

test('targets are the translation entries plus the variants without an entry of their own', () => {
  const list = LanguageNames.entries(small, 'zh-CN');
  assert.deepEqual(list.map((e) => e.tag).sort(), ['af-ZA', 'de-AT', 'de-DE', 'en-US', 'fr-FR', 'pt-BR', 'zu-ZA']);
  // Each tag once, however often the catalogue names it.
  assert.equal(new Set(list.map((e) => e.tag)).size, list.length);
  const at = list.find((e) => e.tag === 'de-AT');
  assert.equal(at.base, 'de');
  assert.equal(at.name_zh, zhName('de-AT'));
  assert.equal(list.find((e) => e.tag === 'pt-BR').base, 'pt');
  // The catalogue's own fields stay; the catalogue itself is not changed.
  assert.equal(list.find((e) => e.tag === 'de-DE').name_zh, '德语');
  assert.equal(small.entries[0].name, undefined);
});

test('names: the catalogue Chinese in zh-CN, the engine names in any other language', () => {
  const zh = LanguageNames.entries(small, 'zh-CN');
  assert.equal(zh.find((e) => e.tag === 'de-DE').name, '德语');
  assert.equal(zh.find((e) => e.tag === 'en-US').name, '英语（美国）');
  assert.equal(zh.find((e) => e.tag === 'pt-BR').name, zhName('pt-BR'));
  for (const locale of ['en', 'de', 'ja']) {
    const list = LanguageNames.entries(small, locale);
    for (const e of list) assert.equal(e.name, nameIn(locale, e.tag), locale + ' ' + e.tag);
  }
  assert.equal(LanguageNames.entries(small, 'en').find((e) => e.tag === 'de-AT').name, 'Austrian German');
});

test('the list is sorted by the interface language collation', () => {
  for (const locale of ['zh-CN', 'en', 'de', 'sv', 'ja']) {
    const list = LanguageNames.entries(small, locale);
    const names = list.map((e) => e.name);
    const sorted = [...names].sort(new Intl.Collator(locale).compare);
    assert.deepEqual(names, sorted, locale);
  }
  // Collation, not code units: in German an umlaut sorts by its base letter, and in Chinese the
  // pinyin order (De 德 before Fa 法 before Nan 南), which the code points reverse in part.
  const catalog = {
    entries: [
      { tag: 'x-o', base: 'x', name_zh: 'Österreichisch', translation: true },
      { tag: 'x-z', base: 'x', name_zh: 'Zulu', translation: true },
      { tag: 'x-a', base: 'x', name_zh: 'Afrikaans', translation: true },
    ],
    translation_target_variants: [],
  };
  assert.deepEqual(LanguageNames.entries(catalog, 'zh-CN').map((e) => e.name), ['Afrikaans', 'Österreichisch', 'Zulu']);
  assert.deepEqual(LanguageNames.entries(small, 'zh-CN').filter((e) => ['德语', '法语', '南非荷兰语'].includes(e.name))
    .map((e) => e.name), ['德语', '法语', '南非荷兰语']);
});

test('current: the exact tag, else the first entry of a bare code, else nothing', () => {
  const list = LanguageNames.entries(small, 'en');
  const cases = [
    ['de-AT', 'de-AT'],
    ['de-DE', 'de-DE'],
    // A bare code of an older version: the first entry of that base in the list as shown.
    ['de', list.find((e) => e.base === 'de').tag],
    ['fr', 'fr-FR'],
    ['xx', undefined],
    ['', undefined],
    ['source', undefined],
  ];
  for (const [setting, want] of cases) {
    const got = LanguageNames.current(list, setting);
    assert.equal(got && got.tag, want, setting);
  }
  assert.equal(LanguageNames.current(list, 'de').tag, 'de-AT');  // "Austrian German" before "German"
  assert.equal(LanguageNames.current([], 'de'), undefined);
});

test('a malformed catalogue gives the entries that can be read from it', () => {
  assert.deepEqual(LanguageNames.entries(null, 'en'), []);
  assert.deepEqual(LanguageNames.entries({ entries: 'x', translation_target_variants: 7 }, 'en'), []);
  const list = LanguageNames.entries({ entries: [null, 5, { tag: 7, translation: true }, { tag: 'fr-FR', base: 'fr', translation: true }],
    translation_target_variants: [null, 3, 'it-IT'] }, 'en');
  assert.deepEqual(list.map((e) => e.tag), ['fr-FR', 'it-IT']);
  assert.equal(list[1].base, 'it');
});

test('the program catalogue: every offered target named, none twice, sorted', () => {
  const presentation = JSON.parse(fs.readFileSync(path.join(root, 'resources', 'languages', 'presentation.json'), 'utf8'));
  const catalog = JSON.parse(fs.readFileSync(path.join(root, 'resources', 'languages', 'catalog.json'), 'utf8'));
  const doc = Object.assign({}, presentation, { translation_target_variants: catalog.translation_target_variants });
  for (const locale of ['zh-CN', 'en', 'ja']) {
    const list = LanguageNames.entries(doc, locale);
    assert.ok(list.length >= presentation.entries.filter((e) => e.translation).length, locale);
    assert.equal(new Set(list.map((e) => e.tag)).size, list.length, locale);
    assert.ok(list.every((e) => typeof e.name === 'string' && e.name.length > 0), locale);
    const names = list.map((e) => e.name);
    assert.deepEqual(names, [...names].sort(new Intl.Collator(locale).compare), locale);
  }
});
