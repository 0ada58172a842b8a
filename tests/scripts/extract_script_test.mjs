// Static checks of the extraction script services/release/extract.ps1, which only Windows PowerShell
// 5.1 can run (its behaviour on packages must be tried on Windows before a release): the tree-sitter
// PowerShell grammar parses its exact bytes without an error, and the parameters, the failure texts,
// the error handling and the commands are those the install job relies on.
//
//   WENDRAKE_SCRIPT_TEST_MODULES=<folder with node_modules> node --test extract_script_test.mjs
//
// The folder holds web-tree-sitter and tree-sitter-powershell as package-lock.json pins them; the test
// build installs them into its build tree.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const scriptPath = path.join(here, '..', '..', 'services', 'release', 'extract.ps1');
const modules = process.env.WENDRAKE_SCRIPT_TEST_MODULES;
if (!modules) throw new Error('WENDRAKE_SCRIPT_TEST_MODULES must name the folder of the installed modules');
const require = createRequire(path.join(modules, 'package.json'));
const { Parser, Language } = require('web-tree-sitter');

await Parser.init();
const parser = new Parser();
parser.setLanguage(await Language.load(require.resolve('tree-sitter-powershell/tree-sitter-powershell.wasm')));

const bytes = fs.readFileSync(scriptPath);
const source = new TextDecoder('utf-8', { fatal: true }).decode(bytes);
const tree = parser.parse(source);

// Every node once, in document order; walked with a cursor, as asking each node for its children is
// slow on a tree this deep.
const everyNode = [];
{
  const cursor = tree.walk();
  for (let more = true; more;) {
    everyNode.push(cursor.currentNode);
    if (cursor.gotoFirstChild()) continue;
    while (!cursor.gotoNextSibling()) {
      if (!cursor.gotoParent()) {
        more = false;
        break;
      }
    }
  }
}
const all = (type) => everyNode.filter((node) => node.type === type);
const statements = (node) => node.namedChildren.filter((child) => child.type !== 'comment');
const stringValue = (node) => node.text.replace(/^'|'$/g, '');

function flowStatements(keyword) {
  return all('flow_control_statement').filter((node) => node.child(0).text.toLowerCase() === keyword);
}

const kFailureTexts = [
  'entries', 'existing destination', 'unsafe entry', 'unsafe name', 'duplicate or outside entry',
  'expanded size', 'manifest', 'product', 'file count', 'manifest path', 'manifest outside', 'file size',
  'file hash', 'binary version',
];

test('the grammar flags a broken script, and parses the exact bytes of this one without a fault', () => {
  assert.ok(parser.parse('param([string]$A\nif ( {').rootNode.hasError);
  const faults = everyNode
    .filter((node) => node.isError || node.isMissing)
    .map((node) => `${node.isMissing ? 'MISSING' : 'ERROR'} at ${node.startPosition.row + 1}:${node.startPosition.column + 1}`);
  assert.deepEqual(faults, []);
});

test('the source is UTF-8 without a byte order mark (the install job writes one before it)', () => {
  assert.notDeepEqual([...bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
  assert.ok(!source.startsWith('\ufeff'));
});

test('the three string parameters come first, then strict mode and terminating errors', () => {
  const [first, body, ...rest] = statements(tree.rootNode);
  assert.equal(first.type, 'param_block');
  assert.equal(rest.length, 0);
  const parameters = all('script_parameter').map((parameter) => {
    const types = parameter.descendantsOfType('type_literal').map((type) => type.text.toLowerCase());
    return `${types.join('')}${parameter.descendantsOfType('variable')[0].text}`;
  });
  assert.deepEqual(parameters, ['[string]$Archive', '[string]$Destination', '[string]$ExpectedVersion']);

  const [strict, preference] = statements(body);
  assert.equal(strict.text, 'Set-StrictMode -Version Latest');
  assert.equal(preference.text, "$ErrorActionPreference = 'Stop'");
});

test('the whole body is one try whose catch writes to standard error and exits 1, then exit 0', () => {
  const body = statements(statements(tree.rootNode)[1]);
  assert.deepEqual(body.slice(2).map((node) => node.type), ['try_statement', 'flow_control_statement']);
  assert.equal(body[3].text, 'exit 0');
  const catches = body[2].descendantsOfType('catch_clause');
  assert.equal(catches.length, 1);
  assert.match(catches[0].text, /\[Console\]::Error\.WriteLine\(/);
  assert.deepEqual(flowStatements('exit').map((node) => node.text), ['exit 1', 'exit 0']);
  assert.ok(catches[0].text.includes('exit 1'));
});

test('every failure text is thrown exactly once, and nothing else is thrown', () => {
  const thrown = flowStatements('throw').map((node) => {
    const literals = node.descendantsOfType('string_literal');
    assert.equal(literals.length, 1, node.text);
    return stringValue(literals[0]);
  });
  assert.deepEqual([...thrown].sort(), [...kFailureTexts].sort());
});

test('the package manifest is read strictly and compared ordinally, version and hashes by case', () => {
  const literals = all('string_literal').map(stringValue);
  assert.ok(literals.includes('言屿 Windows'));
  assert.match(source, /\[Text\.UTF8Encoding\]::new\(\$false, \$true\)/);
  assert.match(source, /\$version -ceq \$ExpectedVersion/);
  assert.match(source, /\$productVersion -ceq \$ExpectedVersion/);
  assert.match(source, /\.Hash\.ToLowerInvariant\(\)/);
  assert.match(source, /\$actual -ceq \$sha256/);
  assert.match(source, /\[IO\.Compression\.ZipFileExtensions\]::ExtractToFile\(\$item\.Entry, \$item\.Target, \$false\)/);
  // -eq and -ne ignore case: they may compare only numbers and the literal dots.
  for (const operator of all('comparison_operator').filter((node) => /^-(eq|ne)$/i.test(node.text))) {
    const line = source.split('\n')[operator.startPosition.row];
    assert.doesNotMatch(line, /-(eq|ne) ['"][^'".]/i, line);
  }
});

test('only the expected cmdlets run, with literal paths, and nothing fetches or starts code', () => {
  const allowed = new Set([
    'set-strictmode', 'add-type', 'test-path', 'get-childitem', 'get-item', 'get-filehash', 'convertfrom-json',
  ]);
  const commands = all('command');
  for (const command of commands) {
    const name = command.childForFieldName('command_name');
    assert.ok(name, `a command without a plain name: ${command.text}`);
    assert.ok(allowed.has(name.text.toLowerCase()), name.text);
    if (/^(test-path|get-childitem|get-item|get-filehash)$/i.test(name.text)) {
      assert.match(command.text, /-LiteralPath /, command.text);
      assert.doesNotMatch(command.text, /\s-Path\b/, command.text);
    }
  }
  assert.deepEqual(all('command_invokation_operator'), []);
  const forbidden = /\b(Invoke-Expression|iex|Start-Process|saps|Invoke-Command|Invoke-Item|Invoke-WebRequest|iwr|Invoke-RestMethod|irm|Start-BitsTransfer|WebClient|WebRequest|HttpClient|TypeDefinition|ScriptBlock)\b|Process\]::Start/i;
  assert.doesNotMatch(source, forbidden);
});
