// The build-time validator must judge a file as the input method's reader does (the same table of
// files as the reader's test), and hold the shipped file to its stricter shape.
import assert from 'node:assert/strict';
import test from 'node:test';
import { checkShippedGlossary, validateGlossary } from '../../scripts/validate-glossary.mjs';

const readerCases = [
  ['LfLines', 'a\tx\nb\ty\n', true],
  ['CrLfLines', 'a\tx\r\nb\ty\r\n', true],
  ['NoFinalLf', 'a\tx\nb\ty', true],
  ['CrAtEndOfFile', 'a\tx\nb\ty\r', true],
  ['PrefixBeforeExtension', 'ab\tx\nabc\ty\n', true],
  ['FourByteCharacter', '\xF0\x9F\x98\x80\tsmile\n', true],
  ['EmptyFile', '', false],
  ['OnlyLf', '\n', false],
  ['TwoLfAtEnd', 'a\tx\n\n', false],
  ['DuplicateHeadword', 'a\tx\na\ty\n', false],
  ['OutOfOrder', 'b\tx\na\ty\n', false],
  ['ExtensionBeforePrefix', 'abc\tx\nab\ty\n', false],
  ['HighBytesSortAfterAscii', '\xE4\xB8\xAD\tx\nz\ty\n', false],
  ['TabFirstByte', '\ta\tx\n', false],
  ['LineWithoutTab', 'a\tx\nb\n', false],
  ['Nul', 'a\tx\x00y\n', false],
  ['OverlongTwoBytes', 'a\t\xC0\x80\n', false],
  ['OverlongThreeBytes', 'a\t\xE0\x80\xAF\n', false],
  ['EncodedSurrogate', 'a\t\xED\xA0\x80\n', false],
  ['AboveMaximum', 'a\t\xF4\x90\x80\x80\n', false],
  ['LoneContinuation', 'a\t\x80\n', false],
  ['CutSequenceAtEnd', 'a\t\xE4\xB8', false],
];

test('reader rules', () => {
  for (const [name, text, opens] of readerCases) {
    const { errors } = validateGlossary(Buffer.from(text, 'latin1'), { shipped: false });
    assert.equal(errors.length === 0, opens, `${name}: ${errors.join('; ')}`);
  }
});

const good = '你好\thello; hi\n学习\tto learn; to study\n';

test('shipped shape', () => {
  assert.deepEqual(checkShippedGlossary(Buffer.from(good)).errors, []);
  const refused = [
    ['BOM', '\uFEFF' + good],
    ['CRLF', good.replace(/\n/g, '\r\n')],
    ['NoFinalLf', good.slice(0, -1)],
    ['EmptyColumn2', good + '是\t\n'],
    ['Column2Over2048', good + '长\t' + 'x'.repeat(2049) + '\n'],
    ['PaddedColumn3', good + '行\trow\t OK\n'],
    ['FourColumns', good + '行\trow\tOK\textra\n'],
    ['NoLearnMeaning', '你好\thello\n学习\tto study\n'],
    ['NoHello', '学习\tto learn\n'],
  ];
  for (const [name, text] of refused) {
    // Keep the order rule out of the way: sort the lines by their bytes.
    const lines = text.split(/(?<=\n)/);
    const body = name === 'NoFinalLf' || name === 'BOM' ? text : lines
      .sort((a, b) => Buffer.compare(Buffer.from(a.split('\t')[0]), Buffer.from(b.split('\t')[0])))
      .join('');
    assert.notDeepEqual(checkShippedGlossary(Buffer.from(body)).errors, [], name);
  }
});
