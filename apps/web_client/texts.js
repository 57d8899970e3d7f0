// The page's texts in the person's language, from the program's own
// translation table (text_table.js, made at build time): the first of the
// browser's languages the table has, or the one ?lang= names.
import { kLanguageTags, kTexts } from './text_table.js';

const kEnglish = 1;
const kTraditionalChinese = 3;
const kHebrew = 11;

let language = kEnglish;

// The table's index for a list of BCP 47 tags, English when none fits.
export function languageFor(tags) {
  for (const raw of tags) {
    const tag = String(raw).toLowerCase();
    const base = tag.split('-')[0];
    if (base === 'zh') return /-(hant|tw|hk|mo)(-|$)/.test(tag) ? kTraditionalChinese : 0;
    if (base === 'iw') return kHebrew;
    const index = kLanguageTags.findIndex((known) => known.toLowerCase().split('-')[0] === base);
    if (index >= 0) return index;
  }
  return kEnglish;
}

export function setLanguage(index) {
  language = index >= 0 && index < kLanguageTags.length ? index : kEnglish;
  document.documentElement.lang = kLanguageTags[language];
  document.documentElement.dir = language === kHebrew ? 'rtl' : 'ltr';
}

export function t(key) {
  const texts = kTexts[key];
  return texts ? texts[language] : key;
}

// A text with its "%d" filled in.
export function format(key, number) {
  return t(key).replace('%d', String(number));
}

// Elements name their texts: data-text for the content, data-title for the
// tooltip and accessible name, data-placeholder for an input's hint.
export function applyTexts(root = document) {
  for (const element of root.querySelectorAll('[data-text]')) element.textContent = t(element.dataset.text);
  for (const element of root.querySelectorAll('[data-title]')) {
    element.title = t(element.dataset.title);
    element.setAttribute('aria-label', element.title);
  }
  for (const element of root.querySelectorAll('[data-placeholder]')) element.placeholder = t(element.dataset.placeholder);
}
