#!/usr/bin/python3
"""Generates the three language documents embedded in the program.

    tools/gen_languages.py [output dir]      (default: resources/languages next to tools/)

Writes presentation.json (how languages are shown on the settings page), catalog.json (what
the service offers) and menu_labels.json (the output-language menu rows, one list per
interface language, sorted the way that language sorts). Names come from CLDR through ICU
(Debian's python3-icu; the display-name API is reached through ctypes because PyICU does not
wrap it), never from memory; OVERRIDES holds the few names that CLDR lacks. Debian's iso-codes
is used only to cross-check that every language code is a real one.

Run it by hand after changing the lists below, and commit its output.
"""

import ctypes
import json
import os
import sys
import unicodedata

import icu

# ---- what the service offers (maintained by hand from the service's capability list) ----

# Offered output languages, as full tags.
TRANSLATION_TARGET_VARIANTS = """
af-ZA am-ET ar-AE ar-EG ar-MA ar-SA as-IN ba-RU be-BY bg-BG bn-BD bo-CN br-FR bs-BA ca-ES cs-CZ
da-DK de-AT de-DE el-GR en-AU en-GB en-SG en-US es-ES es-MX es-US et-EE eu-ES fa-AF fa-IR fi-FI
fil-PH fo-FO fr-CA fr-FR gl-ES gu-IN ha-NG haw-US he-IL hi-IN hr-HR ht-HT hu-HU hy-AM id-ID is-IS
it-IT ja-JP jv-ID kk-KZ km-KH kn-IN ko-KR lb-LU ln-CD lo-LA lt-LT lv-LV mg-MG mk-MK ml-IN mn-MN
mr-IN ms-Arab ms-MY mt-MT my-MM nb-NO ne-NP nl-NL oc-FR pa-Arab pa-IN pl-PL pt-BR pt-PT ro-RO
ru-RU sa-IN sd-Deva sd-PK si-LK sk-SK sl-SI sn-ZW so-SO sq-AL sr-Cyrl sr-Latn sr-RS su-ID sv-SE
sw-KE sw-TZ ta-IN te-IN tg-TJ th-TH tr-TR uk-UA ur-PK vi-VN yo-NG yue-HK zh-CN zh-HK zh-TW
""".split()

# Targets that no deployed model writes correctly: a base code or a full tag.
TRANSLATION_UNSERVED = ["fo", "pa-Arab"]

# Variants that have no entry of their own on the settings page (the page names them itself).
VARIANTS_WITHOUT_ENTRY = "ar-EG ar-MA fa-AF ms-Arab pa-Arab sd-Deva sr-Cyrl sr-Latn sw-TZ".split()

# Languages listed for typing that cannot be chosen as an output language.
TRANSLATION_FALSE = "az-AZ fo-FO ka-GE ga-IE la-VA mi-NZ nn-NO ps-AF tk-TM tt-RU uz-UZ cy-GB yi-001".split()

# Listed, but never offered for dictation.
DICTATION_FALSE = ["ga-IE"]

FREQUENT = "zh-CN zh-TW zh-HK en-US en-GB en-AU en-SG ms-MY id-ID ja-JP ko-KR".split()

# Language codes under which the service knows a language, where they differ from the tag's.
BASE_CODE = {"fil": "tl", "nb": "no"}

ALIASES = {
    "zh-Hant": "zh-TW",
    "zh-Hans": "zh-CN",
    "zh-SG": "zh-CN",
    "cantonese": "yue",
    "mandarin": "zh",
    "fil": "tl",
    "nb": "no",
    "iw": "he",
    "jw": "jv",
}

# Languages whose input has been checked end to end through translation.
TRANSLATION_SOURCES_VERIFIED = """
ar bg bn ca cs da de el en es fa fi fr he hi hr hu id it ja ko ms nl no pl pt ro ru sk sv ta th
tl tr uk ur vi yue zh
""".split()

BADGE_IMAGES = {"zh-TW": "flag_zh_tw"}

CAPTURED = "2026-12-16"

# ---- interface languages ----

UI_LOCALES = ["zh-CN", "zh-TW", "en", "de", "es", "fr", "id", "it", "ja", "ko", "pt", "ru", "th", "vi"]
ICU_UI_LOCALE = {"zh-CN": "zh_Hans_CN", "zh-TW": "zh_Hant_TW"}

# (interface language, tag) -> label, for names that CLDR does not have in that language.
OVERRIDES = {}

# ---- ICU display names through the C API ----

_ver = icu.ICU_VERSION.split(".")[0]
_uc = ctypes.CDLL("libicuuc.so." + _ver)


def _fn(name, restype, *argtypes):
    f = getattr(_uc, name + "_" + _ver)
    f.restype = restype
    f.argtypes = argtypes
    return f


_open = _fn("uldn_openForContext", ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_int),
            ctypes.c_int32, ctypes.POINTER(ctypes.c_int))
