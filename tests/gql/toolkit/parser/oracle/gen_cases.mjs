// Writes cases.json: documents with graphql-js 16's verdict on each (its tree
// in the dump form, or its syntax error with line and column). The parser
// test replays every case. Regenerate after changing the lists below:
//   (cd bench && npm ci) && node tests/gql/toolkit/parser/oracle/gen_cases.mjs
// ORACLE_MUTATIONS, ORACLE_SEED and ORACLE_OUT make a larger one-off set
// (replayed with TARVO_PARSER_ORACLE=file test_gql_parser).
import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parse, GraphQLError, version } from './graphql.mjs';
import { dumpDocument } from './dump.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const fixturesDir = join(here, '../../../../fixtures/graphql');

const handWritten = [
  // executable documents
  '{ a }',
  'query { a }',
  'query Q { a b c }',
  'query Q($a: Int, $b: [String!]! = ["x"], $c: In = {a: 1, b: [1.5, -2e3]} @d(x: 1)) @q { a }',
  'mutation M { like(id: 1) { count } }',
  'subscription S { s }',
  '{ alias: field(a: 1, b: "s", c: true, d: false, e: null, f: ENUM, g: $v, h: [], i: {}) }',
  '{ a(x: [[1, [2]], {a: {b: [$v]}}]) }',
  '{ ...F ... on T { a } ... @d { b } ... { c } }',
  'fragment F on T @d { a }',
  'fragment F on T { ...G }\nfragment G on T { a }',
  '{ a(x: -0, y: 0.0, z: 1e10, w: 1E-2, v: -1.5e+3) }',
  '{ a(x: "\\" \\\\ \\/ \\b \\f \\n \\r \\t") }',
  '{ a(x: "\\u0041\\u00e9\\u{1F600}\\uD83D\\uDE00\\u{0}") }',
  '{ a(x: "é日本😀") b }',
  '{ a(x: """  block\n    indented\n  more\n\n""") }',
  '{ a(x: """\n\n   a\n     b\n\n   c\n\n""") }',
  '{ a(x: """ \\""" escaped \\"""  """) }',
  '{ a(x: """\r\n  crlf\r\n  lines\r""") }',
  '{ a(x: """""") }',
  '{ a(x: """\n   \n """) }',
  '\ufeff{ a }',
  '# comment\n{ a # trailing\n}',
  '{ a },,,\t,',
  '{ a }\r\n{ b }\r{ c }',
  '{ on fragment query mutation subscription type true: null }',
  'query on { a }',
  '{ a(x: "é" y: 1) b }',
  '{ __typename }',
  '{ a(x: 1) @skip(if: true) @include(if: $v) }',
  '# 😀\n{ 😀 }',
  '{ a(x: "😀") b(y: 1 z: $😀) }',
  // type system documents
  'schema { query: Q mutation: M subscription: S }',
  '"desc" schema @d { query: Q }',
  'scalar S @d(a: 1)',
  'type T implements I & J @d { f(a: Int = 1 @d, b: [In!]!): String @e }',
  'type T implements & I { f: Int }',
  'type T implements I J { f: Int }',
  'interface I implements J & K { f: Int }',
  'union U = A | B',
  'union U = | A | B',
  'union U @d',
  'enum E { A B @d C }',
  'enum E { "desc" A """block""" B }',
  'input In { a: Int = 1, b: String! @d }',
  'directive @d(a: Int) repeatable on FIELD | QUERY',
  'directive @d on | FIELD | FRAGMENT_SPREAD',
  '"""Described"""\ndirective @d on SCHEMA',
  'extend schema @d',
  'extend schema { query: Q }',
  'extend scalar S @d',
  'extend type T implements I',
  'extend type T @d',
  'extend type T { f: Int }',
  'extend interface I { f: Int }',
  'extend union U = C',
  'extend union U @d',
  'extend enum E { D }',
  'extend input In { c: Int }',
  'type Query { a: Int }\n{ a }',
  'type T { f(a: Int = $x): Int }',
  '"d" query { a }',
  '"d" fragment F on T { a }',
  '"d" extend type T @d',
  '"d" { a }',
  'type T',
  'type T {}',
  'enum E { true }',
  'enum E { null }',
  'enum E { "a" "false" }',
  'input I { a: Int = $v }',
  // errors of the lexer
  '',
  '   # only a comment',
  '{ a(x: %) }',
  '{ a(x: \'s\') }',
  '{ a(x: "unterminated) }',
  '{ a(x: "line\nbreak") }',
  '{ a(x: """never closed) }',
  '{ a(x: "\\q") }',
  '{ a(x: "\\u12") }',
  '{ a(x: "\\u12G4") }',
  '{ a(x: "\\uD800") }',
  '{ a(x: "\\uD800\\u0041") }',
  '{ a(x: "\\uDC00") }',
  '{ a(x: "\\uD800\\uDBFF") }',
  '{ a(x: "\\u{}") }',
  '{ a(x: "\\u{110000}") }',
  '{ a(x: "\\u{D800}") }',
  '{ a(x: "\\u{0000000041}") }',
  '{ a(x: "\\u{FFFFFFFFF}") }',
  '{ a(x: "\\u{7FFFFFFF}") }',
  '{ a(x: "\\u{12") }',
  '{ a(x: "\\u{1é}") }',
  '{ a(x: "\\u1é34") }',
  '{ a(x: 1.) }',
  '{ a(x: .5) }',
  '{ a(x: 01) }',
  '{ a(x: -01) }',
  '{ a(x: 1e) }',
  '{ a(x: 1e+) }',
  '{ a(x: 1.5.6) }',
  '{ a(x: 1x) }',
  '{ a(x: 1.2e3x) }',
  '{ a(x: -) }',
  '{ a(x: -a) }',
  '{ a(x: 0x1F) }',
  '{ a(x: 123_) }',
  '{ a ..b }',
  '{ a(x: ..) }',
  '{ a } \u00a0',
  '{ é }',
  '{ a } \u0000',
  '{ a(x: "é") } \u0007',
  '😀 { a }',
  '{ a(x: "😀", y: "\\x") }',
  // errors of the parser
  '{',
  '{ }',
  '{ a(',
  '{ a() }',
  '{ a(x) }',
  '{ a(x:) }',
  '{ a(x: 1 }',
  '{ a(x: [1 }',
  '{ a(x: {b}) }',
  '{ a(x: {b: 1 }) }',
  '{ a: }',
  '{ a: b: c }',
  '{ ... }',
  '{ ...on }',
  '{ ... on { a } }',
  '{ a @ }',
  '{ a @d( }',
  'query',
  'query Q',
  'query Q(',
  'query Q() { a }',
  'query Q($a) { a }',
  'query Q($a:) { a }',
  'query Q($a: [Int) { a }',
  'query Q($a: Int!!) { a }',
  'query Q(a: Int) { a }',
  'query Q($a: Int = $b) { a }',
  'query Q($a: Int = $) { a }',
  'query Q($a: Int @d(x: $v)) { a }',
  'query Q @d($x: 1) { a }',
  'queryx { a }',
  'Query { a }',
  'fragment on on T { a }',
  'fragment F T { a }',
  'fragment F on { a }',
  'fragment F on T',
  'fragment "on" on T { a }',
  '{ a } }',
  '{ a } b',
  '{ a } $',
  '{ a }\n\n  ! ',
  'extend',
  'extend type',
  'extend type T',
  'extend schema',
  'extend scalar S',
  'extend union U',
  'extend enum E',
  'extend input I',
  'extend interface I',
  'extend foo T @d',
  'extend directive @d on FIELD',
  'schema { }',
  'schema { foo: Q }',
  'schema { query Q }',
  'schema',
  'type',
  'type T implements',
  'type T implements I &',
  'type T { f }',
  'type T { f: }',
  'type T { f(): Int }',
  'type T { f(a): Int }',
  'type T { f: [Int }',
  'type T { "desc" }',
  'union U =',
  'union U = A |',
  'union U = A | | B',
  'enum E {}',
  'enum E { A, 1 }',
  'input I { a }',
  'input I { a: Int = }',
  'directive @d',
  'directive d on FIELD',
  'directive @d on',
  'directive @d on FOO',
  'directive @d on field',
  'directive @d repeatable',
  'directive @d repeatable FIELD',
  'directive @d() on FIELD',
  '"desc"',
  '"desc" "desc" type T',
  '"""desc',
  'scalar',
  'scalar S @',
  'interface I implements { f: Int }',
];

