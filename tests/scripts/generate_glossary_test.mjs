// The generator's order of senses on a small fixture of CC-CEDICT rows, counts and readings, its pinned
// inputs, and the order checks over the shipped glossary. ctest names the shipped inputs in the
// environment: WENDRAKE_GLOSSARY (the generated file), WENDRAKE_CEDICT_CACHE (the cached cc-cedict
// tarball's folder), WENDRAKE_WORD_COUNTS (essay.txt), WENDRAKE_SYLLABLE_WEIGHTS and
// WENDRAKE_TONE_WEIGHTS (the luna_pinyin and terra_pinyin dictionaries).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import test from 'node:test';
import { buildGlossary, cedictRows, kTarball, parseCounts, readCounts } from '../../scripts/generate-glossary.mjs';
import { isNameReading, parseRimeDictionary, Readings, readReadings } from '../../scripts/glossary-readings.mjs';
import { checkFrequentReadings, isMarkedSense, readingReport, senseOrderReport } from '../../scripts/validate-glossary.mjs';

const rows = [
  // A rare form listed first, and a marked sense of the common form before a plain one.
  ['攷', '考', 'kao3', ['to beat', 'variant of 考[kao3]']],
  ['考', '考', 'kao3', ['(literary) deceased father', 'to test']],
  // A form without a count goes after the counted one.
  ['証', '证', 'zheng4', 'to admonish'],
  ['證', '证', 'zheng4', 'certificate'],
  // No form counted: CC-CEDICT's order.
  ['乙', '甲', 'yi3', 'second'],
  ['甲', '甲', 'jia3', ['first', 'armour']],
  // Two readings of one form that the dictionaries do not weigh keep their order; a sense both list is
  // kept once.
  ['行', '行', 'xing2', ['to walk', 'OK']],
  ['行', '行', 'hang2', ['row', 'OK']],
  // A name's entry (capitalised reading) listed first goes after the plain one, even of a rarer form.
  ['新', '新', 'Xin1', ['abbr. for Xinjiang', 'surname Xin']],
  ['噺', '新', 'xin1', 'new'],
  // A rare reading listed first: by the syllable's weight, and by the tone's where only tones differ.
  ['強', '强', 'jiang4', ['stubborn', '(literary) unyielding']],
  ['強', '强', 'qiang2', ['strong', '(literary) violent']],
  ['號', '号', 'hao2', ['roar', 'cry']],
  ['號', '号', 'hao4', 'number'],
  // Order alone does not reach the common meaning: the preferred gloss does.
  ['傢伙', '家伙', 'jia1 huo5', 'variant of 家伙[jia1 huo5]'],
  ['家伙', '家伙', 'jia1 huo5', ['household dish, implement or furniture', '(coll.) guy']],
];
const counts = parseCounts('攷\t113\n考\t17459\n證\t5\n行\t7\n傢伙\t5164\n家伙\t0\n新\t500\n', 'fixture');
const preferred = new Map([['家伙', 'guy; chap']]);
const header = '---\nname: fixture\n...\n';
const readings = new Readings(
  parseRimeDictionary(`${header}號\thao\n強\tjiang\t0.01%\n強\tqiang\t99.99%\n`, 'syllables'),
  parseRimeDictionary(`${header}強\tqiang2\n強\tjiang4\n號\thao2\t1%\n號\thao4\t99%\n`, 'tones'));

test('senses in the order of use', () => {
  const lines = buildGlossary(rows, preferred, counts, readings).toString('utf8').split('\n');
  const byHeadword = new Map(lines.filter((l) => l).map((l) => [l.split('\t')[0], l.slice(l.indexOf('\t') + 1)]));
  assert.deepEqual(Object.fromEntries(byHeadword), {
    考: 'to test; (literary) deceased father; to beat; variant of 考[kao3]',
    证: 'certificate; to admonish',
    甲: 'second; first; armour',
    行: 'to walk; OK; row',
    新: 'new; abbr. for Xinjiang; surname Xin',
    强: 'strong; stubborn; (literary) violent; (literary) unyielding',
    号: 'number; roar; cry',
    家伙: 'variant of 家伙[jia1 huo5]; household dish, implement or furniture; (coll.) guy\tguy; chap',
  });
  assert.equal(lines.at(-1), '', 'ends with a line feed');
});

test('the same inputs give the same bytes', () => {
  const first = buildGlossary(rows, preferred, counts, readings);
  const again = buildGlossary(rows, preferred,
    parseCounts('新\t500\n家伙\t0\n傢伙\t5164\n行\t7\n證\t5\n考\t17459\n攷\t113\n', 'x'),
    new Readings(
      parseRimeDictionary(`${header}強\tqiang\t99.99%\n號\thao\n強\tjiang\t0.01%\n`, 'syllables'),
      parseRimeDictionary(`${header}號\thao4\t99%\n強\tjiang4\n號\thao2\t1%\n強\tqiang2\n`, 'tones')));
  assert.ok(first.equals(again));
});

test('a preferred gloss needs an entry', () => {
  assert.throws(() => buildGlossary(rows, new Map([['无', 'none']]), counts, readings), /preferred gloss for 无/);
});