_close = _fn("uldn_close", None, ctypes.c_void_p)
_locale_name = _fn("uldn_localeDisplayName", ctypes.c_int32, ctypes.c_void_p, ctypes.c_char_p,
                   ctypes.c_void_p, ctypes.c_int32, ctypes.POINTER(ctypes.c_int))
_language_name = _fn("uldn_languageDisplayName", ctypes.c_int32, ctypes.c_void_p, ctypes.c_char_p,
                     ctypes.c_void_p, ctypes.c_int32, ctypes.POINTER(ctypes.c_int))

UDISPCTX_DIALECT_NAMES = int(icu.UDisplayContext.DIALECT_NAMES)
UDISPCTX_STANDARD_NAMES = int(icu.UDisplayContext.STANDARD_NAMES)
UDISPCTX_MENU = int(icu.UDisplayContext.CAPITALIZATION_FOR_UI_LIST_OR_MENU)
UDISPCTX_STANDALONE = int(icu.UDisplayContext.CAPITALIZATION_FOR_STANDALONE)
UDISPCTX_LENGTH_SHORT = int(icu.UDisplayContext.LENGTH_SHORT)
UDISPCTX_NO_SUBSTITUTE = (3 << 8) + 1  # no name data: an empty answer instead of the code


class DisplayNames:
    def __init__(self, ui, dialect=True, capitalization=UDISPCTX_MENU):
        ctx = (ctypes.c_int * 4)(UDISPCTX_DIALECT_NAMES if dialect else UDISPCTX_STANDARD_NAMES,
                                 capitalization, UDISPCTX_LENGTH_SHORT, UDISPCTX_NO_SUBSTITUTE)
        err = ctypes.c_int(0)
        self.handle = _open(ui.encode(), ctx, 4, ctypes.byref(err))
        if err.value > 0:
            raise RuntimeError("uldn_openForContext %s: %d" % (ui, err.value))

    def _call(self, fn, code):
        buf = ctypes.create_string_buffer(512)
        err = ctypes.c_int(0)
        n = fn(self.handle, code.encode(), buf, 256, ctypes.byref(err))
        if err.value > 0 or n <= 0:
            return None
        return buf.raw[: 2 * n].decode("utf-16-le")

    def locale(self, tag):
        return self._call(_locale_name, tag.replace("-", "_"))

    def language(self, code):
        return self._call(_language_name, code)


# ---- cross-check against iso-codes ----

def iso_language_codes():
    codes = set()
    for name, field_names in (("iso_639-3.json", ("alpha_2", "alpha_3")), ("iso_639-2.json", ("alpha_2", "alpha_3"))):
        path = os.path.join("/usr/share/iso-codes/json", name)
        if not os.path.exists(path):
            continue
        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
        for entries in doc.values():
            for e in entries:
                for k in field_names:
                    if k in e:
                        codes.add(e[k])
    return codes


def base_of(tag):
    return tag.split("-")[0]


def badge_of(tag):
    parts = tag.split("-")
    region = next((p for p in parts[1:] if len(p) == 2 and p.isalpha()), None)
    if region is None:
        return "\U0001F310"  # globe with meridians: no single country
    return "".join(chr(0x1F1E6 + ord(c) - ord("A")) for c in region.upper())


def display_tag(tag):
    """Chinese variants differ above all in their script, so they are named with it (for
    zh-TW: Traditional Chinese (Taiwan))."""
    if base_of(tag) == "zh":
        return icu.Locale.addLikelySubtags(icu.Locale(tag.replace("-", "_"))).getName()
    return tag


def labels_for(ui, tags):
    """Each tag's name in `ui`: the bare language name where it is the only variant of its
    language among `tags`, else the full name with the region or script (dialect names where
    CLDR has them, such as British English)."""
    names = DisplayNames(ICU_UI_LOCALE.get(ui, ui))
    # Script and region in one bracket: the dialect form would give German
    # "Chinesisch (vereinfacht) (China)".
    standard = DisplayNames(ICU_UI_LOCALE.get(ui, ui), dialect=False)
    per_base = {}
    for t in tags:
        per_base.setdefault(base_of(t), []).append(t)
    out = {}
    for t in tags:
        if (ui, t) in OVERRIDES:
            out[t] = OVERRIDES[(ui, t)]
            continue
        alone = len(per_base[base_of(t)]) == 1
        if alone:
            label = names.language(base_of(t))
        elif display_tag(t) != t:
            label = standard.locale(display_tag(t))
        else:
            label = names.locale(t)
        if not label or label.lower() == base_of(t):
            raise SystemExit("no %s name for %s: add it to OVERRIDES" % (ui, t))
        out[t] = unicodedata.normalize("NFC", label)
    # Two rows with one label would be indistinguishable in a menu.
    seen = {}
    for t, label in out.items():
        if label in seen:
            raise SystemExit("%s: %s and %s are both labelled %r" % (ui, seen[label], t, label))
        seen[label] = t
    return out


