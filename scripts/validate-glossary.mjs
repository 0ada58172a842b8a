// Checks a glossary file (Resources/cedict.tsv) against the rules the input
// method's reader applies when it opens the file, plus the stricter shape the
// shipped file must have. Usable as a module (validateGlossary) and from the
// command line: node scripts/validate-glossary.mjs <file>
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const kMaxFileBytes = 134217728;
const kMaxLegacyBytes = 2048;
const TAB = 0x09;
const LF = 0x0a;
const CR = 0x0d;

// Strict UTF-8 as the reader checks it: no NUL, no overlong form, no
// surrogate, nothing above U+10FFFF. Returns the offset of the first bad byte
// relative to `start`, or -1.
export function strictUtf8Error(bytes, start, end) {
  let i = start;
  while (i < end) {
    const b = bytes[i];
    if (b === 0) return i - start;
    if (b < 0x80) { ++i; continue; }
    let extra;
    let cp;
    if (b >= 0xc2 && b <= 0xdf) { extra = 1; cp = b & 0x1f; }
    else if (b >= 0xe0 && b <= 0xef) { extra = 2; cp = b & 0x0f; }
    else if (b >= 0xf0 && b <= 0xf4) { extra = 3; cp = b & 0x07; }
    else return i - start;
    if (end - i <= extra) return i - start;
    for (let k = 1; k <= extra; ++k) {
      const c = bytes[i + k];
      if (c < 0x80 || c > 0xbf) return i - start;
      cp = (cp << 6) | (c & 0x3f);
    }
    if ((extra === 2 && cp < 0x800) || (extra === 3 && cp < 0x10000)) return i - start;
    if (cp >= 0xd800 && cp <= 0xdfff) return i - start;
    if (cp > 0x10ffff) return i - start;
    i += extra + 1;
  }
  return -1;
}

function compareBytes(a, aStart, aEnd, b, bStart, bEnd) {
  const n = Math.min(aEnd - aStart, bEnd - bStart);
  for (let k = 0; k < n; ++k) {
    const d = a[aStart + k] - b[bStart + k];
    if (d !== 0) return d;
  }
  return (aEnd - aStart) - (bEnd - bStart);
}

// Returns { lines, errors, entries } where entries maps the headwords named in
// `wanted` to their columns. `shipped` adds the rules of the generated file.
export function validateGlossary(bytes, { shipped = true, wanted = [] } = {}) {
  const errors = [];
  const entries = new Map();
  const wantedSet = new Set(wanted);
  const fail = (lineNo, message) => {
    errors.push(lineNo ? `line ${lineNo}: ${message}` : message);
  };

  if (bytes.length < 1 || bytes.length > kMaxFileBytes) {
    fail(0, `size ${bytes.length} is outside 1..${kMaxFileBytes} bytes`);
    return { lines: 0, errors, entries };
  }
  if (shipped) {
    if (bytes.length >= 3 && bytes[0] === 0xef && bytes[1] === 0xbb && bytes[2] === 0xbf) {
      fail(0, 'starts with a byte-order mark');
    }
    if (bytes[bytes.length - 1] !== LF) fail(0, 'does not end with a line feed');
  }

  let lineNo = 0;
  let prevStart = -1;
  let prevEnd = -1;
  let pos = 0;
  while (pos < bytes.length && errors.length < 20) {
    ++lineNo;
    let next = bytes.indexOf(LF, pos);
    if (next < 0) next = bytes.length;
    let end = next;
    if (end > pos && bytes[end - 1] === CR) {
      --end;
      if (shipped) fail(lineNo, 'carriage return');
    }
    const tab = bytes.indexOf(TAB, pos);
    if (tab < 0 || tab >= end) {
      fail(lineNo, end === pos ? 'empty line' : 'no TAB');
    } else if (tab === pos) {
      fail(lineNo, 'TAB as first byte');
    } else {
      const bad = strictUtf8Error(bytes, pos, end);
      if (bad >= 0) fail(lineNo, `invalid UTF-8 at byte ${bad}`);
      if (prevStart >= 0 && compareBytes(bytes, pos, tab, bytes, prevStart, prevEnd) <= 0) {
        fail(lineNo, 'headword not above the previous one');
      }
      prevStart = pos;
      prevEnd = tab;

      const tab2 = bytes.indexOf(TAB, tab + 1);
      const legacyEnd = tab2 >= 0 && tab2 < end ? tab2 : end;
      if (shipped) {
        if (legacyEnd - (tab + 1) > kMaxLegacyBytes) fail(lineNo, 'column 2 longer than 2048 bytes');
        if (legacyEnd === tab + 1) fail(lineNo, 'empty column 2');
        if (legacyEnd < end) {
          const third = bytes.toString('utf8', legacyEnd + 1, end);
          if (third.includes('\t')) fail(lineNo, 'more than three columns');
          if (third.trim() === '' || third.trim() !== third) fail(lineNo, 'column 3 blank or padded');
        }
      }
      if (wantedSet.size) {
        const headword = bytes.toString('utf8', pos, tab);
        if (wantedSet.has(headword)) {
          entries.set(headword, {
            legacy: bytes.toString('utf8', tab + 1, legacyEnd),
            preferred: legacyEnd < end ? bytes.toString('utf8', legacyEnd + 1, end) : '',
          });
        }
      }
    }
    pos = next + 1;
  }
  return { lines: lineNo, errors, entries };
}

// The checks the shipped file must pass: the reader's rules, the generated
// shape, and the English meanings the runtime check looks for.
const kRequiredMeanings = new Map([['你好', 'hello'], ['学习', 'learn']]);

export function checkShippedGlossary(bytes) {
  const result = validateGlossary(bytes, { shipped: true, wanted: [...kRequiredMeanings.keys()] });
  for (const [word, meaning] of kRequiredMeanings) {
    const entry = result.entries.get(word);
    if (!entry) result.errors.push(`no entry for ${word}`);
    else if (!entry.legacy.includes(meaning)) result.errors.push(`${word} does not mean "${meaning}"`);
  }
  return result;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  if (process.argv.length !== 3) {
    console.error('usage: node validate-glossary.mjs <cedict.tsv>');
    process.exit(2);
  }
  const result = checkShippedGlossary(fs.readFileSync(process.argv[2]));
  if (result.errors.length) {
    for (const e of result.errors) console.error(`${process.argv[2]}: ${e}`);
    process.exit(1);
  }
  console.log(`${process.argv[2]}: ${result.lines} lines, valid`);
}