test('the word counts and the reading weights are pinned', () => {
  const { WENDRAKE_SYLLABLE_WEIGHTS: syllables, WENDRAKE_TONE_WEIGHTS: tones } = process.env;
  assert.ok(syllables && tones, 'WENDRAKE_SYLLABLE_WEIGHTS and WENDRAKE_TONE_WEIGHTS');
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'glossary-counts-'));
  try {
    const file = path.join(folder, 'other.txt');
    fs.writeFileSync(file, '---\n...\n考\t17459\n');
    for (const [read, pin] of [
      [() => readCounts(file), /rime-essay 0\.0~git20230204\.e0519d0-1\)$/],
      [() => readReadings(file, tones), /rime-data-luna-pinyin 0\.0~git20230204\.79aeae2-3~deb12u1\)$/],
      [() => readReadings(syllables, file), /rime-data-terra-pinyin 0\.0~git20230206\.9427853-1\)$/],
    ]) {
      assert.throws(read, (e) => {
        assert.ok(!e.message.includes('\n'));
        assert.ok(e.message.startsWith(`${file} has SHA-256 `));
        assert.match(e.message, pin);
        return true;
      });
    }
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
  assert.throws(() => parseCounts('考 17459\n', 'essay.txt'), /^Error: essay\.txt:1: expected/);
  assert.throws(() => parseRimeDictionary('---\n...\n号\thao\tmost\n', 'dict'), /^Error: dict: line 1 after the header/);
  assert.throws(() => parseRimeDictionary('号\thao\n', 'dict'), /^Error: dict: no "\.\.\." line/);
});

test('the share of a reading', () => {
  const weights = new Readings(
    parseRimeDictionary(`${header}只\tzhi\n綠\tlv\t90%\n綠\tlu\t10%\n和\the\t90%\n和\thu\t10%\n` +
      '好\thao\n', 'syllables'),
    parseRimeDictionary(`${header}只\tzhi1\t0.1%\n只\tzhi3\n綠\tlv4\n和\the2\t90%\n和\the4\t3%\n`, 'tones'));
  for (const [traditional, pinyin, share] of [
    ['只', 'zhi3', 1 / 1.001],       // an unweighted reading has the full weight
    ['只', 'zhi1', 0.001 / 1.001],
    ['綠', 'lu:4', 0.9],             // CC-CEDICT's u: is Rime's v
    ['綠', 'lu4', 0.1],              // no toned reading of the syllable: the syllable's share
    ['和', 'he4', 0.9 * 3 / 93],     // the syllable's share split by the tones' weights
    ['和', 'He2', 0.9 * 90 / 93],    // a name's reading is weighed as its plain syllable
    ['好', 'hao4', 1],
    ['好', 'xi1', 0],                // a reading the character does not have
    ['新', 'xin1', null],            // a character the dictionaries do not know
    ['好好', 'hao3 hao3', null],     // words are not weighed
    ['A', 'A', null],
  ]) {
    const actual = weights.share(traditional, pinyin);
    if (share === null) assert.equal(actual, null, `${traditional} ${pinyin}`);
    else assert.ok(Math.abs(actual - share) < 1e-9, `${traditional} ${pinyin}: ${actual}, expected ${share}`);
  }
});

test('a capitalised syllable marks a name', () => {
  for (const pinyin of ['Xin1', 'Jia1 na2 da4', 'Xiang1 gang3', 'bai3 Qiang2']) assert.ok(isNameReading(pinyin), pinyin);
  for (const pinyin of ['xin1', 'A A zhi4', 'ka3 la1 O K', 'xx5', 'r5']) assert.ok(!isNameReading(pinyin), pinyin);
});

test('CC-CEDICT notes mark a sense, its words alone do not', () => {
  const marked = ['(literary) messenger', 'smile (archaic)', 'one hundred (old)', '(old usage) wife', '(arch.) minister',
    '(classical) to say', 'variant of 考[kao3]', 'old variant of 五[wu3]', 'Japanese variant of 藝|艺[yi4]',
    'just now (variant of 剛才|刚才[gang1 cai2])', 'erroneous variant of 野[ye3]',
    '"cliff" radical in Chinese characters (Kangxi radical 27)', 'Kangxi radical 50'];
  const plain = ['obsolete', 'classical music', '(lit.) to turn on one\'s heel', 'old soldier', 'radical; extremist',
    '(old-style weapon)', '(Old Testament prophet)', 'literary giant', 'to test'];
  for (const sense of marked) assert.ok(isMarkedSense(sense), sense);
  for (const sense of plain) assert.ok(!isMarkedSense(sense), sense);
});