def sorted_rows(ui, labels):
    collator = icu.Collator.createInstance(icu.Locale(ICU_UI_LOCALE.get(ui, ui)))
    return sorted(labels.items(), key=lambda kv: (collator.getSortKey(kv[1]), kv[0]))


def offered(variants, unserved):
    return [v for v in variants if v not in unserved and base_of(v) not in unserved]


def build():
    iso = iso_language_codes()
    all_tags = sorted(set(TRANSLATION_TARGET_VARIANTS) | set(TRANSLATION_FALSE))
    if iso:
        for t in all_tags:
            if base_of(t) not in iso:
                raise SystemExit("iso-codes does not know the language of " + t)

    targets = offered(TRANSLATION_TARGET_VARIANTS, TRANSLATION_UNSERVED)
    entry_tags = [t for t in TRANSLATION_TARGET_VARIANTS if t not in VARIANTS_WITHOUT_ENTRY]
    entry_tags += [t for t in TRANSLATION_FALSE if t not in entry_tags]

    # Names on the settings page: the entries and the offered targets decide which languages
    # need a region or script to tell their variants apart.
    named = sorted(set(targets) | set(entry_tags))
    name_zh = labels_for("zh-CN", named)

    english = DisplayNames("en", dialect=False, capitalization=UDISPCTX_STANDALONE)
    collator_en = icu.Collator.createInstance(icu.Locale("en"))

    def english_key(tag):
        return (collator_en.getSortKey(english.language(base_of(tag))), collator_en.getSortKey(english.locale(tag)), tag)

    entries = []
    for tag in sorted(entry_tags, key=english_key):
        initial = unicodedata.normalize("NFD", english.language(base_of(tag)))[0].upper()
        base = BASE_CODE.get(base_of(tag), base_of(tag))
        entries.append({
            "tag": tag,
            "base": base,
            "name_zh": name_zh[tag],
            "badge": badge_of(tag),
            "index": initial,
            "badge_image": BADGE_IMAGES.get(tag),
            "dictation": tag not in DICTATION_FALSE,
            "translation": tag not in TRANSLATION_FALSE,
        })

    presentation = {
        "schema_version": "language-presentation.v1",
        "note": ("What the service can do lives in the language catalogue; this file only says how a "
                 "language entry is shown: its Chinese name, badge and index letter. An entry with "
                 "dictation false stays listed for typing but is never offered for dictation."),
        "frequent": FREQUENT,
        "entries": entries,
    }

    def canonical(code):
        return BASE_CODE.get(code, code)

    dictation = sorted({canonical(base_of(t)) for t in entry_tags if t not in DICTATION_FALSE})
    translation_targets = sorted({canonical(base_of(t)) for t in TRANSLATION_TARGET_VARIANTS})
    catalog = {
        "schema_version": "language-catalog.v1",
        "provenance": {
            "translation": ("Translation is carried by the transcription request: the client sends the "
                            "chosen tag as target_language and the service writes the polished text in "
                            "that language."),
            "dictation": ("The dictation list is the set of base language codes that the service's "
                          "speech recognition accepts, as listed in its capability report."),
            "captured": "Lists captured from the service on " + CAPTURED + ".",
        },
        "dictation": dictation,
        "translation_targets": translation_targets,
        "translation_sources_verified": sorted(TRANSLATION_SOURCES_VERIFIED),
        "aliases": ALIASES,
        "translation_target_variants": TRANSLATION_TARGET_VARIANTS,
        "translation_unserved": TRANSLATION_UNSERVED,
    }

    menu = {}
    for ui in UI_LOCALES:
        menu[ui] = sorted_rows(ui, labels_for(ui, targets))
    return presentation, catalog, menu


def dump_menu(menu):
    lines = ["{"]
    for i, (ui, rows) in enumerate(menu.items()):
        lines.append("  %s: [" % json.dumps(ui))
        for j, (tag, label) in enumerate(rows):
            sep = "," if j + 1 < len(rows) else ""
            lines.append("    %s%s" % (json.dumps([tag, label], ensure_ascii=False), sep))
        lines.append("  ]" + ("," if i + 1 < len(menu) else ""))
    lines.append("}")
    return "\n".join(lines) + "\n"


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "resources", "languages")
    os.makedirs(out, exist_ok=True)
    presentation, catalog, menu = build()
    with open(os.path.join(out, "presentation.json"), "w", encoding="utf-8") as f:
        f.write(json.dumps(presentation, ensure_ascii=False, indent=2) + "\n")
    with open(os.path.join(out, "catalog.json"), "w", encoding="utf-8") as f:
        f.write(json.dumps(catalog, ensure_ascii=False, indent=2) + "\n")
    with open(os.path.join(out, "menu_labels.json"), "w", encoding="utf-8") as f:
        f.write(dump_menu(menu))
    print("%d entries, %d variants, %d menu rows per language" %
          (len(presentation["entries"]), len(catalog["translation_target_variants"]), len(menu["en"])))


if __name__ == "__main__":
    main()
