// Output languages named for the settings page: the catalogue's translation targets, plus the
// offered variants the catalogue has no entry of its own for, each named in the interface
// language and sorted by that language's collation. Loaded by settings.html; node's test runner
// loads it as a module.
'use strict';
(function (root) {
  const text = (v) => (typeof v === 'string' ? v : '');

  // The engine's name of a tag in a language; the tag itself where the engine has none.
  function displayName(tag, locale) {
    try {
      const name = new Intl.DisplayNames([locale], { type: 'language' }).of(tag);
      return typeof name === 'string' && name ? name : tag;
    } catch (e) {
      return tag;
    }
  }

  function collator(locale) {
    try {
      return new Intl.Collator(locale).compare;
    } catch (e) {
      return new Intl.Collator().compare;
    }
  }

  // catalog: the answer of `language_catalog`; locale: the interface locale. A catalogue of
  // another shape gives the entries that can be read from it.
  function entries(catalog, locale) {
    const ui = text(locale) || 'zh-CN';
    const list = catalog && Array.isArray(catalog.entries) ? catalog.entries : [];
    const out = [];
    const seen = new Set();
    for (const e of list) {
      if (!e || typeof e !== 'object' || e.translation !== true || !text(e.tag)) continue;
      out.push(Object.assign({}, e));
      seen.add(e.tag);
    }
    const variants = catalog && Array.isArray(catalog.translation_target_variants)
      ? catalog.translation_target_variants : [];
    for (const tag of variants) {
      if (!text(tag) || seen.has(tag)) continue;
      seen.add(tag);
      out.push({ tag, base: tag.split('-')[0], name_zh: displayName(tag, 'zh-CN'), translation: true });
    }
    for (const e of out) e.name = ui === 'zh-CN' ? (text(e.name_zh) || e.tag) : displayName(e.tag, ui);
    const compare = collator(ui);
    out.sort((a, b) => compare(a.name, b.name));
    return out;
  }

  // The entry of a stored output language: its exact tag, else (a bare code stored by older
  // versions, kept as it is) the first entry of that base language.
  function current(list, setting) {
    if (!Array.isArray(list) || !text(setting)) return undefined;
    return list.find((e) => e.tag === setting) || list.find((e) => e.base === setting);
  }

  const LanguageNames = { entries, current };
  root.LanguageNames = LanguageNames;
  if (typeof module === 'object' && module.exports) module.exports = { LanguageNames };
})(typeof window === 'object' ? window : globalThis);