test('the check counts a rarer form or a marked sense shown first', () => {
  const fixture = [
    ['聽', '听', 'ting1', 'to listen'], ['听', '听', 'yin3', 'smile (archaic)'],
    ['獲', '获', 'huo4', '(literary) to catch'], ['穫', '获', 'huo4', 'to reap'],
    ['價', '价', 'jia4', 'price'], ['价', '价', 'jie4', '(literary) messenger'],
  ];
  const fixtureCounts = parseCounts('聽\t300\n听\t2\n獲\t200\n穫\t20\n價\t100\n价\t1\n', 'fixture');
  const glossary = Buffer.from('价\tprice; (literary) messenger\n听\tsmile (archaic); to listen\n获\t(literary) to catch\n');
  const report = senseOrderReport(glossary, fixture, fixtureCounts, 2);
  assert.equal(report.checked, 2);  // 听 and 获, the two most frequent
  assert.deepEqual(report.wrong.map((w) => `${w.headword} ${w.why}`), ['听 rarer form', '获 marked sense']);
  const mended = Buffer.from('听\tto listen; smile (archaic)\n获\t(literary) to catch\tto obtain\n');
  assert.deepEqual(senseOrderReport(mended, fixture, fixtureCounts, 2), { checked: 2, chosen: 1, wrong: [] });
});

test('the check counts a name\'s or a rare reading\'s sense shown first', () => {
  const fixture = [
    ['新', '新', 'Xin1', 'abbr. for Xinjiang'], ['新', '新', 'xin1', 'new'],
    ['號', '号', 'hao2', 'roar'], ['號', '号', 'hao4', 'number'],
    ['強', '强', 'jiang4', 'stubborn'], ['強', '强', 'qiang2', 'strong'],
    ['行', '行', 'hang2', ['row', 'OK']], ['行', '行', 'xing2', ['to walk', 'OK']],
    ['加', '加', 'Jia1', 'Canada'], ['加', '加', 'jia1', 'to add'],
    ['新加坡', '新加坡', 'Xin1 jia1 po1', 'Singapore'],
  ];
  const fixtureCounts = parseCounts('新\t600\n號\t500\n強\t400\n行\t300\n加\t200\n新加坡\t900\n', 'fixture');
  const weights = new Readings(
    parseRimeDictionary(`${header}新\txin\n號\thao\n強\tjiang\t0.01%\n強\tqiang\t99.99%\n行\thang\t8%\n` +
      '行\txing\t92%\n加\tjia\n', 'syllables'),
    parseRimeDictionary(`${header}號\thao2\t1%\n號\thao4\t99%\n`, 'tones'));
  // 行 shows "OK", which its common reading has too; 加 has a preferred gloss; 新加坡 is a word.
  const glossary = Buffer.from('加\tCanada; to add\tto add\n号\troar; number\n强\tstubborn; strong\n' +
    '新\tabbr. for Xinjiang; new\n行\tOK; row; to walk\n');
  const report = readingReport(glossary, fixture, fixtureCounts, weights);
  assert.deepEqual({ ...report, wrong: report.wrong.map((w) => `${w.headword} ${w.why}: ${w.shown}`) },
    { checked: 5, chosen: 1, wrong: ['新 name: abbr. for Xinjiang', '号 rare reading: roar', '强 rare reading: stubborn'] });
  const { errors } = checkFrequentReadings(glossary, fixture, fixtureCounts, weights);
  assert.deepEqual(errors, ['3 of the 5 most frequent characters show first a name\'s or a rare reading\'s sense ' +
    '(at most 2): 新 "abbr. for Xinjiang", 号 "roar", 强 "stubborn"']);
  const mended = Buffer.from('加\tCanada; to add\tto add\n号\tnumber; roar\n强\tstrong; stubborn\n' +
    '新\tnew; abbr. for Xinjiang\n行\tOK; row; to walk\n');
  assert.deepEqual(readingReport(mended, fixture, fixtureCounts, weights), { checked: 5, chosen: 1, wrong: [] });
  assert.deepEqual(checkFrequentReadings(mended, fixture, fixtureCounts, weights).errors, []);
});

// The 10,000 most frequent headwords of the shipped glossary. Measured when the order was introduced:
// 95 shown first a sense of a rarer form or a marked one before, none after (README, "Offline glossary").
const kShippedHeadwords = 10000;
const kShippedBound = 5;

test('the shipped glossary shows common senses first', (t) => {
  const { WENDRAKE_GLOSSARY: glossary, WENDRAKE_CEDICT_CACHE: cache, WENDRAKE_WORD_COUNTS: essay } = process.env;
  assert.ok(glossary && cache && essay, 'WENDRAKE_GLOSSARY, WENDRAKE_CEDICT_CACHE and WENDRAKE_WORD_COUNTS');
  // The build has fetched it: the test never does.
  assert.ok(fs.existsSync(path.join(cache, kTarball)), `${cache} holds no ${kTarball}`);
  const report = senseOrderReport(fs.readFileSync(glossary), cedictRows(cache, 'npm'), readCounts(essay),
    kShippedHeadwords);
  t.diagnostic(`${report.checked} headwords, ${report.chosen} with a preferred gloss, ${report.wrong.length} wrong`);
  for (const w of report.wrong) t.diagnostic(`${w.headword} (${w.why}): ${w.shown}`);
  assert.equal(report.checked, kShippedHeadwords);
  assert.ok(report.wrong.length <= kShippedBound,
    report.wrong.map((w) => `${w.headword} (${w.why}): ${w.shown}`).join('\n'));
});