// Deterministic random edits of valid documents: every error path of the
// lexer and parser, at many positions, with graphql-js's verdict.
let seed = Number(process.env.ORACLE_SEED ?? 20211026);
function rand(n) {
  seed = (Math.imul(seed, 1103515245) + 12345) & 0x7fffffff;
  return (seed >>> 8) % n;
}
const alphabet = [
  '{', '}', '(', ')', '[', ']', ':', '!', '$', '@', '&', '|', '=', '.', '...', '"', '"""', '\\',
  '#', ',', '\n', '\r', '\r\n', '\t', ' ', '0', '1', '9', '-', '+', 'e', 'E', 'x', '_', 'on',
  'query', 'fragment', 'extend', 'type', 'true', 'null', 'é', '😀', '\ufeff', '\\u', '\\u{', "'",
  'schema', 'implements', 'repeatable', 'directive', '.5', '1.', '%', '\u0000',
];
const bases = [
  'query Q($a: Int = 1, $b: [String!]! @d) @q { x: a(b: [1, 2.5, "s", {c: $a}]) { ...F ... on T { d } } }',
  'fragment F on T @d(x: """block\n  text""") { a(x: {y: [true, null, ENUM]}) }',
  '"""Type"""\ntype T implements I & J @d { "f" f(a: Int = 1 @d): [String!]! }',
  'directive @d(a: Int) repeatable on FIELD | QUERY\nunion U = | A | B',
  'extend type T @d { f: Int }\nextend schema @s { query: Q }\nenum E { A "b" B }',
  'input I { a: Int = -1.5e3, b: String = "é\\u00e9\\u{1F600}" }\nscalar S @d',
];
const mutations = [];
const count = Number(process.env.ORACLE_MUTATIONS ?? 1500);
for (let i = 0; i < count; ++i) {
  let s = bases[rand(bases.length)];
  const edits = 1 + rand(3);
  for (let k = 0; k < edits; ++k) {
    // Edit at a code-point boundary so that the document stays valid UTF-16.
    const chars = [...s];
    const at = rand(chars.length + 1);
    const op = rand(3);
    if (op === 0 && chars.length > 0) {
      chars.splice(at, 1 + rand(3));
    } else if (op === 1) {
      chars.splice(at, 0, alphabet[rand(alphabet.length)]);
    } else {
      chars.splice(at, 1, alphabet[rand(alphabet.length)]);
    }
    s = chars.join('');
  }
  mutations.push(s);
}

function verdict(source) {
  try {
    return { ok: true, dump: dumpDocument(parse(source)) };
  } catch (e) {
    if (!(e instanceof GraphQLError)) throw e;
    return { ok: false, message: e.message, line: e.locations[0].line, column: e.locations[0].column };
  }
}

const cases = [];
for (const f of ['kitchen-sink-query.graphql', 'kitchen-sink-schema.graphql', 'shop-schema.graphql']) {
  cases.push({ fixture: f, ...verdict(readFileSync(join(fixturesDir, f), 'utf8')) });
}
const seen = new Set();
for (const source of [...handWritten, ...mutations]) {
  if (seen.has(source)) continue;
  seen.add(source);
  const v = verdict(source);
  // A message that cuts a surrogate pair in half has no UTF-8 form.
  if (!v.ok && !v.message.isWellFormed()) continue;
  cases.push({ source, ...v });
}
writeFileSync(process.env.ORACLE_OUT ?? join(here, 'cases.json'), JSON.stringify({ graphql: version, cases }, null, 1) + '\n');
console.log(`${cases.length} cases from graphql ${version}`);
